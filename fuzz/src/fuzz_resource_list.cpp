// Feeds arbitrary documents to the resource-list reader. Whatever it reads must keep its
// bounds, and every mirror it would hand a task must be a usable HTTP or FTP URL.
#include "res/MirrorUrl.h"
#include "res/ResourceList.h"
#include "res/ResourceListDocument.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace {

// Prints which property broke and aborts, so the fuzzer records the input as a crash.
[[noreturn]] void Fail(const char* what) {
    std::fprintf(stderr, "fuzz_resource_list: %s\n", what);
    std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const ResourceListDocument doc = ResourceListDocument::Parse(text);
    if (doc.expiryMessage.size() > ResourceListDocument::kMaxNoticeBytes ||
        doc.expiryUrl.size() > ResourceListDocument::kMaxNoticeBytes)
        Fail("notice above its bound");
    // A document that did not parse must come back with its default values: not expired, no switch
    // and no resources.
    if (!doc.parsed && (doc.expired || doc.p2pSwitch || !doc.resources.empty()))
        Fail("values from a document that did not parse");
    size_t mirrors = 0;
    for (const ResourceEntry& r : doc.resources) {
        if (r.id.empty())
            Fail("resource without id kept");
        for (const ResourceMirrorGroup& g : r.groups)
            mirrors += g.ips.size();
    }
    // The count runs over all resources and groups, because the reader's bound applies to the
    // whole document, not to each group.
    if (mirrors > ResourceListDocument::kMaxMirrors)
        Fail("mirrors above their bound");

    ResourceList::Targets targets;
    // The first four resources' own task URLs become the package URLs, so the planner finds
    // matches and builds mirror URLs from the fuzzed ip, middle-dir and file-name texts.
    for (size_t i = 0; i < doc.resources.size() && i < 4; ++i)
        targets.packageUrls[i] = doc.resources[i].task;
    const ResourceList::Plan plan = ResourceList::PlanMirrors(doc, targets);
    for (const auto& file : plan) {
        if (file.size() > ResourceList::kMaxMirrorsPerTask)
            Fail("more mirrors for a task than its bound");
        for (const ResourceList::Mirror& m : file)
            if (!MirrorUrl::IsUsable(m.first))
                Fail("unusable mirror planned");
    }
    return 0;
}
