#include "support/ScriptedFtpServer.h"

#include "support/ScriptedServer.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cctype>
#include <chrono>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace testsupport {

namespace {

constexpr int kDecoyHost = 0x7f000002; // 127.0.0.2
constexpr int kWaitMs = 10000;

// Port 0 lets the system pick one; the port actually bound is written back through the reference.
int ListenOn(uint32_t hostOrder, uint16_t& port) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(hostOrder);
    sa.sin_port = htons(port);
    socklen_t size = sizeof sa;
    if (bind(fd, reinterpret_cast<sockaddr*>(&sa), size) != 0 || listen(fd, 16) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &size) != 0) {
        close(fd);
        return -1;
    }
    port = ntohs(sa.sin_port);
    return fd;
}

// One line from fd, without its CR LF; false when the client went or stop was set.
bool ReadLine(int fd, std::string& pending, std::string& line, const std::atomic<bool>& stop) {
    for (;;) {
        const size_t end = pending.find("\r\n");
        if (end != std::string::npos) {
            line = pending.substr(0, end);
            // Bytes after this line stay in pending for the next call, so pipelined commands are
            // not lost.
            pending.erase(0, end + 2);
            return true;
        }
        if (!WaitReadableOrStop(fd, stop))
            return false;
        char buffer[4096];
        const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0)
            return false;
        pending.append(buffer, static_cast<size_t>(n));
    }
}

std::string Lower(std::string text) {
    for (char& c : text)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

} // namespace

ScriptedFtpServer::ScriptedFtpServer(Options options) : options_(std::move(options)) {
    dataFd_ = ListenOn(INADDR_LOOPBACK, dataPort_);
    uint16_t same = dataPort_;
    if (dataFd_ >= 0)
        decoyFd_ = ListenOn(kDecoyHost, same);
    // Without a data listener, no control connection is served at all.
    if (listener_.port() != 0 && dataFd_ >= 0)
        acceptor_ = std::thread([this] { AcceptLoop(); });
    if (decoyFd_ >= 0)
        decoy_ = std::thread([this] { DecoyLoop(); });
}

ScriptedFtpServer::~ScriptedFtpServer() {
    stop_.store(true);
    // The acceptor is joined first, so no more workers are added to threads_ while it is being
    // emptied.
    if (acceptor_.joinable())
        acceptor_.join();
    if (decoy_.joinable())
        decoy_.join();
    std::vector<std::thread> threads;
    {
        std::lock_guard<std::mutex> hold(lock_);
        // The workers are swapped out and joined outside the lock, because Serve calls Record,
        // which takes lock_; joining while holding it could deadlock.
        threads.swap(threads_);
    }
    for (std::thread& t : threads)
        t.join();
    if (dataFd_ >= 0)
        close(dataFd_);
    if (decoyFd_ >= 0)
        close(decoyFd_);
}

std::vector<std::string> ScriptedFtpServer::Commands() const {
    std::lock_guard<std::mutex> hold(lock_);
    return commands_;
}

void ScriptedFtpServer::Record(const std::string& line) {
    std::lock_guard<std::mutex> hold(lock_);
    commands_.push_back(line);
}

void ScriptedFtpServer::AcceptLoop() {
    for (int fd; (fd = listener_.Accept(stop_)) >= 0;) {
        ++controlConnections_;
        std::lock_guard<std::mutex> hold(lock_);
        threads_.emplace_back([this, fd] { Serve(fd); });
    }
}

void ScriptedFtpServer::DecoyLoop() {
    // Every connection to the decoy is counted and closed at once; nothing is ever served there.
    while (WaitReadableOrStop(decoyFd_, stop_)) {
        const int fd = accept(decoyFd_, nullptr, nullptr);
        if (fd >= 0) {
            ++decoyConnections_;
            close(fd);
        }
    }
}

