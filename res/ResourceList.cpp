/*
 * Drives the resource list for the controller. CheckExpiry and RefreshMirrors each fetch the list
 * from url_ with ResourceFetch and read it with ResourceListDocument::Parse. PlanMirrors turns a
 * parsed document into one mirror list per package file. RefreshMirrors then applies the
 * document's peer-to-peer switch through the caller's callback and the engine, and replaces the
 * task mirrors with the planned ones. Expiry checks use a short timeout and no cancel flag, while
 * refreshes have no time limit but honour cancel_.
 */
#include "res/ResourceList.h"

#include "platform/AsciiText.h"
#include "res/MirrorUrl.h"
#include "res/ResourceFetch.h"

namespace {
// "启用P2P功能", "禁用P2P功能" (GBK)
constexpr char kP2POn[] = "\xc6\xf4\xd3\xc3P2P\xb9\xa6\xc4\xdc";
constexpr char kP2POff[] = "\xbd\xfb\xd3\xc3P2P\xb9\xa6\xc4\xdc";
} // namespace

ResourceList::ResourceList(std::string url, std::string caFile, const std::atomic<bool>* cancel)
    : url_(std::move(url)), caFile_(std::move(caFile)), cancel_(cancel) {}

bool ResourceList::IsWebAddress(const std::string& url) {
    return platform::StartsWithNoCase(url, "http://") || platform::StartsWithNoCase(url, "https://");
}

// A failed fetch and a list that is not expired both return false, so an unreachable list never
// blocks the start.
bool ResourceList::CheckExpiry(std::string& message, std::string& url) {
    std::string body, error;
    long code = 0;
    ResourceFetch fetch(caFile_);
    if (!fetch.FetchText(url_, body, error, code, kExpiryTimeoutSeconds))
        return false;
    const ResourceListDocument doc = ResourceListDocument::Parse(body);
    if (!doc.expired)
        return false;
    message = doc.expiryMessage;
    url = doc.expiryUrl;
    // An expiry page that is not a web address is dropped, but the expiry itself still stands and
    // true is returned.
    if (!url.empty() && !IsWebAddress(url)) {
        LogFormat(kLogSerious, "Resource list: expiry page is not a web address, not offered [%s]",
                  url.c_str());
        url.clear();
    }
    return true;
}

ResourceList::Plan ResourceList::PlanMirrors(const ResourceListDocument& doc, const Targets& targets) {
    Plan plan;
    if (doc.rootName != "project")
        return plan;
    // n counts only the resources that matched a package URL, and that count is what gets compared
    // with checkFileIndex and looked up in finished.
    int n = 0;
    for (const ResourceEntry& r : doc.resources) {
        int file = -1;
        // When several package URLs are equal, the lowest index wins.
        for (int i = 0; i < kFiles && file < 0; ++i)
            if (r.task == targets.packageUrls[i])
                file = i;
        if (file < 0)
            continue;
        if (n != targets.checkFileIndex && n >= 0 && n < kFiles && targets.finished[n]) {
            ++n;
            continue;
        }
        for (const ResourceMirrorGroup& g : r.groups) {
            if (g.id.empty() || g.name.empty() || g.middleDir.empty() || g.fileName.empty() || !g.open)
                continue;
            for (const std::string& ip : g.ips) {
                const std::string mirror = "http://" + ip + g.middleDir + g.fileName;
                if (!MirrorUrl::IsUsable(mirror)) {
                    LogFormat(kLogController, "Resource list: mirror skipped, not a usable URL [%.200s]",
                              mirror.c_str());
                    continue;
                }
                // The cap ends only this group's loop; each later group then breaks at its first
                // usable address.
                if (plan[file].size() >= kMaxMirrorsPerTask)
                    break;
                plan[file].emplace_back(mirror, g.hostName);
            }
        }
        ++n;
    }
    return plan;
}

int ResourceList::RefreshMirrors(const Targets& targets, const std::function<void(int on)>& setSwitch) {
    try {
        std::string body, error;
        long code = 0;
        ResourceFetch fetch(caFile_, cancel_);
        if (!fetch.FetchText(url_, body, error, code, 0)) {
            LogLine(kLogSerious, "Seek res FAILED with XML content failed");
            return kFetchFailed;
        }
        const ResourceListDocument doc = ResourceListDocument::Parse(body);
        // With no p2p-switch element the document is treated as having no mirrors, and neither the
        // switch nor any task is touched.
        if (!doc.parsed || doc.rootName != "project" || !doc.p2pSwitch)
            return kNoMirrors;
        const int on = *doc.p2pSwitch ? 1 : 0;
        if (setSwitch)
            setSwitch(on);
        EngineSetP2PEnabled(on);
        LogLine(kLogController, on ? kP2POn : kP2POff);
        if (doc.mirrorsDropped > 0)
            LogFormat(kLogController,
                      "Resource list: %zu mirror addresses above the bound of %zu passed over",
                      doc.mirrorsDropped, ResourceListDocument::kMaxMirrors);

        // Each task's old mirrors go before its first new one, so that repeated
        // refreshes replace the lists instead of piling them up.
        const Plan plan = PlanMirrors(doc, targets);
        bool added = false;
        for (int i = 0; i < kFiles; ++i) {
            if (plan[i].empty())
                continue;
            // Only tasks that received new mirrors are cleared; a task with an empty plan keeps
            // the mirrors it had.
            EngineClearTaskMirrors(targets.tasks[i]);
            for (const Mirror& m : plan[i])
                EngineAddTaskMirror(targets.tasks[i], m.first.c_str(), m.second.c_str());
            added = true;
        }
        return added ? kMirrorsAdded : kNoMirrors;
    } catch (...) {
        return kException;
    }
}
