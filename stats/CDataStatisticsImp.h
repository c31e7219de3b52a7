#pragma once
// The statistics client: queues the events of one upload pass, adds the machine's
// identity, the run's session id and a running sequence number to each, and posts the
// batch as JSON to the configured addresses in turn until one acknowledges it. Texts
// handed in are GBK; what goes out is UTF-8.
#include "engine/api/BrisklaneEngine.h"

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

class CDataStatisticsImp : public IDataStatisticsUser {
public:
    // Results of the operations.
    static constexpr int kNothingDone = 0;
    static constexpr int kDone = 1;
    static constexpr int kInputKeyMissing = 11;
    static constexpr int kSubmitKeyMissing = 12;
    static constexpr int kException = 16;
    static constexpr int kQueueFull = 18;
    static constexpr int kNoConfigFile = 20;
    // Add calls between two submitted batches; later ones are refused.
    static constexpr int kAddLimit = 20;
    // Each address gets this long to connect and to answer.
    static constexpr long kPostTimeoutSeconds = 6;

    // Flag bits of an event: hardware descriptions to add.
    static constexpr int kFlagProcessor = 1;
    static constexpr int kFlagMemory = 2;
    static constexpr int kFlagVideo = 4;

    CDataStatisticsImp();
    ~CDataStatisticsImp() override;

    int SetConfigFile(const char* path) override;
    int SetSessionId(const char* id);
    int AddEvent(const char* code, const char* body, int* flag) override;
    int SubmitEventDownloadSeveral() override;
    int GetSessionCode(char* buffer, size_t* size) override;

    const std::string& SessionId() const { return sessionId_; }
    // Where the configuration is looked for when none was set: "Serverlist.ini"
    // beside the program.
    static std::string DefaultConfigPath();
    // The request body of the queued events ("data=" and the encoded JSON array), as
    // the next submission would post it; advances the sequence numbers like one.
    std::string BuildBatch();
    // The body's form encoding: letters and digits as they are, a blank as "_",
    // every other byte as "%" and two upper-case hexadecimal digits.
    static std::string FormEncode(const std::string& text);

private:
    std::string EventInfo(const std::string& body, int flag, bool& complete);
    std::vector<std::string> ReadUrls(const char* section) const;
    std::vector<std::string> ReadKeys(const char* key) const;

    std::mutex lock_;
    std::string configFile_;
    std::string configFileUsed_;
    std::vector<std::string> codes_;
    std::vector<std::string> bodies_;
    std::vector<int> flags_;
    uint64_t sequence_ = 0;
    int addCount_ = 0;
    std::string sessionId_;
    std::string macList_;
    std::string ipList_;
    std::string osCode_;
};

// The factory the engine asks: a new client for the client's interface id (compared
// ignoring case), *out untouched for any other. Always 0.
int CreateDataStatistics(const char* interfaceId, IDataStatisticsUser** out);
// Makes the factory known to the engine; done once when the program starts.
void RegisterDataStatistics();
