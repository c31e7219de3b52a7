#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// A tracker's answer to an announce, read from the bytes of an HTTP reply or a UDP
// datagram. Pure functions: the bytes come from the network and are checked here
// before anything in them reaches the task.
class TTrackerReply {
public:
    // Replies longer than this are refused whole.
    static constexpr size_t kMaxReply = 1048576;
    static constexpr int kDefaultInterval = 600;
    static constexpr int kMinInterval = 61;
    static constexpr int kMaxInterval = 3600;
    static constexpr size_t kCompactEntry = 6;
    static constexpr size_t kUdpPacket = 2048;
    static constexpr uint64_t kUdpProtocolId = 0x41727101980ULL;
    static constexpr uint32_t kActionConnect = 0;
    static constexpr uint32_t kActionAnnounce = 1;
    static constexpr size_t kUdpConnectReply = 16;
    static constexpr size_t kUdpAnnounceHeader = 20;
    static constexpr size_t kUdpAnnounceLength = 98;

    struct Peer {
        uint32_t address = 0; // network byte order
        uint16_t port = 0;
        bool hasPeerId = false;
        std::array<uint8_t, 20> peerId{};
    };

    enum class Status {
        NeedMore, // the HTTP reply is not complete yet
        Done,     // parsed; peers and figures are filled
        Refused,  // malformed, too large, or not for us: nothing in it is used
    };

    int interval = kDefaultInterval;
    int64_t donePeers = -1;
    int64_t numCompleted = -1;
    std::vector<Peer> peers;

    // Our own listening address and port: a peer list that names them names us.
    void SetSelf(uint32_t address, uint16_t port) {
        selfAddress_ = address;
        selfPort_ = port;
    }

    // A whole HTTP response: status line, header, bencoded body.
    Status ParseHttp(const char* data, size_t length);
    // The bencoded body alone.
    Status ParseBody(const char* data, size_t length);
    // A connect reply carrying transactionId (as sent); the connection id it grants.
    static bool ParseUdpConnect(const uint8_t* data, size_t length, uint32_t transactionId,
                                uint64_t& connectionId);
    // An announce reply carrying transactionId (as sent).
    Status ParseUdpAnnounce(const uint8_t* data, size_t length, uint32_t transactionId);

    // The UDP requests.
    static std::string UdpConnectRequest(uint32_t transactionId);
    struct Announce {
        uint64_t connectionId = 0;
        uint32_t transactionId = 0;
        std::array<uint8_t, 20> infoHash{};
        std::array<uint8_t, 20> peerId{};
        uint64_t downloaded = 0;
        uint64_t left = 0;
        uint64_t uploaded = 0;
        uint32_t event = 0; // 0 none, 1 completed, 2 started, 3 stopped
        uint16_t port = 0;
    };
    static std::string UdpAnnounceRequest(const Announce& a);

private:
    // Adds compact entries; false when the length is not a whole number of entries.
    bool AddCompact(const uint8_t* data, size_t length);
    void AddPeer(const Peer& p);

    uint32_t selfAddress_ = 0;
    uint16_t selfPort_ = 0;
};
