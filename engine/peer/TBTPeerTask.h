#pragma once
// What a BitTorrent connection needs of its task beyond what every connection needs
// (TPeerTask). A task that runs BitTorrent connections implements both; the connection
// finds this side of its task when it is made.
#include <cstdint>
#include <string>

class TPeerId;
class TPeerObject;

class TBTPeerTask {
public:
    virtual ~TBTPeerTask() = default;

    // The 68 bytes this task greets with (info hash and our peer id); empty while the
    // task has no torrent.
    virtual const std::string& BTHandshake() = 0;
    // Whether the task takes BitTorrent connections now.
    virtual bool AcceptingBitTorrent() = 0;
    // The source of a connection that came in without one: found or created for the
    // remote address and port; null when the task will not have it.
    virtual TPeerId* SourceForAddress(uint32_t address, uint16_t port) = 0;
    // Another connection of the task already speaks with this address and peer id.
    virtual bool DuplicatePeer(const TPeerObject* self, uint32_t address, const uint8_t* peerId) = 0;
    // The handshake of a connection went through.
    virtual void PeerAccepted(TPeerObject* /*connection*/) {}

    // Bytes that may still be sent in the current second; negative when unlimited.
    virtual int64_t SendAllowanceLeft() = 0;
    virtual void AddUploaded(uint64_t bytes) = 0;
    // Whether a connection was already served in the current scheduling pass; the
    // first one served marks it.
    virtual bool ServedThisPass() = 0;
    virtual void MarkServed() = 0;

    // HTTP or FTP sources are at work on the download.
    virtual bool ServersAtWork() = 0;
    // Engine wall-clock seconds when the current run started.
    virtual uint64_t RunStarted() = 0;
    // A source whose pieces kept failing their check: not connected again this run.
    virtual void BanSource(TPeerId* source) = 0;

    // What an announce tells a tracker, and what its answer gives back.
    // The port and address we listen on (address 0 when unknown).
    virtual uint16_t ListenPort() = 0;
    virtual uint32_t ListenAddress() = 0;
    virtual void TransferFigures(uint64_t& downloaded, uint64_t& uploaded, uint64_t& left) = 0;
    // The event an announce to this tracker carries now (0 none, 1 completed, 2 started,
    // 3 stopped); asking records it as sent.
    virtual int TrackerEvent(TPeerId* tracker) = 0;
    // A peer a tracker named; peerId is null when the tracker gave none.
    virtual void AddTrackerPeer(uint32_t address, uint16_t port, const uint8_t* peerId) = 0;
    // A tracker answered; peers is how many usable peers it named.
    virtual void TrackerAnswered(TPeerId* /*tracker*/, size_t /*peers*/, int /*interval*/,
                                 int64_t /*donePeers*/, int64_t /*numCompleted*/) {}
};
