#pragma once
// GET of a text over HTTP or HTTPS. Certificates are checked against the system's
// authorities and, when given, one extra authority file of the deployment; a redirect
// never leaves HTTPS once a transfer started there.
#include <atomic>
#include <string>

class ResourceFetch {
public:
    // caFile: an extra certificate authority (PEM) to trust; empty for none.
    // cancel, when given, ends a transfer under way soon after it is set.
    explicit ResourceFetch(std::string caFile = "", const std::atomic<bool>* cancel = nullptr);

    // Downloads url into body; true on success. On failure errorText gets the reason.
    // timeoutSeconds 0 means no time limit. A body above the resource list's size
    // bound fails the fetch.
    bool FetchText(const std::string& url, std::string& body, std::string& errorText, long& httpCode,
                   long timeoutSeconds);
    // The last failure was the certificate check (untrusted, expired, wrong name).
    bool CertificateRefused() const { return certificateRefused_; }

private:
    std::string caFile_;
    const std::atomic<bool>* cancel_;
    bool certificateRefused_ = false;
};
