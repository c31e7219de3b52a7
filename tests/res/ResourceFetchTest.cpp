// The resource list fetched from a private nginx over HTTPS: a certificate the system or
// the packed authority vouches for is accepted; one that is untrusted, or issued for
// another name, makes the list unreachable.
#include "res/ResourceFetch.h"
#include "res/ResourceList.h"
#include "support/LoopbackListener.h"
#include "support/NginxServer.h"
#include "support/TempDir.h"
#include "support/TestCertificates.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>

using testsupport::NginxServer;
using testsupport::TempDir;
using testsupport::TestCertificates;
using testsupport::WriteFile;

namespace {

// Served as list.xml and compared byte for byte after a fetch; its switch is off, so a refresh
// reports 0.
const std::string kExpired = "<?xml version=\"1.0\"?><project><configs><p2p-switch>off</p2p-switch>"
                             "<expire-info><expired>true</expired><message>old</message>"
                             "<url>https://new.example/get</url></expire-info></configs></project>";

// SetUp skips the whole test when nginx or openssl is absent, then writes the two lists into www
// for every server to share.
class ResourceFetchTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (NginxServer::Program().empty())
            GTEST_SKIP() << "nginx is not installed";
        if (!certs_.Make(dir_.file("certs")))
            GTEST_SKIP() << "openssl is not installed";
        std::filesystem::create_directories(dir_.file("www"));
        WriteFile(dir_.file("www/list.xml"), kExpired);
        // An expiry notice whose page is a file URL, used to check that CheckExpiry hands back no
        // page for it.
        WriteFile(dir_.file("www/script.xml"), "<project><configs><expire-info><expired>true</expired>"
                                               "<url>file:///bin/sh</url></expire-info></configs></project>");
    }

    // An HTTPS server with cert; its URL for path.
    std::string Serve(NginxServer& server, const std::string& cert, const std::string& key,
                      const std::string& name) {
        server.UseTls(cert, key);
        EXPECT_TRUE(server.Start(dir_.file("www"), dir_.file(name)));
        // The URL names the loopback address, which is what the "issued for another name" case is
        // checked against.
        return "https://127.0.0.1:" + std::to_string(server.port());
    }

    TempDir dir_;
    TestCertificates certs_;
};

TEST_F(ResourceFetchTest, OnlyACertificateOfATrustedAuthorityForThisHostIsAccepted) {
    // Three servers run at once on their own ports, each with its own certificate and key.
    NginxServer good, other, stranger;
    const std::string goodUrl = Serve(good, certs_.serverCert(), certs_.serverKey(), "good");
    const std::string otherUrl = Serve(other, certs_.otherNameCert(), certs_.otherNameKey(), "other");
    const std::string strangerUrl = Serve(stranger, certs_.strangerCert(), certs_.strangerKey(), "stranger");
    struct Case {
        const char* name;
        std::string url;
        std::string ca;
        bool fetched;
    };
    // An empty authority leaves only the system's authorities, and the test authority is not among
    // them, so even the good server is refused.
    const Case cases[] = {
        {"packed authority", goodUrl, certs_.ca(), true},
        {"authority not packed", goodUrl, "", false},
        {"issued for another name", otherUrl, certs_.ca(), false},
        {"signed by an unknown authority", strangerUrl, certs_.ca(), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string body, error;
        long code = 0;
        ResourceFetch fetch(c.ca);
        EXPECT_EQ(fetch.FetchText(c.url + "/list.xml", body, error, code, 5), c.fetched) << error;
        // Marks a failure as a refused certificate, unlike other fetch failures.
        EXPECT_EQ(fetch.CertificateRefused(), !c.fetched);
        if (c.fetched) {
            EXPECT_EQ(body, kExpired);
        }

        // Refused: neither an expiry, nor a change of the switch.
        std::string message, page;
        // CheckExpiry returns true only when the list was fetched, because list.xml is marked
        // expired.
        EXPECT_EQ(ResourceList(c.url + "/list.xml", c.ca).CheckExpiry(message, page), c.fetched);
        int switched = -1;
        const int result =
            ResourceList(c.url + "/list.xml", c.ca).RefreshMirrors({}, [&](int on) { switched = on; });
        EXPECT_EQ(result, c.fetched ? ResourceList::kNoMirrors : ResourceList::kFetchFailed);
        EXPECT_EQ(switched, c.fetched ? 0 : -1);
    }
}

TEST_F(ResourceFetchTest, ExpiryNoticeOffersOnlyAWebPage) {
    NginxServer good;
    const std::string url = Serve(good, certs_.serverCert(), certs_.serverKey(), "good");
    std::string message, page;
    ASSERT_TRUE(ResourceList(url + "/list.xml", certs_.ca()).CheckExpiry(message, page));
    EXPECT_EQ(message, "old");
    EXPECT_EQ(page, "https://new.example/get");
    // The notice is still accepted, but its file URL is not offered as a page.
    ASSERT_TRUE(ResourceList(url + "/script.xml", certs_.ca()).CheckExpiry(message, page));
    EXPECT_EQ(page, "");
}

TEST_F(ResourceFetchTest, MissingListAndErrorStatusesAreFailures) {
    NginxServer good;
    const std::string url = Serve(good, certs_.serverCert(), certs_.serverKey(), "good");
    std::string body, error;
    long code = 0;
    // A 404 still fills in the status code, and the error text names the URL that failed.
    EXPECT_FALSE(ResourceFetch(certs_.ca()).FetchText(url + "/missing.xml", body, error, code, 5));
    EXPECT_EQ(code, 404);
    EXPECT_NE(error.find("Failed to get " + url + "/missing.xml"), std::string::npos);
    // Nothing listens on port 1 of the loopback address, so a plain HTTP fetch with no authority
    // given fails.
    EXPECT_FALSE(ResourceFetch().FetchText("http://127.0.0.1:1/list.xml", body, error, code, 5));
}

TEST_F(ResourceFetchTest, CancellingEndsAFetchWithoutTimeLimit) {
    // A server that accepts and never answers.
    testsupport::LoopbackListener silent;
    // Another thread sets the flag after 300 ms, and this flag is the only thing that can end the
    // fetch.
    std::atomic<bool> cancel{false};
    std::thread stopper([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        cancel.store(true);
    });
    std::string body, error;
    long code = 0;
    ResourceFetch fetch("", &cancel);
    EXPECT_FALSE(
        fetch.FetchText("http://127.0.0.1:" + std::to_string(silent.port()) + "/x", body, error, code, 0));
    stopper.join();
}

} // namespace
