/*
 * Downloads a text with libcurl into a string capped at the resource list's size bound, and
 * reports the outcome through a return value, an error text and the HTTP status. Each FetchText
 * call initialises libcurl, creates one easy handle and applies options in a fixed chain that
 * stops at the first failing one. It then performs the transfer and cleans the handle up. libcurl
 * writes its messages into one process-wide error buffer, and a mutex held for the whole call
 * keeps two fetches from using it at once, so fetches run one after another. An optional cancel
 * flag is polled through libcurl's progress callback.
 */
#include "res/ResourceFetch.h"

#include "engine/api/BrisklaneEngine.h"
#include "platform/AsciiText.h"
#include "res/ResourceListDocument.h"

#include <cstdio>
#include <cstdlib>
#include <curl/curl.h>
#include <mutex>

namespace {

constexpr long kMaxRedirects = 8;
constexpr long kHttpClientErrorFirst = 400;
constexpr long kHttpServerErrorLast = 599;
constexpr const char* kSystemCaFolder = "/etc/ssl/certs";

// One process-wide error buffer, as the transfers report into it.
char g_errorBuffer[CURL_ERROR_SIZE];
std::mutex g_errorLock;

struct Sink {
    std::string* body;
    bool overflow = false;
};

// Write callback: returning fewer bytes than offered makes libcurl end the transfer with a write
// error. A chunk that would take the body past kMaxDocumentBytes is refused whole and marks
// overflow.
size_t Append(char* data, size_t size, size_t count, void* user) {
    auto* sink = static_cast<Sink*>(user);
    if (!sink || !sink->body || !data)
        return 0;
    const size_t n = size * count;
    if (sink->body->size() + n > ResourceListDocument::kMaxDocumentBytes) {
        sink->overflow = true;
        return 0;
    }
    sink->body->append(data, n);
    return n;
}

bool IsCertificateFailure(CURLcode rc) {
    return rc == CURLE_PEER_FAILED_VERIFICATION || rc == CURLE_SSL_CACERT_BADFILE ||
           rc == CURLE_SSL_ISSUER_ERROR || rc == CURLE_SSL_PINNEDPUBKEYNOTMATCH;
}

// A non-zero return asks libcurl to abort the transfer, so setting the flag ends a fetch at its
// next progress report.
int Progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    const auto* cancel = static_cast<const std::atomic<bool>*>(user);
    return cancel && cancel->load() ? 1 : 0;
}

} // namespace

ResourceFetch::ResourceFetch(std::string caFile, const std::atomic<bool>* cancel)
    : caFile_(std::move(caFile)), cancel_(cancel) {}

bool ResourceFetch::FetchText(const std::string& url, std::string& body, std::string& errorText,
                              long& httpCode, long timeoutSeconds) {
    // Reset on each call so that CertificateRefused describes only the latest fetch.
    certificateRefused_ = false;
    httpCode = 0;
    curl_global_init(CURL_GLOBAL_ALL);
    CURL* curl = curl_easy_init();
    if (!curl) {
        std::fputs("Failed to create CURL connection\n", stderr);
        std::exit(1);
    }
    // The lock covers clearing the buffer, the transfer and the reads of the buffer afterwards, so
    // messages from different fetches cannot mix.
    std::lock_guard<std::mutex> hold(g_errorLock);
    g_errorBuffer[0] = '\0';
    Sink sink{&body};
    // The scheme decides the redirect rule below: a transfer that starts at https may only be
    // redirected to https, while one that starts at http may go to either scheme.
    const bool https = platform::StartsWithNoCase(url, "https");
    const char* failed = nullptr;
    if (curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, g_errorBuffer) != CURLE_OK) {
        std::fprintf(stderr, "Failed to set error buffer [%d]\n", 0);
        failed = "";
    } else if (curl_easy_setopt(curl, CURLOPT_URL, url.c_str()) != CURLE_OK) {
        failed = "Failed to set URL [%s]\n";
    } else if (curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L) != CURLE_OK ||
               curl_easy_setopt(curl, CURLOPT_MAXREDIRS, kMaxRedirects) != CURLE_OK ||
               curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, https ? "https" : "http,https") !=
                   CURLE_OK) {
        failed = "Failed to set redirect option [%s]\n";
    } else if (curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, Append) != CURLE_OK) {
        failed = "Failed to set writer [%s]\n";
    } else if (curl_easy_setopt(curl, CURLOPT_WRITEDATA, &sink) != CURLE_OK) {
        failed = "Failed to set write data [%s]\n";
    } else if (timeoutSeconds != 0 && curl_easy_setopt(curl, CURLOPT_TIMEOUT, timeoutSeconds) != CURLE_OK) {
        failed = "Failed to set URL [%s]\n";
    } else if (https &&
               (curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L) != CURLE_OK ||
                (!caFile_.empty() && curl_easy_setopt(curl, CURLOPT_CAINFO, caFile_.c_str()) != CURLE_OK))) {
        failed = "Failed to set CURLOPT_SSL_VERIFYPEER  [%s]\n";
    } else if (https &&
               (curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L) != CURLE_OK ||
                (!caFile_.empty() && curl_easy_setopt(curl, CURLOPT_CAPATH, kSystemCaFolder) != CURLE_OK))) {
        failed = "Failed to set CURLOPT_SSL_VERIFYHOST [%s]\n";
    }
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
    if (cancel_) {
        curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, Progress);
        curl_easy_setopt(curl, CURLOPT_XFERINFODATA, const_cast<std::atomic<bool>*>(cancel_));
        curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
    }
    if (failed) {
        if (*failed)
            std::fprintf(stderr, failed, g_errorBuffer);
        std::fputs("Connection initializion failed\n", stderr);
        errorText = "Connection initializion failed\n";
        curl_easy_cleanup(curl);
        return false;
    }

    const CURLcode rc = curl_easy_perform(curl);
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &httpCode);
    curl_easy_cleanup(curl);
    // A status from 400 to 599 fails the fetch even when the transfer itself succeeded. For
    // example, a 404 page returns false with httpCode 404 and an empty error buffer.
    const bool httpError = httpCode >= kHttpClientErrorFirst && httpCode <= kHttpServerErrorLast;
    if (rc == CURLE_OK && !httpError)
        return true;
    // When libcurl wrote nothing into the buffer, its generic text for rc is used, so the log line
    // names a reason.
    if (rc != CURLE_OK && g_errorBuffer[0] == '\0')
        std::snprintf(g_errorBuffer, sizeof g_errorBuffer, "%s", curl_easy_strerror(rc));
    std::fprintf(stderr, "Failed to get '%s' [%s]\n", url.c_str(), g_errorBuffer);
    errorText += "Failed to get ";
    errorText += url;
    // errorText is appended to, not replaced. A size overflow reaches this point as libcurl's
    // write error and is told apart by the sink's flag.
    if (IsCertificateFailure(rc)) {
        certificateRefused_ = true;
        LogFormat(kLogSerious, "Resource list refused: its certificate did not pass the check (%s) [%s]",
                  g_errorBuffer, url.c_str());
    } else if (sink.overflow) {
        LogFormat(kLogSerious, "Resource list refused: larger than %zu bytes [%s]",
                  ResourceListDocument::kMaxDocumentBytes, url.c_str());
    }
    return false;
}
