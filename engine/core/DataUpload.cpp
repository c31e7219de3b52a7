/*
 * Turns download statistics into events for a statistics client and posts them from one background
 * upload thread. ReportStatistics hands a record to the current DataUpload while holding the
 * upload-thread lock. Queue works out the "In" deltas against shared previous figures, escapes the
 * texts, formats a JSON fragment and appends an UploadRecord to a process-wide queue. Run wakes
 * about once a second, drains the queue into AddEvent calls under ObjectLock, then submits the
 * batch without that lock. The client is made from the factory at most once, and every shared
 * state here is heap-allocated on first use.
 */
#include "engine/core/DataUpload.h"

#include "engine/core/EngineLog.h"
#include "engine/core/IDataStatisticsUser.h"
#include "engine/core/QSMutex.h"
#include "engine/core/QScopedLock.h"
#include "engine/core/QTMutex.h"
#include "platform/Clock.h"

#include <cerrno>
#include <cstdio>
#include <deque>
#include <memory>
#include <mutex>

// One formatted event waiting in the queue: code names the event, body is the fragment FormatBody
// made, and flag is passed by address to AddEvent.
struct UploadRecord {
    std::string code;
    std::string body;
    int32_t flag = 0;
};

namespace {
// Size of the buffer GetSessionCode fills, and the length at which a failure log text is replaced
// by a shorter one.
constexpr size_t kTextLimit = 4096;

// The statistics client adds its own leading members, hence the leading comma. The
// values are always arguments, never part of the format.
int FormatBody(char* out, size_t size, const char* const (&v)[23]) {
    // clang-format off
    return std::snprintf(out, size,
        ",\"DVersion\":\"%s\",\"GameID\":\"%s\",\"AppVersion\":\"%s\",\"GVersion\":\"%s\",\"Dchannel\":\"%s\","
        "\"Serverip\":\"%s\",\"Httpresult\":\"%s\",\"Totaltime\":\"%s\",\"Intime\":\"%s\","
        "\"Totalbytes\":\"%s\",\"Intotalbytes\":\"%s\",\"Averagespeed\":\"%s\",\"Progress\":\"%s\","
        "\"Httptotalbytes\":\"%s\",\"Inhttptotalbytes\":\"%s\",\"Httpaveragespeed\":\"%s\","
        "\"P2ptotalbytes\":\"%s\",\"Inp2ptotalbytes\":\"%s\",\"P2paveragespeed\":\"%s\","
        "\"Corruptpakid\":\"%s\",\"Filename\":\"%s\",\"Url\":\"%s\",\"Errormsg\":\"%s\"",
        v[0], v[1], v[2], v[3], v[4], v[5], v[6], v[7], v[8], v[9], v[10], v[11],
        v[12], v[13], v[14], v[15], v[16], v[17], v[18], v[19], v[20], v[21], v[22]);
    // clang-format on
}

// A value as the inside of a JSON string. The texts are GBK, whose second bytes may be
// '\\' or '"': a two-byte character is copied whole, so only real quotes, backslashes and
// control characters are escaped.
std::string JsonText(const std::string& gbk) {
    static const char kHex[] = "0123456789abcdef";
    std::string out;
    out.reserve(gbk.size() + 8);
    for (size_t i = 0; i < gbk.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(gbk[i]);
        // 0 past the end, so a lead byte that is the last byte of the text fails the pair test and
        // is escaped on its own.
        const unsigned char next = i + 1 < gbk.size() ? static_cast<unsigned char>(gbk[i + 1]) : 0;
        // Example: 0xB5 0x5C is copied as two bytes and its second byte is not escaped as a
        // backslash; 0x81 followed by 0x7F is not a pair, so both bytes go through the single-byte
        // branches.
        if (c >= 0x81 && c <= 0xfe && next >= 0x40 && next <= 0xfe && next != 0x7f) {
            out += gbk[i];
            out += gbk[++i];
        } else if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20 || c == 0x7f || c >= 0x80) {
            // A lone byte that starts no character would not survive the conversion.
            out += "\\u00";
            out += kHex[c >> 4];
            out += kHex[c & 0xf];
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

// Everything below is created on first use and never destroyed, so that a thread
// still reporting while the process exits finds it intact.

// The client and the factory that makes it. The factory is asked once; the client it
// gives is kept for the rest of the process.
struct ClientState {
    // Guards the three fields below; the factory can be set on one thread while a reporter asks
    // for the client on another.
    QSMutex lock;
    DataStatisticsFactory factory = nullptr;
    // Set before the factory is called, so a factory that throws or gives null is never asked
    // again; only ResetDataUploadForTests clears it.
    bool asked = false;
    IDataStatisticsUser* client = nullptr;
};

ClientState& Client() {
    static ClientState* state = new ClientState;
    return *state;
}

// Returns null until a factory is set. The first call after that makes the client under the lock,
// so concurrent callers never call the factory twice. A null or throwing factory leaves the client
// null from then on.
IDataStatisticsUser* StatisticsClient() {
    ClientState& s = Client();
    QScopedLock hold(s.lock);
    if (!s.client && !s.asked && s.factory) {
        s.asked = true;
        IDataStatisticsUser* made = nullptr;
        try {
            s.factory(kDataStatisticsInterfaceId, &made);
        } catch (...) {
            made = nullptr;
        }
        s.client = made;
    }
    return s.client;
}

// FIFO of records owned by the queue; Queue pushes at the back and Run takes from the front.
struct UploadQueue {
    QSMutex lock;
    std::deque<std::unique_ptr<UploadRecord>> records;
};

UploadQueue& Records() {
    static UploadQueue* queue = new UploadQueue;
    return *queue;
}

// Lets Run decide whether to drain or to check for a stop without holding the lock for longer.
bool QueueEmpty() {
    UploadQueue& q = Records();
    QScopedLock hold(q.lock);
    return q.records.empty();
}

// Pops one record per lock, so reporters can push between two takes of a long drain; returns null
// once the queue is empty, which ends Run's drain loop.
std::unique_ptr<UploadRecord> TakeFirst() {
    UploadQueue& q = Records();
    QScopedLock hold(q.lock);
    if (q.records.empty())
        return nullptr;
    std::unique_ptr<UploadRecord> r = std::move(q.records.front());
    q.records.pop_front();
    return r;
}

// The last non-zero figures reported, from which the "In" members are counted. Shared
// by every reporting thread, so read and replaced together under one lock.
struct PreviousValues {
    QSMutex lock;
    uint32_t totalTime = 0;
    uint64_t totalBytes = 0;
    uint64_t httpTotalBytes = 0;
    uint64_t p2pTotalBytes = 0;
};

PreviousValues& Previous() {
    static PreviousValues* values = new PreviousValues;
    return *values;
}

// Example: previous 100 and value 250 give "150" and previous becomes 250; value 80 gives "0" and
// previous becomes 80; value 0 gives "0" and previous stays 100.
template <typename T> std::string Delta(T value, T& previous) {
    const T delta = value > previous ? value - previous : 0;
    if (value != 0)
        previous = value;
    return std::to_string(delta);
}

// The process-wide upload thread. Reporters hold the lock while they queue, so the
// thread cannot be deleted under them.
struct UploadThreadState {
    // Held by reporters for the whole Queue call and by start and stop while they swap the
    // pointer.
    QTMutex lock;
    DataUpload* thread = nullptr;
};

UploadThreadState& Upload() {
    static UploadThreadState* state = new UploadThreadState;
    return *state;
}

std::mutex g_sessionLock;
// Never deleted, like the states above; read and written only under g_sessionLock.
std::string* g_session = new std::string;
} // namespace

// Returns a copy, so the caller never holds the string while another thread replaces it.
std::string StatisticsSessionCode() {
    std::lock_guard<std::mutex> g(g_sessionLock);
    return *g_session;
}

void SetStatisticsSessionCode(const std::string& code) {
    std::lock_guard<std::mutex> g(g_sessionLock);
    *g_session = code;
}

// Counts only while the client has not yet been asked for; a later factory is stored but never
// called.
void SetDataStatisticsFactory(DataStatisticsFactory factory) {
    ClientState& s = Client();
    QScopedLock hold(s.lock);
    s.factory = factory;
}

DataUpload::DataUpload() = default;

// Stop ends the run before the queue's users and members go away.
DataUpload::~DataUpload() {
    Stop();
}

// The config file is handed over only when a client exists and statsInit is given, and only then
// is clientReady_ set. The four identity texts are taken together or not at all, so a call with
// any of them null keeps the earlier ones.
void DataUpload::Configure(const char* statsInit, const char* gameId, const char* appVersion,
                           const char* gameVersion, const char* channel) {
    IDataStatisticsUser* client = StatisticsClient();
    if (client && statsInit) {
        client->SetConfigFile(statsInit);
        clientReady_ = true;
    }
    if (gameId && appVersion && gameVersion && channel) {
        gameId_ = gameId;
        appVersion_ = appVersion;
        gameVersion_ = gameVersion;
        channel_ = channel;
    }
}

// channel_ is not required, so an upload may carry an empty Dchannel.
bool DataUpload::UploadEnabled() const {
    return clientReady_ && !gameId_.empty() && !appVersion_.empty() && !gameVersion_.empty();
}

// Empty when there is no client, uploading is disabled, the call does not return 1 or it throws.
// The buffer starts zeroed and its last byte is forced to zero, so a client that fills it to the
// end still yields a terminated string.
std::string DataUpload::SessionCode() const {
    IDataStatisticsUser* client = StatisticsClient();
    if (!client || !UploadEnabled())
        return {};
    try {
        char buffer[kTextLimit] = {};
        size_t size = sizeof buffer;
        if (client->GetSessionCode(buffer, &size) != 1)
            return {};
        buffer[sizeof buffer - 1] = 0;
        return buffer;
    } catch (...) {
        return {};
    }
}

// Builds the record on the caller's thread and queues it. Any exception drops this one report
// without reaching the caller.
void DataUpload::Queue(const StatisticsRecord& r) {
    try {
        if (!IsRunning())
            return;
        LogLine(kLogStatisticsUpload, r.code.c_str());

        // The deltas are taken before the enabled check, so the previous figures advance even when
        // this report is then dropped.
        std::string inTime, inTotal, inHttp, inP2p;
        {
            PreviousValues& p = Previous();
            QScopedLock hold(p.lock);
            inTime = Delta(r.totalTime, p.totalTime);
            inTotal = Delta(r.totalBytes, p.totalBytes);
            inHttp = Delta(r.httpTotalBytes, p.httpTotalBytes);
            inP2p = Delta(r.p2pTotalBytes, p.p2pTotalBytes);
        }
        // Nothing is built when uploading is off or no client could be made.
        if (!UploadEnabled() || !StatisticsClient())
            return;

        const std::string seconds = std::to_string(r.totalTime);
        const std::string total = std::to_string(r.totalBytes);
        const std::string average = std::to_string(r.averageSpeed);
        const std::string http = std::to_string(r.httpTotalBytes);
        const std::string httpAverage = std::to_string(r.httpAverageSpeed);
        const std::string p2p = std::to_string(r.p2pTotalBytes);
        const std::string p2pAverage = std::to_string(r.p2pAverageSpeed);
        const std::string pak = std::to_string(r.corruptPakId);
        const std::string gameId = JsonText(gameId_), appVersion = JsonText(appVersion_),
                          gameVersion = JsonText(gameVersion_), channel = JsonText(channel_),
                          serverIp = JsonText(r.serverIp), httpResult = JsonText(r.httpResult),
                          progress = JsonText(r.progress), fileName = JsonText(r.fileName),
                          url = JsonText(r.url), errorMsg = JsonText(r.errorMsg);
        // Order must match the 23 placeholders of FormatBody; the first value fills DVersion.
        const char* const values[23] = {"1.8",
                                        gameId.c_str(),
                                        appVersion.c_str(),
                                        gameVersion.c_str(),
                                        channel.c_str(),
                                        serverIp.c_str(),
                                        httpResult.c_str(),
                                        seconds.c_str(),
                                        inTime.c_str(),
                                        total.c_str(),
                                        inTotal.c_str(),
                                        average.c_str(),
                                        progress.c_str(),
                                        http.c_str(),
                                        inHttp.c_str(),
                                        httpAverage.c_str(),
                                        p2p.c_str(),
                                        inP2p.c_str(),
                                        p2pAverage.c_str(),
                                        pak.c_str(),
                                        fileName.c_str(),
                                        url.c_str(),
                                        errorMsg.c_str()};
        // A null buffer of size 0 makes snprintf only measure, and a negative result drops the
        // report.
        const int length = FormatBody(nullptr, 0, values);
        if (length < 0)
            return;
        auto record = std::make_unique<UploadRecord>();
        record->body.resize(static_cast<size_t>(length));
        // Size + 1 lets snprintf write its terminator into the slot std::string keeps after the
        // last character; the text itself fills exactly length bytes.
        FormatBody(record->body.data(), record->body.size() + 1, values);
        record->code = r.code;
        record->flag = r.flag;

        // Taken in the same order as Run, ObjectLock and then the queue lock, so a push waits
        // while a drain is sending and the two never deadlock.
        QScopedLock hold(ObjectLock());
        UploadQueue& q = Records();
        QScopedLock queued(q.lock);
        q.records.push_back(std::move(record));
    } catch (...) {
        // A report that cannot be built is lost; the caller must not notice.
    }
}

// Ten 100 ms sleeps make a pass about one second long; a stop request ends the wait at the next
// check.
void DataUpload::Pause() {
    for (int i = 0; i < 10; ++i) {
        platform::SleepMs(100);
        if (StopRequested())
            return;
    }
}

// Records still waiting are sent before a stop takes effect. Pause returns early, a non-empty
// queue is drained, and only the next pass, which finds the queue empty, checks CheckStop and
// returns. CheckStop may block here while the thread is paused.
void DataUpload::Run() {
    for (;;) {
        Pause();
        if (QueueEmpty()) {
            if (CheckStop() || !IsRunning())
                return;
            continue;
        }
        // Fetched before ObjectLock, since making the client may call the factory.
        IDataStatisticsUser* client = StatisticsClient();
        bool sent = false;
        {
            QScopedLock hold(ObjectLock());
            while (std::unique_ptr<UploadRecord> record = TakeFirst())
                Send(*record, client);
            // sentCount_ counts the AddEvent calls of this drain and is cleared for the next one.
            sent = sentCount_ > 0;
            sentCount_ = 0;
        }
        // The post may wait seconds for a slow server; reporters queue meanwhile, so
        // the download never waits for the statistics.
        if (sent) {
            // client is not null here: Send raises sentCount_ only after checking it.
            try {
                client->SubmitEventDownloadSeveral();
            } catch (...) {
                // A batch that fails is the client's concern; the next pass goes on.
            }
        }
    }
}

// Records without a client or with uploading disabled are dropped silently; an empty code or body
// is logged and dropped, and neither is counted.
void DataUpload::Send(UploadRecord& record, IDataStatisticsUser* client) {
    try {
        const std::string prefix = ThreadPrefix();
        if (!client || !UploadEnabled())
            return;
        if (record.code.empty() || record.body.empty()) {
            LogLine(kLogStatisticsUpload, (prefix + "Data Upload Failed with Empty Code Or Body").c_str());
            return;
        }
        ++sentCount_;
        client->AddEvent(record.code.c_str(), record.body.c_str(), &record.flag);
    } catch (...) {
        // errno is read first, before the string work below can change it.
        const unsigned long error = static_cast<unsigned long>(errno);
        try {
            std::string text = "A exception catched in dataupload";
            text += "CODE : (" + record.code + ")";
            text += "ErrorCode : (" + std::to_string(error) + ")";
            // Keeps the logged line shorter than kTextLimit when the code is very long.
            if (text.size() >= kTextLimit)
                text = ThreadPrefix() + "A exception catched in AddData";
            LogLine(kLogStatisticsUpload, text.c_str());
        } catch (...) {
        }
    }
}

// Configure runs before the thread is published, so the first report already sees the identity
// texts. The session code is asked for after the start and stored for StatisticsSessionCode. All
// exceptions are swallowed, so a failed start leaves either no upload thread or the new one.
void StartDataUpload(const char* statsInit, const char* gameId, const char* appVersion,
                     const char* gameVersion, const char* channel) {
    try {
        // One upload thread per process: an earlier one ends before the new one starts.
        StopDataUpload();
        auto fresh = std::make_unique<DataUpload>();
        fresh->Configure(statsInit, gameId, appVersion, gameVersion, channel);
        DataUpload* previous = nullptr;
        {
            UploadThreadState& u = Upload();
            QScopedLock hold(u.lock);
            // Started under the lock, so that a concurrent stop cannot delete it first.
            previous = u.thread;
            u.thread = fresh.release();
            u.thread->Start("CollectDataUpload");
            SetStatisticsSessionCode(u.thread->SessionCode());
        }
        // Normally null after StopDataUpload; only a start racing with this one leaves a thread
        // here, and it is deleted, and so joined, outside the lock.
        delete previous;
    } catch (...) {
    }
}

// The pointer is cleared under the lock, so no reporter can reach the thread afterwards.
void StopDataUpload() {
    DataUpload* thread = nullptr;
    {
        UploadThreadState& u = Upload();
        QScopedLock hold(u.lock);
        thread = u.thread;
        u.thread = nullptr;
    }
    // The destructor stops the thread and joins it.
    delete thread;
}

// Without an upload thread the record is dropped; holding the lock keeps a concurrent stop from
// deleting the thread during Queue.
void ReportStatistics(const StatisticsRecord& record) {
    UploadThreadState& u = Upload();
    QScopedLock hold(u.lock);
    if (u.thread)
        u.thread->Queue(record);
}

std::string QueryStatisticsSessionCode() {
    UploadThreadState& u = Upload();
    QScopedLock hold(u.lock);
    return u.thread ? u.thread->SessionCode() : std::string();
}

// The thread is stopped first, so nothing is using the client when it is deleted; the queue,
// previous figures, factory and session code then return to their first state.
void ResetDataUploadForTests() {
    StopDataUpload();
    {
        UploadQueue& q = Records();
        QScopedLock hold(q.lock);
        q.records.clear();
    }
    {
        PreviousValues& p = Previous();
        QScopedLock hold(p.lock);
        p.totalTime = 0;
        p.totalBytes = 0;
        p.httpTotalBytes = 0;
        p.p2pTotalBytes = 0;
    }
    {
        ClientState& s = Client();
        QScopedLock hold(s.lock);
        delete s.client;
        s.client = nullptr;
        s.asked = false;
        s.factory = nullptr;
    }
    SetStatisticsSessionCode("");
}
