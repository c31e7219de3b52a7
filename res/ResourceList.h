#pragma once
// The controller's use of the resource list: the expiry notice at start-up, and the
// mirror refresh that sets the peer-to-peer switch and hands each unfinished package
// file its mirror servers.
#include "engine/api/BrisklaneEngine.h"
#include "res/ResourceListDocument.h"

#include <array>
#include <atomic>
#include <functional>
#include <string>
#include <utility>
#include <vector>

class ResourceList {
public:
    static constexpr int kFiles = 4;
    // The expiry check holds the start for at most this long.
    static constexpr long kExpiryTimeoutSeconds = 2;
    // Mirrors one task gets from one document; the rest are passed over. The engine
    // opens no more source connections than this per task anyway.
    static constexpr size_t kMaxMirrorsPerTask = 64;

    // Results of RefreshMirrors.
    static constexpr int kMirrorsAdded = 0;
    static constexpr int kFetchFailed = -1;
    static constexpr int kNoMirrors = -2;
    static constexpr int kException = -3;

    // What the refresh needs to know of the package, read when it starts.
    struct Targets {
        std::array<std::string, kFiles> packageUrls;
        std::array<EngineTask, kFiles> tasks{};
        std::array<bool, kFiles> finished{};
        int checkFileIndex = 0;
    };
    using Mirror = std::pair<std::string, std::string>; // URL, Host header value
    using Plan = std::array<std::vector<Mirror>, kFiles>;

    // caFile: an extra certificate authority for HTTPS lists; empty for none. cancel,
    // when given, cuts a refresh's fetch short once set.
    ResourceList(std::string url, std::string caFile, const std::atomic<bool>* cancel = nullptr);

    // True when the list says this downloader has expired; message and url then hold
    // its notice. The url is kept only when it is an http:// or https:// address.
    bool CheckExpiry(std::string& message, std::string& url);
    // Fetches the list without time limit, applies its switch through setSwitch and
    // hands the mirrors to the engine tasks. kMirrorsAdded, kFetchFailed, kNoMirrors
    // or kException.
    int RefreshMirrors(const Targets& targets, const std::function<void(int on)>& setSwitch);

    // Which mirrors each file gets from a document: from resources naming one of the
    // package URLs, for files not finished (or being repaired), from complete open
    // groups, as usable HTTP or FTP URLs, at most kMaxMirrorsPerTask each.
    static Plan PlanMirrors(const ResourceListDocument& doc, const Targets& targets);
    // Whether a URL may be handed to the desktop to open.
    static bool IsWebAddress(const std::string& url);

private:
    std::string url_;
    std::string caFile_;
    const std::atomic<bool>* cancel_;
};
