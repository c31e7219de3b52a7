/*
 * Queues statistics events and posts them as one batch to the first configured server that
 * acknowledges it. AddEvent checks each event body against keywords read from a profile file, then
 * stores its code, body and flag in three parallel vectors. SubmitEventDownloadSeveral builds a
 * JSON array in which each event's info is machine details followed by the body's own members. It
 * form-encodes that array, tries the SubmitUrl entries in order and always empties the queue
 * afterwards. The methods returning result codes install the crash reporter first and turn any
 * exception into kException, and lock_ guards the queue, the config path and the session id.
 */
#include "stats/CDataStatisticsImp.h"

#include "platform/AsciiText.h"
#include "platform/Paths.h"
#include "platform/ProfileFile.h"
#include "platform/TextEncoding.h"
#include "stats/CrashReport.h"
#include "stats/MachineInfo.h"

#include <cstring>
#include <curl/curl.h>
#include <json/json.h>
#include <memory>
#include <random>

namespace {

constexpr const char* kEventSection = "SubmitEventDownload";
constexpr const char* kBatchSection = "SubmitEventDownloadSeveral";
constexpr const char* kDefaultConfigName = "Serverlist.ini";
constexpr const char* kAcknowledged = "\"error\":0";
// Sizes of the buffers handed to GetProfileString for one URL value and for one keyword list.
constexpr uint32_t kUrlValueBytes = 261;
constexpr uint32_t kKeyListBytes = 257;
constexpr size_t kMachineIdHalf = 8;
// Replies are read only to look for the acknowledgement, so a longer reply aborts its transfer.
constexpr size_t kMaxReplyBytes = 64 * 1024;

// Splits on ';' and drops empty items, e.g. "a;;b;" gives {"a", "b"}.
std::vector<std::string> SplitList(const std::string& text) {
    std::vector<std::string> items;
    size_t start = 0;
    while (start <= text.size()) {
        const size_t end = text.find(';', start);
        const std::string item =
            text.substr(start, end == std::string::npos ? std::string::npos : end - start);
        if (!item.empty())
            items.push_back(item);
        if (end == std::string::npos)
            break;
        start = end + 1;
    }
    return items;
}

std::string Compact(const Json::Value& v) {
    Json::StreamWriterBuilder b;
    b["indentation"] = "";
    b["emitUTF8"] = true;
    return Json::writeString(b, v);
}

// Whether text holds nothing but JSON object members, each after a comma.
bool IsMemberList(const std::string& text) {
    // The leading comma is replaced by '{' and a '}' is added, so ",\"a\":1" is parsed as {"a":1}.
    // Duplicate keys, trailing text and special floats fail the check.
    if (text.empty() || text.front() != ',')
        return false;
    Json::CharReaderBuilder b;
    b["strictRoot"] = true;
    b["rejectDupKeys"] = true;
    b["failIfExtra"] = true;
    b["allowSpecialFloats"] = false;
    const std::string object = "{" + text.substr(1) + "}";
    std::unique_ptr<Json::CharReader> reader(b.newCharReader());
    Json::Value parsed;
    std::string errors;
    return reader->parse(object.data(), object.data() + object.size(), &parsed, &errors) && parsed.isObject();
}

// Returning 0 when the reply would pass kMaxReplyBytes makes libcurl stop the transfer.
size_t AppendReply(char* data, size_t size, size_t count, void* user) {
    auto* reply = static_cast<std::string*>(user);
    const size_t n = size * count;
    if (!reply || !data || reply->size() + n > kMaxReplyBytes)
        return 0;
    reply->append(data, n);
    return n;
}

// Success means only that the reply text contains the acknowledgement; a transfer error leaves the
// reply without it, and false is returned.
bool Post(const std::string& url, const std::string& fields) {
    CURL* curl = curl_easy_init();
    if (!curl)
        return false;
    std::string reply;
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_POST, 1L);
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, fields.c_str());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(fields.size()));
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, AppendReply);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &reply);
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, CDataStatisticsImp::kPostTimeoutSeconds);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT, CDataStatisticsImp::kPostTimeoutSeconds);
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_perform(curl);
    curl_easy_cleanup(curl);
    return reply.find(kAcknowledged) != std::string::npos;
}

// Eight uppercase hex digits from random_device, or an empty id when the device throws.
std::string NewSessionId() {
    try {
        std::random_device device;
        char text[9];
        std::snprintf(text, sizeof text, "%08X", static_cast<unsigned>(device()));
        return text;
    } catch (...) {
        return "";
    }
}

} // namespace

CDataStatisticsImp::CDataStatisticsImp() : sessionId_(NewSessionId()) {
    CrashReport::Install();
}

