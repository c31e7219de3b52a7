#pragma once
// A task as a BitTorrent connection sees it: the piece map and range side of
// FakePeerTask, plus the handshake, the upload allowance and the bookkeeping a
// BitTorrent connection reports.
#include "engine/peer/FakePeerTask.h"
#include "engine/peer/TBTPeerTask.h"
#include "engine/peer/TBTWire.h"

#include <string>
#include <vector>

namespace peertest {

class FakeBTTask : public FakePeerTask, public TBTPeerTask {
public:
    explicit FakeBTTask(std::string folder) : FakePeerTask(std::move(folder)) {
        infoHash.assign(20, '\x07');
        peerId.assign(20, 'L');
        handshake = TBTWire::BuildHandshake(reinterpret_cast<const uint8_t*>(infoHash.data()),
                                            reinterpret_cast<const uint8_t*>(peerId.data()));
    }

    const std::string& BTHandshake() override { return handshake; }
    bool AcceptingBitTorrent() override { return accepting; }
    TPeerId* SourceForAddress(uint32_t address, uint16_t port) override {
        TRef<TPeerId> id = TRef<TPeerId>::Adopt(new TPeerId);
        id->url.kind = kPeerBitTorrent;
        id->url.parsed = true;
        id->url.address = address;
        id->url.port = port;
        incomingSources.push_back(id);
        return id.get();
    }
    bool DuplicatePeer(const TPeerObject*, uint32_t, const uint8_t*) override { return duplicate; }
    void PeerAccepted(TPeerObject*) override { ++accepted; }
    int64_t SendAllowanceLeft() override { return sendAllowance; }
    void AddUploaded(uint64_t bytes) override { uploaded += bytes; }
    bool ServedThisPass() override { return served; }
    void MarkServed() override { served = true; }
    bool ServersAtWork() override { return serversAtWork; }
    uint64_t RunStarted() override { return runStarted; }
    void BanSource(TPeerId* source) override { banned.push_back(TRef<TPeerId>::Share(source)); }
    uint16_t ListenPort() override { return listenPort; }
    uint32_t ListenAddress() override { return listenAddress; }
    void TransferFigures(uint64_t& d, uint64_t& u, uint64_t& l) override {
        d = downloadedFigure;
        u = uploaded;
        l = leftFigure;
    }
    int TrackerEvent(TPeerId*) override { return event; }
    void AddTrackerPeer(uint32_t address, uint16_t port, const uint8_t* id) override {
        trackerPeers.push_back({address, port, id != nullptr});
    }
    void TrackerAnswered(TPeerId*, size_t, int interval, int64_t, int64_t) override {
        answeredInterval = interval;
    }

    std::string infoHash;
    std::string peerId;
    std::string handshake;
    bool accepting = true;
    bool duplicate = false;
    int accepted = 0;
    int64_t sendAllowance = -1;
    uint64_t uploaded = 0;
    bool served = false;
    bool serversAtWork = false;
    uint64_t runStarted = 0;
    std::vector<TRef<TPeerId>> banned;
    std::vector<TRef<TPeerId>> incomingSources;
    struct TrackerPeer {
        uint32_t address;
        uint16_t port;
        bool withId;
    };
    uint16_t listenPort = 6881;
    uint32_t listenAddress = 0;
    uint64_t downloadedFigure = 0;
    uint64_t leftFigure = 0;
    int event = 2;
    int answeredInterval = -1;
    std::vector<TrackerPeer> trackerPeers;
};

} // namespace peertest
