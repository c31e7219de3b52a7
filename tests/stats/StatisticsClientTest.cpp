// The statistics client against a local statistics server: what a batch carries, the
// order of the addresses, the limits and the result codes.
#include "engine/core/DataUpload.h"
#include "stats/CDataStatisticsImp.h"
#include "stats/MachineInfo.h"
#include "support/StatisticsSink.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>
#include <json/json.h>

#include <memory>
#include <string>
#include <vector>

using testsupport::StatisticsSink;
using testsupport::TempDir;
using testsupport::WriteFile;

namespace {

// Starts with a comma because the client splices it into an object it builds; it carries the four
// InputDataKeyWord keys.
const std::string kBody =
    ",\"DVersion\":\"1.8\",\"GameID\":\"39\",\"AppVersion\":\"1.0.3\",\"GVersion\":\"10.1.1.7\","
    "\"Filename\":\"main.zip\"";

Json::Value ParseJson(const std::string& text) {
    Json::CharReaderBuilder b;
    // Strict mode rejects anything outside standard JSON, so a body that only loose parsing
    // accepts fails the test.
    Json::CharReaderBuilder::strictMode(&b.settings_);
    std::unique_ptr<Json::CharReader> reader(b.newCharReader());
    Json::Value v;
    std::string errors;
    EXPECT_TRUE(reader->parse(text.data(), text.data() + text.size(), &v, &errors)) << errors << "\n" << text;
    return v;
}

// The events of one posted batch, each info text parsed.
struct Event {
    std::string code;
    Json::Value info; // null for an element left out
};

std::vector<Event> Events(const std::string& body) {
    // The posted body is first decoded from its form encoding, then parsed as the event array.
    const Json::Value array = ParseJson(StatisticsSink::Decode(body));
    std::vector<Event> events;
    for (const Json::Value& e : array) {
        if (e.isNull()) {
            // A null element becomes an empty Event, so later events keep their positions.
            events.push_back({});
            continue;
        }
        // info arrives as a JSON string inside the array and is parsed a second time.
        events.push_back({e["code"].asString(), ParseJson(e["info"].asString())});
    }
    return events;
}

class StatisticsClientTest : public ::testing::Test {
protected:
    // A configuration whose batch addresses are urls (SubmitUrl, SubmitUrl1, ...).
    std::string Config(const std::vector<std::string>& urls) {
        // SubmitEventDownloadSeveral gets its addresses in order as SubmitUrl, SubmitUrl1,
        // SubmitUrl2 and so on; three URLs give those three keys.
        std::string ini =
            "[SubmitEventDownload]\nSubmitUrl=" + sink_.Url("/launchersubmit/eventInfoSubmit") +
            "\nInputDataKeyWord=DVersion;GameID;GVersion;AppVersion\nSubmitDataKeyWord=MachId;Mac;OS\n"
            "[SubmitEventDownloadSeveral]\n";
        for (size_t i = 0; i < urls.size(); ++i)
            ini +=
                (i == 0 ? std::string("SubmitUrl") : "SubmitUrl" + std::to_string(i)) + "=" + urls[i] + "\n";
        ini += "InputDataKeyWord=DVersion;GameID;GVersion;AppVersion\nSubmitDataKeyWord=MachId;Mac;OS\n";
        // Each configuration goes to a new numbered file, so clients in one test never share one.
        const std::string path = dir_.file("stats" + std::to_string(++configs_) + ".ini");
        WriteFile(path, ini);
        return path;
    }

    int Add(CDataStatisticsImp& c, const char* code, const std::string& body = kBody, int flag = 0) {
        // AddEvent takes its flag by pointer; the flag chooses the extra hardware data.
        return c.AddEvent(code, body.c_str(), &flag);
    }

