#pragma once
// A small FTP server of our own on loopback that serves one file and can be told to
// answer the way broken or hostile servers do: a passive reply that names another host,
// replies that never end, lines without bounds, more data than the file holds. Every
// control connection is served by a thread of its own; the passive listener is shared.
//
// Besides the real data listener on 127.0.0.1 it keeps a decoy listener on 127.0.0.2
// with the same port, so a test sees which address a client's data connection went to.
#include "support/LoopbackListener.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace testsupport {

class ScriptedFtpServer {
public:
    struct Options {
        std::string content;                // the file's bytes
        std::string path = "/pub/file.bin"; // where it lies
        std::string user;                   // required with password when not empty
        std::string password;
        std::string greeting = "220 scripted server ready\r\n";
        // The address the 227 reply writes, as "h1,h2,h3,h4".
        std::string passiveHost = "127,0,0,1";
        // When not empty, sent as the whole answer to PASV instead of a proper 227.
        std::string passiveReply;
        std::string transferEnd = "226 Transfer complete.\r\n";
        // The answer when the client closed the data connection before the end.
        std::string transferAborted = "426 Connection closed; transfer aborted.\r\n";
        std::string extraData; // sent after the file's last byte on every transfer
        // After the greeting's first line, "220-" lines until the client goes.
        bool endlessGreeting = false;
        // The answer to REST waits for ReleaseRestart.
        bool holdRestart = false;
    };

    explicit ScriptedFtpServer(Options options);
    ~ScriptedFtpServer();
    ScriptedFtpServer(const ScriptedFtpServer&) = delete;
    ScriptedFtpServer& operator=(const ScriptedFtpServer&) = delete;

    // 0 when the server could not listen.
    uint16_t port() const { return listener_.port(); }
    uint16_t dataPort() const { return dataPort_; }
    // Whether the decoy on 127.0.0.2 is listening (the machine may lack that address).
    bool HasDecoy() const { return decoyFd_ >= 0; }
    // Every command line received, on every connection, in order.
    std::vector<std::string> Commands() const;
    int DataConnections() const { return dataConnections_.load(); }
    int DecoyConnections() const { return decoyConnections_.load(); }
    int ControlConnections() const { return controlConnections_.load(); }
    void ReleaseRestart() { restartReleased_.store(true); }

private:
    void AcceptLoop();
    void DecoyLoop();
    void Serve(int fd);
    // Sends the file from offset on a data connection accepted now; false when the
    // client broke the transfer off.
    bool SendFile(int control, int64_t offset);
    void Record(const std::string& line);

    Options options_;
    LoopbackListener listener_;
    int dataFd_ = -1;
    int decoyFd_ = -1;
    uint16_t dataPort_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<bool> restartReleased_{false};
    std::atomic<int> dataConnections_{0};
    std::atomic<int> decoyConnections_{0};
    std::atomic<int> controlConnections_{0};
    mutable std::mutex lock_;
    std::vector<std::string> commands_;
    std::vector<std::thread> threads_;
    std::thread acceptor_;
    std::thread decoy_;
};

} // namespace testsupport
