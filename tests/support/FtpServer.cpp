/*
 * Starts pyftpdlib or vsftpd as a child process through ServerProcess and reads back what it
 * logged. Start picks a control port and a block of kPassivePorts passive ports, then builds the
 * command line, and for vsftpd a configuration file in the work folder. When the server does not
 * come up on its port, Start retries with new ports. BytesSent, LoggedIn, Logins and
 * RestartOffsets all parse the text Log returns. Its file and line format depend on program_, so
 * these readers rely on Start having set it.
 */
#include "support/FtpServer.h"

#include "support/TempDir.h"

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace testsupport {

namespace {

constexpr const char* kPython = "/usr/bin/python3";

// A base port whose range of passive ports is free as well, as far as can be seen now.
uint16_t FreeRange(int count) {
    // Up to 20 draws; 0 when none gave a usable block.
    for (int attempt = 0; attempt < 20; ++attempt) {
        const uint16_t base = FreeLoopbackPort();
        // Keeps base + count - 1 within the 16-bit port range: with count 16, any base above 65519
        // is drawn again.
        if (base == 0 || base > 65535 - count)
            continue;
        bool free = true;
        // A port after the base counts as free when nothing accepts a connection on it; the base
        // itself is used as FreeLoopbackPort gave it.
        for (int i = 1; i < count && free; ++i)
            free = !PortAccepts(static_cast<uint16_t>(base + i));
        if (free)
            return base;
    }
    return 0;
}

// The number after key in line, or -1.
int64_t NumberAfter(const std::string& line, const std::string& key) {
    const size_t at = line.find(key);
    if (at == std::string::npos)
        return -1;
    // stoll skips leading spaces and stops at the first non-digit, so " bytes=1024 seconds=0.1"
    // after key " bytes=" gives 1024. No digits, or an out-of-range number, throws and gives -1.
    // An empty key matches at 0, so parsing starts at the line's beginning.
    try {
        return std::stoll(line.substr(at + key.size()));
    } catch (...) {
        return -1;
    }
}

} // namespace

bool FtpServer::Available(Program program, std::string* why) {
    // why is set even on success, to an empty string.
    std::string reason;
    if (program == Program::Pyftpdlib) {
        if (!std::filesystem::exists(kPython))
            reason = std::string(kPython) + " is missing";
        else if (std::system((std::string(kPython) + " -c 'import pyftpdlib' 2>/dev/null").c_str()) != 0)
            reason = "python3-pyftpdlib is not installed";
    } else if (FindProgram("vsftpd").empty()) {
        reason = "vsftpd is not installed";
    }
    if (why)
        *why = reason;
    return reason.empty();
}

bool FtpServer::Start(Program program, const std::string& root, const std::string& workDir,
                      const std::string& user, const std::string& password) {
    if (!Available(program))
        return false;
    program_ = program;
    work_ = workDir;
    // Only vsftpd needs the folder's absolute path in URLs, since it shows the whole file system.
    prefix_ = program == Program::Vsftpd ? std::filesystem::absolute(root).string() : std::string();
    std::filesystem::create_directories(work_);
    for (int attempt = 0; attempt < 5; ++attempt) {
        port_ = FreeLoopbackPort();
        passive_ = FreeRange(kPassivePorts);
        // A zero port, or a control port inside the passive block (say 40007 with passive ports
        // 40000 to 40015), draws both again.
        if (port_ == 0 || passive_ == 0 || (port_ >= passive_ && port_ < passive_ + kPassivePorts))
            continue;
        const std::string range =
            std::to_string(passive_) + "-" + std::to_string(passive_ + kPassivePorts - 1);
        std::vector<std::string> argv;
        if (program == Program::Pyftpdlib) {
            // -D turns on the debug log that RestartOffsets reads; -r takes the passive range as
            // "first-last", for example "40000-40015".
            argv = {kPython, "-m", "pyftpdlib", "-D", "-i", "127.0.0.1", "-p", std::to_string(port_),
                    "-d",    root, "-r",        range};
            // Without a user no -u is passed, so anonymous login applies.
            if (!user.empty()) {
                argv.insert(argv.end(), {"-u", user, "-P", password});
            }
        } else {
            // As root it would change to an unprivileged user and chroot; running as the
            // user who started it, without its sandbox, keeps it a plain test process.
            std::filesystem::create_directories(work_ + "/empty");
            // The configuration is rewritten on each attempt, since the ports in it change.
            std::ofstream config(work_ + "/vsftpd.conf");
            config << "listen=YES\nlisten_address=127.0.0.1\nlisten_port=" << port_
                   << "\nbackground=NO\nrun_as_launching_user=YES\nseccomp_sandbox=NO\n"
                      "anonymous_enable=YES\nno_anon_password=YES\nlocal_enable=NO\nwrite_enable=NO\n"
                      "anon_root="
                   << root << "\nftp_username=" << UserName()
                   << "\npasv_enable=YES\npasv_min_port=" << passive_
                   << "\npasv_max_port=" << passive_ + kPassivePorts - 1
                   << "\nmax_per_ip=0\nmax_clients=0\nanon_world_readable_only=NO\nlog_ftp_protocol="
                      "YES\nxferlog_enable=YES\ndual_log_enable=YES\n"
                      "vsftpd_log_file="
                   << work_ << "/vsftpd.log\nxferlog_file=" << work_
                   << "/xfer.log\nsecure_chroot_dir=" << work_ << "/empty\n";
            // Closing flushes the file before vsftpd reads it.
            config.close();
            argv = {FindProgram("vsftpd"), work_ + "/vsftpd.conf"};
        }
        // A failure to start at all is final. Only a server that does not come up on its port
        // within 10 s is stopped and tried again on new ports.
        if (!process_.Start(argv, work_ + "/ftp.log"))
            return false;
        if (process_.WaitForPort(port_, 10000))
            return true;
        process_.Stop();
    }
    return false;
}

bool FtpServer::Pause(bool paused) {
    // A negative pid signals the whole process group whose id is the child's pid; with no started
    // child it returns false.
    return process_.pid() > 0 && kill(-process_.pid(), paused ? SIGSTOP : SIGCONT) == 0;
}

std::string FtpServer::Log() const {
    // vsftpd writes to the vsftpd_log_file set in its configuration, not to ftp.log.
    return ReadFile(work_ + (program_ == Program::Pyftpdlib ? "/ftp.log" : "/vsftpd.log"));
}

uint64_t FtpServer::BytesSent(int* transfers) const {
    std::istringstream in(Log());
    uint64_t sum = 0;
    int n = 0;
    // For vsftpd, the text after the last "\", " in a line starts with N, and NumberAfter with an
    // empty key parses it from there. FAIL DOWNLOAD lines match " DOWNLOAD: " too, so a broken-off
    // transfer adds the bytes the log gives for it.
    for (std::string line; std::getline(in, line);) {
        // pyftpdlib: "RETR /path completed=1 bytes=N seconds=..."; vsftpd: "OK DOWNLOAD:
        // ..., N bytes, ..." and "FAIL DOWNLOAD" for a transfer broken off.
        const int64_t bytes =
            program_ == Program::Pyftpdlib
                ? (line.find(" RETR ") != std::string::npos ? NumberAfter(line, " bytes=") : -1)
                : (line.find(" DOWNLOAD: ") != std::string::npos
                       ? NumberAfter(line.substr(line.rfind("\", ") + 3), "")
                       : -1);
        // Lines that are not transfers, or that have no number where one is expected, give -1 and
        // are skipped.
        if (bytes < 0)
            continue;
        sum += static_cast<uint64_t>(bytes);
        ++n;
    }
    if (transfers)
        *transfers = n;
    return sum;
}

bool FtpServer::LoggedIn(const std::string& user) const {
    // Searches for the wording of pyftpdlib's log, which Logins also looks for with that program.
    return Log().find("USER '" + user + "' logged in") != std::string::npos;
}

int FtpServer::Logins() const {
    const std::string log = Log();
    const std::string key = program_ == Program::Pyftpdlib ? "' logged in." : "OK LOGIN: Client";
    int n = 0;
    // Each occurrence counts once; searching on from at + 1 moves past the match just found.
    for (size_t at = log.find(key); at != std::string::npos; at = log.find(key, at + 1))
        ++n;
    return n;
}

std::vector<int64_t> FtpServer::RestartOffsets(size_t from) const {
    const std::string log = Log();
    // from is clamped to the log's length, so an offset past the end yields no offsets instead of
    // throwing.
    std::istringstream in(log.substr(std::min(from, log.size())));
    std::vector<int64_t> offsets;
    for (std::string line; std::getline(in, line);) {
        // ASCII letters are lowered so "REST" and "rest" both match: "<- REST 4096" gives 4096.
        std::transform(line.begin(), line.end(), line.begin(),
                       [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; });
        const int64_t at = NumberAfter(line, "<- rest ");
        if (at >= 0)
            offsets.push_back(at);
    }
    return offsets;
}

} // namespace testsupport
