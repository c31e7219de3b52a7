/*
 * Starts a private nginx for a test and reads back what it logged. Start builds a configuration in
 * the work folder that keeps nginx in the foreground as a single process and sends its pid file,
 * logs and temporary folders into that folder. It then launches nginx through process_ and waits
 * for the port to accept connections. A port found free can be taken before nginx binds it, so
 * Start retries with a fresh port up to five times. The port and work folder it records are what
 * port, AccessLog and ErrorLog report afterwards.
 */
#include "support/NginxServer.h"

#include "support/TempDir.h"

#include <filesystem>
#include <unistd.h>
#include <vector>

namespace testsupport {

namespace {

// Started as root, nginx runs its workers as nobody, who cannot read a test folder inside
// a home folder closed to others. This configuration serves from the one process it
// starts, but naming the invoking user keeps the files readable should workers come
// back. Started by anyone else, nginx keeps that user and would only warn about the line.
std::string UserLine() {
    // An empty user or group name means the line is left out rather than written half-formed.
    const std::string user = UserName(), group = GroupName();
    if (geteuid() != 0 || user.empty() || group.empty())
        return "";
    return "user " + user + " " + group + ";\n";
}

} // namespace

// Empty unless UseTls was called before Start; the listen line gains " ssl" under the same test,
// so the two always agree.
std::string NginxServer::TlsLines() const {
    if (certificate_.empty())
        return "";
    return "    ssl_certificate " + certificate_ + ";\n    ssl_certificate_key " + key_ + ";\n";
}

std::string NginxServer::Program() {
    return FindProgram("nginx");
}

bool NginxServer::Start(const std::string& root, const std::string& workDir,
                        const std::string& extraLocations) {
    // Missing nginx fails at once, before anything is written into workDir.
    const std::string program = Program();
    if (program.empty())
        return false;
    work_ = workDir;
    // Every *_temp_path in the configuration points below this folder, so it must exist before
    // nginx starts.
    std::filesystem::create_directories(work_ + "/temp");
    // A port can be taken between the probe and nginx's bind; a few tries cover that.
    for (int attempt = 0; attempt < 5; ++attempt) {
        port_ = FreeLoopbackPort();
        // A failed probe still uses up one of the five tries.
        if (port_ == 0)
            continue;
        // "daemon off" and "master_process off" keep nginx as the one process that process_
        // started and can stop. The "sent" log format writes exactly the four fields that
        // AccessLog documents. extraLocations is pasted in after the root line, inside the server
        // block.
        const std::string config = UserLine() +
                                   "daemon off;\n"
                                   "master_process off;\n"
                                   "worker_processes 1;\n"
                                   "pid " +
                                   work_ +
                                   "/nginx.pid;\n"
                                   "error_log " +
                                   work_ +
                                   "/error.log;\n"
                                   "events { worker_connections 256; }\n"
                                   "http {\n"
                                   "  default_type application/octet-stream;\n"
                                   "  log_format sent '$request $status $http_range $bytes_sent';\n"
                                   "  access_log " +
                                   work_ +
                                   "/access.log sent;\n"
                                   "  client_body_temp_path " +
                                   work_ +
                                   "/temp/body;\n"
                                   "  proxy_temp_path " +
                                   work_ +
                                   "/temp/proxy;\n"
                                   "  fastcgi_temp_path " +
                                   work_ +
                                   "/temp/fastcgi;\n"
                                   "  uwsgi_temp_path " +
                                   work_ +
                                   "/temp/uwsgi;\n"
                                   "  scgi_temp_path " +
                                   work_ +
                                   "/temp/scgi;\n"
                                   "  sendfile on;\n"
                                   "  keepalive_timeout 65;\n"
                                   "  server {\n"
                                   "    listen 127.0.0.1:" +
                                   std::to_string(port_) + (certificate_.empty() ? "" : " ssl") + ";\n" +
                                   TlsLines() + "    root " + root + ";\n" + extraLocations +
                                   "\n  }\n"
                                   "}\n";
        // Rewritten on every try, because the port inside it changes.
        WriteFile(work_ + "/nginx.conf", config);
        // "-p" makes relative paths resolve under the work folder, and "-e" sends errors to the
        // same log from the very start, before the configuration is read. A launch failure is not
        // retried.
        if (!process_.Start({program, "-c", work_ + "/nginx.conf", "-p", work_, "-e", work_ + "/error.log"},
                            work_ + "/nginx.out"))
            return false;
        // Coming up on the port is the only success test; the configuration is not checked in any
        // other way.
        if (process_.WaitForPort(port_))
            return true;
        // Stopped before the next try, so two nginx processes never hold the same work folder at
        // once.
        process_.Stop();
    }
    return false;
}

std::string NginxServer::AccessLog() const {
    // Empty before nginx has written anything, for example when Start failed early.
    return FileExists(work_ + "/access.log") ? ReadFile(work_ + "/access.log") : std::string();
}

std::string NginxServer::ErrorLog() const {
    return FileExists(work_ + "/error.log") ? ReadFile(work_ + "/error.log") : std::string();
}

} // namespace testsupport