CDataStatisticsImp::~CDataStatisticsImp() = default;

std::string CDataStatisticsImp::DefaultConfigPath() {
    const std::string folder = platform::ProgramFolder();
    return platform::JoinPath(folder.empty() ? "." : folder, kDefaultConfigName);
}

int CDataStatisticsImp::SetConfigFile(const char* path) {
    CrashReport::Install();
    try {
        std::lock_guard<std::mutex> hold(lock_);
        configFile_ = path ? path : "";
        return kDone;
    } catch (...) {
        return kException;
    }
}

int CDataStatisticsImp::SetSessionId(const char* id) {
    CrashReport::Install();
    try {
        std::lock_guard<std::mutex> hold(lock_);
        sessionId_ = id ? id : "";
        return kDone;
    } catch (...) {
        return kException;
    }
}

// Keys run SubmitUrl, SubmitUrl1, SubmitUrl2 and so on; the first key that reads as empty or
// missing ends the list.
std::vector<std::string> CDataStatisticsImp::ReadUrls(const char* section) const {
    std::vector<std::string> urls;
    for (int i = 0;; ++i) {
        char key[32];
        if (i == 0)
            std::snprintf(key, sizeof key, "SubmitUrl");
        else
            std::snprintf(key, sizeof key, "%s%1d", "SubmitUrl", i);
        char value[kUrlValueBytes];
        if (platform::GetProfileString(section, key, "", value, sizeof value, configFile_.c_str()) == 0)
            break;
        urls.emplace_back(value);
    }
    return urls;
}

// Reads from configFileUsed_, the file AddEvent last found to exist, rather than from configFile_.
std::vector<std::string> CDataStatisticsImp::ReadKeys(const char* key) const {
    char value[kKeyListBytes];
    platform::GetProfileString(kEventSection, key, "", value, sizeof value, configFileUsed_.c_str());
    return SplitList(value);
}

int CDataStatisticsImp::AddEvent(const char* code, const char* body, int* flag) {
    CrashReport::Install();
    try {
        std::lock_guard<std::mutex> hold(lock_);
        // The counter grows before the argument checks, so each call counts toward kAddLimit.
        const int old = addCount_++;
        if (!code || !body)
            return kNothingDone;
        // For example, with kAddLimit events already taken, the next call finds old + 1 above the
        // limit and is refused.
        if (old + 1 > kAddLimit)
            return kQueueFull;
        if (configFile_.empty())
            configFile_ = DefaultConfigPath();
        if (!platform::PathExists(configFile_))
            return kNoConfigFile;
        configFileUsed_ = configFile_;
        // Every keyword must appear in the raw body; a single missing one refuses the event.
        for (const std::string& key : ReadKeys("InputDataKeyWord"))
            if (std::strstr(body, key.c_str()) == nullptr)
                return kInputKeyMissing;
        codes_.emplace_back(code);
        bodies_.emplace_back(body);
        flags_.push_back(flag ? *flag : 0);
        return kDone;
    } catch (...) {
        return kException;
    }
}

// complete is false when the body is not a well-formed member list or the assembled text lacks any
// SubmitDataKeyWord. The text is returned either way.
std::string CDataStatisticsImp::EventInfo(const std::string& body, int flag, bool& complete) {
    Json::Value e(Json::objectValue);
    if (flag & kFlagProcessor)
        MachineInfo::AddProcessorInfo(e);
    if (flag & kFlagMemory)
        MachineInfo::AddMemoryInfo(e);
    if (flag & kFlagVideo)
        MachineInfo::AddVideoCardInfo(e);
    // This also refreshes the cached adapter lists and OS code on every event.
    MachineInfo::AdapterLists(macList_, ipList_);
    osCode_ = MachineInfo::OsCode();
    e["MachId"] = MachineInfo::MachineId();
    e["Mac"] = macList_;
    e["OS"] = osCode_;
    e["Sessionid"] = sessionId_;
    e["Sequence"] = static_cast<Json::UInt64>(sequence_);
    const std::string members = Compact(e);
    // The body's members follow the client's own ones inside the same braces. It
    // reaches the server only when it is a well-formed member list, so a value the
    // reporter failed to escape cannot break the batch or add members to it.
    const std::string utf8Body = platform::GbkToUtf8(body);
    complete = IsMemberList(utf8Body);
    // The client's object loses its closing brace and the body supplies the rest. For example,
    // {"MachId":"x","Sequence":3} and ",\"k\":1" give {"MachId":"x","Sequence":3 then a newline,
    // then ,"k":1}.
    const std::string info = members.substr(0, members.size() - 1) + "\n" + utf8Body + "}";
    for (const std::string& key : ReadKeys("SubmitDataKeyWord"))
        if (info.find(key) == std::string::npos)
            complete = false;
    return info;
}

