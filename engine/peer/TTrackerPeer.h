#pragma once
#include "engine/net/QUdpSocket.h"
#include "engine/peer/TPeerObject.h"
#include "engine/peer/TTrackerReply.h"

#include <cstdint>
#include <string>

class TBTPeerTask;

// One announce to one tracker: an HTTP GET with the classic query keys, or the UDP
// connect and announce exchange. The peers in the answer become the task's sources;
// then the object's work is done (peer state kPeerFinished) and the task lets it go.
class TTrackerPeer : public TPeerObject {
public:
    // Time given to one exchange before it is given up.
    static constexpr uint64_t kExchangeSeconds = 30;
    // A UDP request without an answer is sent again after this long.
    static constexpr uint64_t kUdpRetrySeconds = 5;
    static constexpr int kUdpAttempts = 4;

    explicit TTrackerPeer(TPeerTask* task);
    ~TTrackerPeer() override;

    bool DoRead() override;
    bool DoWrite() override;
    bool DoRequest() override;
    void Reset() override;
    bool ConnectTo(TPeerId* source) override;
    bool IsConnected() const override;

    // The query an HTTP announce sends (path and query keys), once built.
    const std::string& Query() const { return query_; }
    int Event() const { return event_; }

private:
    bool Finish(bool answered);
    bool ReadHttp();
    bool ReadUdp();
    bool SendHttpAnnounce();
    bool SendUdp(bool announce);
    void Deliver(const TTrackerReply& reply);
    std::string BuildQuery();

    TBTPeerTask* bt_ = nullptr;
    QUdpSocket udp_;
    bool udpMode_ = false;
    bool announced_ = false;
    int event_ = 0;
    int udpAttempts_ = 0;
    uint32_t transactionId_ = 0;
    uint64_t connectionId_ = 0;
    uint64_t started_ = 0;
    uint64_t lastSent_ = 0;
    std::string query_;
};
