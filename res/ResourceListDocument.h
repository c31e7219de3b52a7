#pragma once
// The resource list as read from its XML text: the expiry notice, the peer-to-peer
// switch and the mirror groups of each package file. Reading is a pure function of the
// text, so that hostile documents can be tried without a network.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

struct ResourceMirrorGroup {
    std::string id;
    std::string name;
    std::string middleDir;
    std::string fileName;
    std::string hostName = "null"; // the Host header for these mirrors; "null" when none
    bool open = false;
    std::vector<std::string> ips; // address and optional port, one per mirror
};

struct ResourceEntry {
    std::string id;
    std::string task; // the package URL the mirrors belong to
    std::vector<ResourceMirrorGroup> groups;
};

class ResourceListDocument {
public:
    // Larger documents are refused whole, as if the list could not be fetched.
    static constexpr size_t kMaxDocumentBytes = 4u << 20;
    // The expiry message and URL keep at most this many bytes.
    static constexpr size_t kMaxNoticeBytes = 4095;
    // Mirror addresses read from one document, over all groups; later ip elements are
    // passed over.
    static constexpr size_t kMaxMirrors = 1024;

    static ResourceListDocument Parse(std::string_view text);

    // The text was well-formed XML within the size bound.
    bool parsed = false;
    std::string rootName;
    // configs/expire-info/expired read exactly "true".
    bool expired = false;
    std::string expiryMessage;
    std::string expiryUrl;
    // configs/p2p-switch; none when the element is missing.
    std::optional<bool> p2pSwitch;
    // resources/resource in order, up to the first one without an id.
    std::vector<ResourceEntry> resources;
    // ip elements passed over because of kMaxMirrors.
    size_t mirrorsDropped = 0;
};