std::string CDataStatisticsImp::BuildBatch() {
    Json::Value batch(Json::arrayValue);
    for (size_t i = 0; i < codes_.size() && i < bodies_.size() && i < flags_.size(); ++i) {
        bool complete = false;
        const std::string info = EventInfo(bodies_[i], flags_[i], complete);
        if (complete) {
            Json::Value element(Json::objectValue);
            element["code"] = platform::GbkToUtf8(codes_[i]);
            element["info"] = info;
            batch.append(element);
        } else {
            LogFormat(kLogStatisticsUpload,
                      "Statistics event %s left out: its text is incomplete or malformed", codes_[i].c_str());
            batch.append(Json::Value());
        }
        // The sequence advances for every queued event, including those sent as null.
        ++sequence_;
    }
    // The array's members keep the order code, info, as the server reads them.
    std::string text = "[";
    // The text is written by hand so each element keeps code before info; an event left out stays
    // in its slot as null.
    for (Json::ArrayIndex i = 0; i < batch.size(); ++i) {
        if (i > 0)
            text += ",";
        if (batch[i].isNull()) {
            text += "null";
            continue;
        }
        text += "{\"code\":" + Compact(batch[i]["code"]) + ",\"info\":" + Compact(batch[i]["info"]) + "}";
    }
    text += "]\n";
    return "data=" + FormEncode(text);
}

// Letters and digits pass unchanged, a space becomes '_', and every other byte becomes %XX with
// uppercase hex, e.g. "[{" becomes "%5B%7B".
std::string CDataStatisticsImp::FormEncode(const std::string& text) {
    static const char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size() * 3);
    for (unsigned char c : text) {
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) {
            out += static_cast<char>(c);
        } else if (c == ' ') {
            out += '_';
        } else {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 0xf];
        }
    }
    return out;
}

int CDataStatisticsImp::SubmitEventDownloadSeveral() {
    CrashReport::Install();
    try {
        std::lock_guard<std::mutex> hold(lock_);
        // An empty queue sends nothing and leaves the state as it is.
        if (addCount_ == 0 || codes_.empty() || bodies_.empty() || flags_.empty())
            return kNothingDone;
        const std::string fields = BuildBatch();
        int result = kNothingDone;
        // URLs are tried in file order and the first acknowledged post ends the loop; kNothingDone
        // means no server acknowledged.
        for (const std::string& url : ReadUrls(kBatchSection)) {
            if (url.empty())
                continue;
            if (Post(url, fields)) {
                result = kDone;
                break;
            }
        }
        // The queue and the counter are emptied whatever the outcome, so unacknowledged events are
        // dropped rather than sent again.
        addCount_ = 0;
        codes_.clear();
        bodies_.clear();
        flags_.clear();
        return result;
    } catch (...) {
        addCount_ = 0;
        codes_.clear();
        bodies_.clear();
        flags_.clear();
        return kException;
    }
}

int CDataStatisticsImp::GetSessionCode(char* buffer, size_t* size) {
    CrashReport::Install();
    try {
        const std::string id = MachineInfo::MachineId();
        // The machine id needs at least 16 characters. The code becomes "0x" plus the first eight,
        // ", 0x" and the next eight: 22 characters, with 23 needed including the terminator.
        if (id.size() < 2 * kMachineIdHalf || !size)
            return kNothingDone;
        const std::string code =
            "0x" + id.substr(0, kMachineIdHalf) + ", 0x" + id.substr(kMachineIdHalf, kMachineIdHalf);
        // A missing buffer or one that is too small gets the code's length, without the
        // terminator, instead of the code.
        if (*size < code.size() + 1 || !buffer)
            return static_cast<int>(code.size());
        std::memcpy(buffer, code.c_str(), code.size() + 1);
        return kDone;
    } catch (...) {
        return kException;
    }
}

// Fills out only when the interface id matches, ignoring case; the caller then owns the new
// object. The result is 0 in every case.
int CreateDataStatistics(const char* interfaceId, IDataStatisticsUser** out) {
    CrashReport::Install();
    try {
        if (interfaceId && out && platform::EqualsNoCase(interfaceId, kDataStatisticsInterfaceId))
            *out = new CDataStatisticsImp;
    } catch (...) {
    }
    return 0;
}

void RegisterDataStatistics() {
    // libcurl is initialised before the factory is registered and so before any statistics post
    // can run.
    curl_global_init(CURL_GLOBAL_ALL);
    SetDataStatisticsFactory(CreateDataStatistics);
}
