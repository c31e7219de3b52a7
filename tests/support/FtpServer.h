#pragma once
// A real FTP server on a free loopback port, serving a folder read-only: Debian's
// pyftpdlib (run with /usr/bin/python3, which sees Debian's Python packages) or vsftpd
// with a private configuration. Logs and configuration live in the test's folder;
// passive data connections use a small port range of their own, so a proxy can be told
// which ports to let through.
#include "support/ServerProcess.h"

#include <cstdint>
#include <string>
#include <vector>

namespace testsupport {

class FtpServer {
public:
    enum class Program { Pyftpdlib, Vsftpd };
    static constexpr int kPassivePorts = 16;

    FtpServer() = default;
    ~FtpServer() { Stop(); }
    FtpServer(const FtpServer&) = delete;
    FtpServer& operator=(const FtpServer&) = delete;

    // Whether the program can be started here; why not, when it cannot.
    static bool Available(Program program, std::string* why = nullptr);

    // Serves root; with a user (pyftpdlib only) only that user and password log in,
    // otherwise anyone anonymously.
    bool Start(Program program, const std::string& root, const std::string& workDir,
               const std::string& user = "", const std::string& password = "");
    void Stop() { process_.Stop(); }
    // Suspends or resumes the server process: a server that stops answering.
    bool Pause(bool paused);

    uint16_t port() const { return port_; }
    // What goes before a served file's path in a URL. vsftpd run by an ordinary user
    // cannot lock itself into the served folder: it shows the whole file system, so
    // the folder's own path leads to the files.
    const std::string& PathPrefix() const { return prefix_; }
    uint16_t firstPassivePort() const { return passive_; }
    // The server's transfer log so far.
    std::string Log() const;
    // Bytes the log says were sent by file transfers, and how many transfers there were.
    uint64_t BytesSent(int* transfers = nullptr) const;
    // Whether the log records a login by this user.
    bool LoggedIn(const std::string& user) const;
    // Logins the log records: one per control connection that got that far.
    int Logins() const;
    // The offsets of every REST command from log offset `from` on (pyftpdlib only: it
    // runs with its debug log, which records commands).
    std::vector<int64_t> RestartOffsets(size_t from = 0) const;

private:
    ServerProcess process_;
    Program program_ = Program::Pyftpdlib;
    uint16_t port_ = 0;
    uint16_t passive_ = 0;
    std::string work_;
    std::string prefix_;
};

} // namespace testsupport
