#pragma once
// The four proxy kinds a download is tried through, each with a real program on loopback
// (our own SOCKS4a server where no packaged one speaks it): which to start, how to point
// the engine at it, and whether its own record shows it carried a connection.
#include "engine/net/QProxyInfo.h"
#include "support/ProxyServer.h"
#include "support/Socks4aServer.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace httptest {

enum class ProxyProgram { Tinyproxy, Microsocks, Dante, OwnSocks4a };

struct ProxyCase {
    const char* name;
    uint32_t kind;
    ProxyProgram program;
};

inline auto ProxyCases() {
    return ::testing::Values(ProxyCase{"HttpConnect", QProxyInfo::kHttp, ProxyProgram::Tinyproxy},
                             ProxyCase{"Socks5", QProxyInfo::kSocks5, ProxyProgram::Microsocks},
                             ProxyCase{"Socks4", QProxyInfo::kSocks4, ProxyProgram::Dante},
                             ProxyCase{"Socks4a", QProxyInfo::kSocks4a, ProxyProgram::OwnSocks4a});
}

inline std::string ProxyCaseName(const ::testing::TestParamInfo<ProxyCase>& info) {
    return info.param.name;
}

// One case's proxy, started for a test.
class RunningProxy {
public:
    // ports: where the HTTP proxy may tunnel to (it refuses other ports).
    RunningProxy(const ProxyCase& c, const std::vector<uint16_t>& ports) : case_(c) {
        switch (c.program) {
        case ProxyProgram::Tinyproxy:
            proxy_ = testsupport::ProxyServer::StartTinyproxy(dir_, ports, "", "", why_, missing_);
            break;
        case ProxyProgram::Microsocks:
            proxy_ = testsupport::ProxyServer::StartMicrosocks(dir_, "", "", why_, missing_);
            break;
        case ProxyProgram::Dante:
            proxy_ = testsupport::ProxyServer::StartDante(dir_, why_, missing_);
            break;
        case ProxyProgram::OwnSocks4a:
            own_ = std::make_unique<testsupport::Socks4aServer>();
            if (own_->port() == 0) {
                own_.reset();
                why_ = "the SOCKS4a server could not listen";
            }
            break;
        }
    }

    bool Running() const { return proxy_ || own_; }
    // The program is not installed (the test is skipped rather than failed).
    bool Missing() const { return !Running() && missing_; }
    const std::string& Why() const { return why_; }
    std::string Log() const { return proxy_ ? proxy_->Log() : std::string(); }
    // Our own SOCKS4a server, which keeps what it was asked instead of a log; null for
    // the other cases.
    const testsupport::Socks4aServer* Own() const { return own_.get(); }

    // Every engine connection goes through this proxy from now on. Call it after
    // EngineInitialize, which loads the environment's proxy settings.
    void Use() const {
        QProxyInfo p;
        p.kind = case_.kind;
        p.address = htonl(INADDR_LOOPBACK);
        p.port = proxy_ ? proxy_->port() : own_->port();
        QProxyInfo::SetGlobal(p);
    }

    // The program's own log, from offset on, names a connection to 127.0.0.1:port; false
    // for our own server, which has no log.
    bool Carried(uint16_t port, size_t offset = 0) const {
        const std::string text = std::to_string(port);
        const std::string log = Log();
        switch (case_.program) {
        case ProxyProgram::Tinyproxy:
            return log.find("CONNECT 127.0.0.1:" + text, offset) != std::string::npos;
        case ProxyProgram::Microsocks:
            return log.find("connected to 127.0.0.1:" + text, offset) != std::string::npos;
        case ProxyProgram::Dante: // "tcp/connect [: client proxy -> proxy target", dots before ports
            return log.find(" 127.0.0.1." + text, offset) != std::string::npos;
        case ProxyProgram::OwnSocks4a:
            break;
        }
        return false;
    }

private:
    ProxyCase case_;
    testsupport::TempDir dir_;
    std::string why_;
    bool missing_ = false;
    std::unique_ptr<testsupport::ProxyServer> proxy_;
    std::unique_ptr<testsupport::Socks4aServer> own_;
};

} // namespace httptest
