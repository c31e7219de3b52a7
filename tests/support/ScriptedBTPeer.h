#pragma once
// The remote side of one BitTorrent connection on loopback, played by a test step by
// step from its own thread: it accepts the connection under test, writes whatever bytes
// the test gives (well-formed or hostile) and collects what arrives. Nothing here
// understands the protocol beyond building its byte forms.
#include "support/LoopbackListener.h"

#include <cstdint>
#include <string>

namespace testsupport {

class ScriptedBTPeer {
public:
    ScriptedBTPeer();
    ~ScriptedBTPeer();
    ScriptedBTPeer(const ScriptedBTPeer&) = delete;
    ScriptedBTPeer& operator=(const ScriptedBTPeer&) = delete;

    uint16_t port() const { return listener_.port(); }
    // Takes the connection that waits; false when none came within milliseconds.
    bool Accept(int milliseconds = 5000);
    // Dials address:port (host byte order port) on 127.0.0.1 instead of accepting.
    bool Dial(uint16_t port);
    // Writes all of bytes (blocking); false when the connection is gone.
    bool Send(const std::string& bytes);
    // Reads what waits without blocking; false once the other side closed.
    bool Pump();
    const std::string& Received() const { return received_; }
    void ClearReceived() { received_.clear(); }
    bool Closed() const { return closed_; }

    // Byte forms.
    static std::string U32(uint32_t v);
    static std::string Handshake(const std::string& infoHash, const std::string& peerId);
    static std::string Message(int id, const std::string& payload = std::string());
    static std::string Have(uint32_t index);
    static std::string Request(int id, uint32_t index, uint32_t begin, uint32_t length);
    static std::string Piece(uint32_t index, uint32_t begin, const std::string& data);

private:
    LoopbackListener listener_;
    int fd_ = -1;
    std::string received_;
    bool closed_ = false;
};

} // namespace testsupport