bool ScriptedFtpServer::SendFile(int control, int64_t offset) {
    // Waits up to kWaitMs for the client's data connection. Without one, the answer is 425, and
    // the return value is true because no transfer was broken off.
    if (!WaitReadableOrStop(dataFd_, stop_, kWaitMs)) {
        WriteAll(control, "425 No data connection.\r\n");
        return true;
    }
    const int data = accept(dataFd_, nullptr, nullptr);
    if (data < 0)
        return true;
    ++dataConnections_;
    WriteAll(control, "150 Opening data connection.\r\n");
    const std::string& content = options_.content;
    // The offset is clamped to the file size. For a 10-byte file and REST 25, from is 10, and only
    // extraData is sent.
    const size_t from = static_cast<size_t>(std::min<int64_t>(offset, static_cast<int64_t>(content.size())));
    const bool whole = WriteAll(data, content.substr(from) + options_.extraData);
    close(data);
    // The final reply goes out only after the data socket is closed, which ends the client's data
    // stream first.
    WriteAll(control, whole ? options_.transferEnd : options_.transferAborted);
    return whole;
}

void ScriptedFtpServer::Serve(int fd) {
    if (!WriteAll(fd, options_.greeting)) {
        close(fd);
        return;
    }
    if (options_.endlessGreeting) {
        // Short lines that never end the reply, until the client gives up.
        while (!stop_.load() && WriteAll(fd, "220-still greeting\r\n")) {
        }
        close(fd);
        return;
    }
    const std::string& path = options_.path;
    // "/pub/file.bin" gives folder "/pub" and name "file.bin". For "/file.bin", rfind is 0, so the
    // folder is "/".
    const std::string folder = path.rfind('/') == 0 ? "/" : path.substr(0, path.rfind('/'));
    const std::string name = path.substr(path.rfind('/') + 1);
    std::string pending;
    std::string line;
    std::string user;
    int64_t offset = 0;
    while (ReadLine(fd, pending, line, stop_)) {
        Record(line);
        // Verbs match without regard to case; the argument is everything after the first space,
        // and is empty when there is none.
        const size_t blank = line.find(' ');
        const std::string verb = Lower(line.substr(0, blank));
        const std::string argument = blank == std::string::npos ? "" : line.substr(blank + 1);
        std::string reply;
        if (verb == "user") {
            user = argument;
            reply = "331 Password required.\r\n";
        } else if (verb == "pass") {
            // With no user configured, any USER and PASS pair is accepted.
            const bool ok = options_.user.empty() || (user == options_.user && argument == options_.password);
            reply = ok ? "230 Logged in.\r\n" : "530 Login incorrect.\r\n";
        } else if (verb == "cwd") {
            reply = argument == folder ? "250 Okay.\r\n" : "550 No such folder.\r\n";
        } else if (verb == "size") {
            reply = argument == name ? "213 " + std::to_string(options_.content.size()) + "\r\n"
                                     : "550 No such file.\r\n";
        } else if (verb == "type") {
            reply = "200 Type set.\r\n";
        } else if (verb == "pasv") {
            // Splits the port into its high and low bytes: port 50000 gives "195,80".
            reply = !options_.passiveReply.empty() ? options_.passiveReply
                                                   : "227 Entering Passive Mode (" + options_.passiveHost +
                                                         "," + std::to_string(dataPort_ / 256) + "," +
                                                         std::to_string(dataPort_ % 256) + ").\r\n";
        } else if (verb == "rest") {
            // The offset is kept until the next RETR and reset after it, so it applies to one
            // transfer only.
            offset = std::stoll(argument);
            while (options_.holdRestart && !restartReleased_.load() && !stop_.load())
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            reply = "350 Restarting at " + argument + ".\r\n";
        } else if (verb == "retr") {
            // RETR accepts either the full path or the bare name.
            if (argument != path && argument != name) {
                reply = "550 No such file.\r\n";
            } else {
                SendFile(fd, offset);
                offset = 0;
                // SendFile has already written its own replies on the control connection, so the
                // common reply write below is skipped.
                continue;
            }
        } else if (verb == "quit") {
            WriteAll(fd, "221 Bye.\r\n");
            break;
        } else {
            reply = "502 Not implemented.\r\n";
        }
        // A failed write ends the session.
        if (!WriteAll(fd, reply))
            break;
    }
    close(fd);
}

} // namespace testsupport