    TempDir dir_;
    StatisticsSink sink_;
    int configs_ = 0;
};

TEST_F(StatisticsClientTest, BatchCarriesMachineSessionAndRunningSequence) {
    CDataStatisticsImp client;
    client.SetConfigFile(Config({sink_.Url("/launchersubmit/eventListSubmit")}).c_str());
    ASSERT_EQ(Add(client, "11030000"), CDataStatisticsImp::kDone);
    ASSERT_EQ(
        Add(client, "11040000", kBody, CDataStatisticsImp::kFlagProcessor | CDataStatisticsImp::kFlagMemory),
        CDataStatisticsImp::kDone);
    // Events 0 and 1 go out in the first batch and event 2 alone in the second, so two bodies
    // reach the sink.
    EXPECT_EQ(client.SubmitEventDownloadSeveral(), CDataStatisticsImp::kDone);
    ASSERT_EQ(Add(client, "11050000"), CDataStatisticsImp::kDone);
    EXPECT_EQ(client.SubmitEventDownloadSeveral(), CDataStatisticsImp::kDone);

    ASSERT_EQ(sink_.Bodies().size(), 2u);
    EXPECT_EQ(sink_.Paths()[0], "/launchersubmit/eventListSubmit");
    std::vector<Event> events = Events(sink_.Bodies()[0]);
    const std::vector<Event> second = Events(sink_.Bodies()[1]);
    events.insert(events.end(), second.begin(), second.end());
    ASSERT_EQ(events.size(), 3u);
    const char* codes[] = {"11030000", "11040000", "11050000"};
    std::string mac, ip;
    MachineInfo::AdapterLists(mac, ip);
    for (unsigned i = 0; i < 3; ++i) {
        SCOPED_TRACE(codes[i]);
        EXPECT_EQ(events[i].code, codes[i]);
        const Json::Value& info = events[i].info;
        EXPECT_EQ(info["MachId"].asString(), MachineInfo::MachineId());
        EXPECT_EQ(info["MachId"].asString().size(), 16u);
        EXPECT_EQ(info["Sessionid"].asString(), client.SessionId());
        EXPECT_EQ(info["Sessionid"].asString().size(), 8u);
        // The sequence runs on across batches: 0, 1, 2.
        EXPECT_EQ(info["Sequence"].asUInt64(), i);
        EXPECT_EQ(info["OS"].asString(), MachineInfo::OsCode());
        EXPECT_EQ(info["Mac"].asString(), mac);
        EXPECT_EQ(info["Filename"].asString(), "main.zip");
        EXPECT_EQ(info["DVersion"].asString(), "1.8");
    }
    // Only the event added with the processor and memory flags carries CPU and memory data.
    EXPECT_TRUE(events[1].info["CPU"].isArray());
    EXPECT_TRUE(events[1].info["Memory_Total_Capacity"].isIntegral());
    EXPECT_GT(events[1].info["Memory_Total_Capacity"].asInt64(), 0);
    EXPECT_FALSE(events[0].info.isMember("CPU"));
}

TEST_F(StatisticsClientTest, ResultCodesAndTheAddLimit) {
    CDataStatisticsImp missing;
    missing.SetConfigFile(dir_.file("none.ini").c_str());
    EXPECT_EQ(Add(missing, "11030000"), CDataStatisticsImp::kNoConfigFile);

    CDataStatisticsImp client;
    client.SetConfigFile(Config({sink_.Url("/list")}).c_str());
    int flag = 0;
    EXPECT_EQ(client.AddEvent(nullptr, kBody.c_str(), &flag), CDataStatisticsImp::kNothingDone);
    // GVersion is missing from the body, so the event is refused with kInputKeyMissing.
    EXPECT_EQ(Add(client, "11030000", ",\"DVersion\":\"1.8\",\"GameID\":\"39\",\"AppVersion\":\"1\""),
              CDataStatisticsImp::kInputKeyMissing);
    // Both refusals counted: 18 more calls fit, the 21st is refused.
    for (int i = 0; i < 18; ++i)
        EXPECT_EQ(Add(client, "11030000"), CDataStatisticsImp::kDone) << i;
    EXPECT_EQ(Add(client, "11030000"), CDataStatisticsImp::kQueueFull);
    EXPECT_EQ(client.SubmitEventDownloadSeveral(), CDataStatisticsImp::kDone);
    ASSERT_EQ(sink_.Bodies().size(), 1u);
    // Refused calls take up room in the count but queue no event, so the batch holds 18.
    EXPECT_EQ(Events(sink_.Bodies()[0]).size(), 18u);
    // The count starts again after a batch.
    EXPECT_EQ(Add(client, "11030000"), CDataStatisticsImp::kDone);
}

TEST_F(StatisticsClientTest, AddressesAreTriedInTurnUntilOneAcknowledges) {
    StatisticsSink refusing(StatisticsSink::Answer::Refuse), third;
    CDataStatisticsImp client;
    client.SetConfigFile(Config({refusing.Url("/a"), sink_.Url("/b"), third.Url("/c")}).c_str());
    Add(client, "11030000");
    EXPECT_EQ(client.SubmitEventDownloadSeveral(), CDataStatisticsImp::kDone);
    // The refusing address is tried first and the second acknowledges, so the third is never
    // reached.
    EXPECT_EQ(refusing.Bodies().size(), 1u);
    EXPECT_EQ(sink_.Bodies().size(), 1u);
    EXPECT_EQ(third.Bodies().size(), 0u);
    // Each address receives the same body.
    EXPECT_EQ(refusing.Bodies()[0], sink_.Bodies()[0]);

    // No address acknowledges: the batch is dropped, not sent again.
    CDataStatisticsImp lonely;
    lonely.SetConfigFile(Config({refusing.Url("/a")}).c_str());
    Add(lonely, "11030000");
    EXPECT_EQ(lonely.SubmitEventDownloadSeveral(), CDataStatisticsImp::kNothingDone);
    EXPECT_EQ(lonely.SubmitEventDownloadSeveral(), CDataStatisticsImp::kNothingDone);
    // refusing got one body from each client; lonely's second submit sent nothing.
    EXPECT_EQ(refusing.Bodies().size(), 2u);

    // No address at all: nothing is sent and the queue is emptied.
    CDataStatisticsImp none;
    none.SetConfigFile(Config({}).c_str());
    Add(none, "11030000");
    // An empty address list sends nothing and still reports kNothingDone.
    EXPECT_EQ(none.SubmitEventDownloadSeveral(), CDataStatisticsImp::kNothingDone);
}

TEST_F(StatisticsClientTest, BodyIsFormEncodedUtf8) {
    // Space becomes '_', while '"', '_' itself and each UTF-8 byte become %XX in capitals.
    EXPECT_EQ(CDataStatisticsImp::FormEncode("a b\"_\xe4\xb8\xad"), "a_b%22%5F%E4%B8%AD");
    CDataStatisticsImp client;
    client.SetConfigFile(Config({sink_.Url("/list")}).c_str());
    // "中文 名" in GBK.
    Add(client, "11030000", kBody + ",\"Errormsg\":\"\xd6\xd0\xce\xc4 \xc3\xfb\"");
    client.SubmitEventDownloadSeveral();
    ASSERT_EQ(sink_.Bodies().size(), 1u);
    const std::string body = sink_.Bodies()[0];
    // rfind at 0 tests for a prefix: the body is one data= field holding the encoded array.
    EXPECT_EQ(body.rfind("data=%5B%7B%22code%22%3A%2211030000%22%2C%22info%22%3A", 0), 0u) << body;
    EXPECT_EQ(body.find(' '), std::string::npos);
    EXPECT_EQ(Events(body)[0].info["Errormsg"].asString(), "\xe4\xb8\xad\xe6\x96\x87 \xe5\x90\x8d");
}

TEST_F(StatisticsClientTest, MalformedBodyIsLeftOutWithoutBreakingTheBatch) {
    CDataStatisticsImp client;
    client.SetConfigFile(Config({sink_.Url("/list")}).c_str());
    // The bare quote makes this info invalid JSON.
    Add(client, "11030000", kBody + ",\"Filename\":\"a\"b\"");
    // Tries to close the object and open a second event; it must not split the batch.
    Add(client, "11040000", kBody + "},{\"code\":\"99\"");
    Add(client, "11050000");
    client.SubmitEventDownloadSeveral();
    ASSERT_EQ(sink_.Bodies().size(), 1u);
    const std::vector<Event> events = Events(sink_.Bodies()[0]);
    ASSERT_EQ(events.size(), 3u);
    // Both bad bodies become null elements and the third event is kept.
    EXPECT_TRUE(events[0].info.isNull());
    EXPECT_TRUE(events[1].info.isNull());
    EXPECT_EQ(events[2].code, "11050000");
    // Left-out events still use up their sequence numbers.
    EXPECT_EQ(events[2].info["Sequence"].asUInt64(), 2u);
}

TEST_F(StatisticsClientTest, SessionCodeIsTheMachineIdInTwoHalves) {
    CDataStatisticsImp client;
    const std::string id = MachineInfo::MachineId();
    // "0x", the first 8 hex digits, ", 0x", the last 8: 22 characters in all.
    const std::string code = "0x" + id.substr(0, 8) + ", 0x" + id.substr(8, 8);
    char small[8];
    size_t size = sizeof small;
    // A buffer too small gets no code, and the call returns the length needed.
    EXPECT_EQ(client.GetSessionCode(small, &size), static_cast<int>(code.size()));
    char buffer[64];
    size = sizeof buffer;
    EXPECT_EQ(client.GetSessionCode(buffer, &size), CDataStatisticsImp::kDone);
    // The larger buffer receives the code terminated, since it is read back as a C string.
    EXPECT_EQ(std::string(buffer), code);
}

TEST_F(StatisticsClientTest, FactoryAnswersOnlyToTheClientsInterface) {
    IDataStatisticsUser* made = nullptr;
    // An unknown interface id still returns 0 but creates no object.
    EXPECT_EQ(CreateDataStatistics("{00000000-0000-0000-0000-000000000000}", &made), 0);
    EXPECT_EQ(made, nullptr);
    EXPECT_EQ(CreateDataStatistics("{91095a15-3c46-43B5-ba5f-462064037e59}", &made), 0);
    ASSERT_NE(made, nullptr);
    // The caller owns the created client and deletes it.
    delete made;
}

// The engine's upload thread with this client: a file name that would break pasted
// JSON arrives as the same text.
TEST_F(StatisticsClientTest, HostileFileNameFromTheEngineArrivesAsValidJson) {
    // The upload state is reset before and after, so other tests see none of it.
    ResetDataUploadForTests();
    RegisterDataStatistics();
    EngineOpenLog();
    const std::string config = Config({sink_.Url("/list")});
    // The upload thread reads this configuration and the game and version values.
    CollectDataUpload(config.c_str(), "39", "1.0.3", "10.1.1.7", "1");
    // a"b\c乗.zip, the last character's second byte being a backslash in GBK.
    EngineReportFileEvent("11500201", "a\"b\\c\x81\x5c.zip", "MD5 unmatched (\"x\")");
    // Waits up to 10000 for the engine's thread to post one batch.
    EXPECT_TRUE(sink_.WaitFor(1, 10000));
    EngineCloseServices();
    ResetDataUploadForTests();
    ASSERT_EQ(sink_.Bodies().size(), 1u);
    const std::vector<Event> events = Events(sink_.Bodies()[0]);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].code, "11500201");
    // The GBK name arrives as UTF-8, with the quote and backslash as plain characters in a valid
    // string.
    EXPECT_EQ(events[0].info["Filename"].asString(), "a\"b\\c\xe4\xb9\x97.zip");
    EXPECT_EQ(events[0].info["Errormsg"].asString(), "MD5 unmatched (\"x\")");
    EXPECT_EQ(events[0].info["GameID"].asString(), "39");
}

} // namespace
