// The resource list as read from hostile and ordinary documents: what expires the
// downloader, what sets the switch, and which mirrors each package file gets.
#include "res/ResourceListDocument.h"
#include "res/MirrorUrl.h"
#include "res/ResourceList.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Indexes 0 to 3 of these match the plan's slots, so main.zip's mirrors land in plan[1].
const std::string kUrl[4] = {"http://dl.example/p/setup.exe", "http://dl.example/p/main.zip",
                             "http://dl.example/p/main.cab", "http://dl.example/p/patch.exe"};

// Targets with every package URL set and the other fields left at their defaults.
ResourceList::Targets Package() {
    ResourceList::Targets t;
    for (int i = 0; i < 4; ++i)
        t.packageUrls[i] = kUrl[i];
    return t;
}

// One cdn group: the attributes go on the element and each ip becomes a candidate mirror.
std::string Group(const std::string& attributes, const std::string& ips) {
    return "<cdn " + attributes + ">" + ips + "</cdn>";
}

const std::string kOpenGroup = "id=\"1\" name=\"a\" middle-dir=\"/m/\" file-name=\"main.zip\" open=\"true\"";

// The root name can be changed so a document can be read without its project root.
std::string Document(const std::string& configs, const std::string& resources,
                     const std::string& root = "project") {
    return "<?xml version=\"1.0\"?><" + root + "><configs>" + configs + "</configs><resources>" + resources +
           "</resources></" + root + ">";
}

// The task attribute is matched against the package URLs to choose which file gets the groups'
// mirrors.
std::string Resource(const std::string& task, const std::string& groups, const std::string& id = "1") {
    return "<resource id=\"" + id + "\" task=\"" + task + "\">" + groups + "</resource>";
}

struct Case {
    const char* name;
    std::string text;
    bool expired;
    // p2p is 1 or 0 for a parsed switch; mainZipMirrors is the expected size of plan[1], and
    // firstMirror is checked only when it is not empty.
    int p2p; // -1 no switch
    size_t mainZipMirrors;
    std::string firstMirror;
};

// Distinct addresses 10.0.x.y with y from 1 to 250; for example i = 250 gives 10.0.1.1.
std::string ManyIps(int n) {
    std::string s;
    for (int i = 0; i < n; ++i)
        s += "<ip>10.0." + std::to_string(i / 250) + "." + std::to_string(i % 250 + 1) + "</ip>";
    return s;
}

TEST(ResourceListDocumentTest, HostileAndOrdinaryDocuments) {
    const std::string sw = "<p2p-switch>on</p2p-switch>";
    const std::string oneMirror = Resource(kUrl[1], Group(kOpenGroup, "<ip>127.0.0.1:8080</ip>"));
    // Longer than the notice bound, so message and url must come back clipped, and an ip this long
    // yields no mirror.
    const std::string longText(100000, 'x');
    // Reading the cases: without a project root the switch is still read but no resource is; only
    // lowercase "on" turns the switch on, yet open accepts "YES"; a group without a name gives
    // nothing; "True" does not expire; of the odd ip texts only the bracketed IPv6 one survives;
    // 10000 ips are cut to kMaxMirrorsPerTask in document order; a resource with no id stops all
    // later resources; a document longer than kMaxDocumentBytes is dropped as a whole even though
    // its start is valid.
    const Case cases[] = {
        {"ordinary", Document(sw, oneMirror), false, 1, 1, "http://127.0.0.1:8080/m/main.zip"},
        {"bad XML", "<project><configs><p2p-switch>on</configs>", false, -1, 0, ""},
        {"empty text", "", false, -1, 0, ""},
        {"binary", std::string("\0\xff<project/>", 12), false, -1, 0, ""},
        {"no project root", Document(sw, oneMirror, "catalog"), false, 1, 0, ""},
        {"switch off", Document("<p2p-switch>off</p2p-switch>", oneMirror), false, 0, 1, ""},
        {"switch ON in capitals is off", Document("<p2p-switch>ON</p2p-switch>", oneMirror), false, 0, 1, ""},
        {"open in capitals",
         Document(sw,
                  Resource(kUrl[1],
                           Group("id=\"1\" name=\"a\" middle-dir=\"/m/\" file-name=\"main.zip\" open=\"YES\"",
                                 "<ip>h:81</ip>"))),
         false, 1, 1, "http://h:81/m/main.zip"},
        {"closed group",
         Document(sw,
                  Resource(kUrl[1],
                           Group("id=\"1\" name=\"a\" middle-dir=\"/m/\" file-name=\"main.zip\" open=\"no\"",
                                 "<ip>h</ip>"))),
         false, 1, 0, ""},
        {"incomplete group",
         Document(sw, Resource(kUrl[1], Group("id=\"1\" middle-dir=\"/m/\" file-name=\"main.zip\" open=\"1\"",
                                              "<ip>h</ip>"))),
         false, 1, 0, ""},
        {"expired",
         Document("<expire-info><expired>true</expired><message>old</message>"
                  "<url>https://new.example/</url></expire-info>",
                  ""),
         true, -1, 0, ""},
        {"True for expired is no expiry", Document("<expire-info><expired>True</expired></expire-info>", ""),
         false, -1, 0, ""},
        {"very long texts",
         Document("<expire-info><expired>true</expired><message>" + longText + "</message><url>" + longText +
                      "</url></expire-info>" + sw,
                  Resource(kUrl[1], Group(kOpenGroup, "<ip>" + longText + "</ip>"))),
         true, 1, 0, ""},
        {"javascript and file mirrors",
         Document(sw,
                  Resource(kUrl[1], Group(kOpenGroup, "<ip>javascript:alert(1)</ip><ip>file:///etc/passwd</"
                                                      "ip><ip>a b</ip><ip>h:0</ip><ip>h:99999</ip>"
                                                      "<ip>user@h</ip><ip>[::1]:8080</ip>"))),
         false, 1, 1, "http://[::1]:8080/m/main.zip"},
        {"10000 ip elements", Document(sw, Resource(kUrl[1], Group(kOpenGroup, ManyIps(10000)))), false, 1,
         ResourceList::kMaxMirrorsPerTask, "http://10.0.0.1/m/main.zip"},
        {"resource without id ends the walk", Document(sw, Resource(kUrl[0], "", "") + oneMirror), false, 1,
         0, ""},
        {"task of no package file",
         Document(sw, Resource("http://elsewhere/x", Group(kOpenGroup, "<ip>h</ip>"))), false, 1, 0, ""},
        {"deep nesting", std::string(100000, '<') + "a>", false, -1, 0, ""},
        {"nested elements",
         "<project>" +
             [] {
                 // 5000 nested elements and no configs, so neither expiry nor switch is found.
                 std::string s;
                 for (int i = 0; i < 5000; ++i)
                     s += "<a>";
                 return s;
             }() +
             "</project>",
         false, -1, 0, ""},
        {"byte-order mark", "\xef\xbb\xbf" + Document(sw, oneMirror), false, 1, 1, ""},
        {"name cut inside a multi-byte sequence",
         std::string("<?xmligs>\n<resorces>\xc6\xc6\xc6\xc6%\xc6\xc6ope\xc8\xcd=\xcfn>\"\xd1orces>\xc6\xc6"),
         false, -1, 0, ""},
        {"above the size bound",
         Document(sw, oneMirror) + std::string(ResourceListDocument::kMaxDocumentBytes, ' '), false, -1, 0,
         ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const ResourceListDocument d = ResourceListDocument::Parse(c.text);
        EXPECT_EQ(d.expired, c.expired);
        // Maps the optional switch to 1, 0, or -1 when absent, so it compares with the case's p2p.
        EXPECT_EQ(d.p2pSwitch ? (*d.p2pSwitch ? 1 : 0) : -1, c.p2p);
        // Both notice fields stay within kMaxNoticeBytes, whatever the input length.
        EXPECT_LE(d.expiryMessage.size(), ResourceListDocument::kMaxNoticeBytes);
        EXPECT_LE(d.expiryUrl.size(), ResourceListDocument::kMaxNoticeBytes);
        const ResourceList::Plan plan = ResourceList::PlanMirrors(d, Package());
        EXPECT_EQ(plan[1].size(), c.mainZipMirrors);
        // The first mirror is compared only when the case names one and the plan has one.
        if (!c.firstMirror.empty() && !plan[1].empty()) {
            EXPECT_EQ(plan[1][0].first, c.firstMirror);
        }
        // No case targets setup.exe, main.cab or patch.exe, so those slots must stay empty.
        EXPECT_TRUE(plan[0].empty() && plan[2].empty() && plan[3].empty());
    }
}

TEST(ResourceListDocumentTest, ExpiryNoticeIsKeptToItsBound) {
    const std::string longText(5000, 'm');
    const ResourceListDocument d = ResourceListDocument::Parse(Document(
        "<expire-info><expired>true</expired><message>" + longText + "</message></expire-info>", ""));
    EXPECT_TRUE(d.expired);
    EXPECT_EQ(d.expiryMessage, longText.substr(0, ResourceListDocument::kMaxNoticeBytes));
    EXPECT_EQ(d.expiryUrl, "");
}

TEST(ResourceListDocumentTest, MirrorsGoToUnfinishedFilesAndBothMatchingResourcesCount) {
    // Group a is used by a resource for setup.exe and by one for main.zip; group b adds a
    // host-name and two ips.
    const std::string a = Group(kOpenGroup, "<ip>a</ip>");
    const std::string b =
        Group("id=\"2\" name=\"b\" middle-dir=\"/n/\" file-name=\"f\" open=\"1\" host-name=\"cdn.example\"",
              "<ip>b</ip><ip>c</ip>");
    const std::string doc = Document("<p2p-switch>on</p2p-switch>",
                                     Resource(kUrl[0], a) + Resource(kUrl[1], a) + Resource(kUrl[1], b));
    ResourceList::Targets t = Package();
    ResourceList::Plan plan = ResourceList::PlanMirrors(ResourceListDocument::Parse(doc), t);
    EXPECT_EQ(plan[0].size(), 1u);
    // Both resources for main.zip count: one mirror from a plus two from b gives 3.
    ASSERT_EQ(plan[1].size(), 3u);
    // A group without host-name pairs its mirror with the text "null".
    EXPECT_EQ(plan[1][0].second, "null");
    EXPECT_EQ(plan[1][1], ResourceList::Mirror("http://b/n/f", "cdn.example"));

    // The first matched resource belongs to a finished file: passed over, unless that
    // file is being repaired.
    t.finished[0] = true;
    // The index under repair is another file, so finished setup.exe still gets no mirrors.
    t.checkFileIndex = 2;
    plan = ResourceList::PlanMirrors(ResourceListDocument::Parse(doc), t);
    EXPECT_TRUE(plan[0].empty());
    EXPECT_EQ(plan[1].size(), 3u);
    // Repairing file 0 brings back the mirror of its resource even though it is marked finished.
    t.checkFileIndex = 0;
    plan = ResourceList::PlanMirrors(ResourceListDocument::Parse(doc), t);
    EXPECT_EQ(plan[0].size(), 1u);
}

TEST(ResourceListDocumentTest, MirrorUrlsMustBeHttpOrFtpThatParse) {
    // The scheme is matched case-insensitively, but only http and ftp pass; an empty or
    // out-of-range port, user info, spaces, an empty host, control bytes, a bad bracketed address
    // or non-ASCII bytes all reject a URL.
    const std::pair<const char*, bool> cases[] = {
        {"http://127.0.0.1:8080/a/b", true},
        {"ftp://mirror.example/x", true},
        {"HTTP://h/x", true},
        {"http://[::1]/x", true},
        {"https://h/x", false},
        {"javascript:alert(1)", false},
        {"file:///etc/passwd", false},
        {"http://h:/x", false},
        {"http://h:70000/x", false},
        {"http://u:p@h/x", false},
        {"http://h/a b", false},
        {"http:///x", false},
        {"http://h\x01/x", false},
        {"http://[zz]/x", false},
        {"http://h/\xe4\xb8\xad", false},
    };
    for (const auto& [url, usable] : cases)
        EXPECT_EQ(MirrorUrl::IsUsable(url), usable) << url;
}

TEST(ResourceListDocumentTest, OnlyWebAddressesAreOfferedAsExpiryPages) {
    // http and https in any case count; file URLs, bare paths and javascript do not.
    EXPECT_TRUE(ResourceList::IsWebAddress("https://new.example/get"));
    EXPECT_TRUE(ResourceList::IsWebAddress("HTTP://new.example/"));
    EXPECT_FALSE(ResourceList::IsWebAddress("file:///bin/sh"));
    EXPECT_FALSE(ResourceList::IsWebAddress("/usr/bin/xterm"));
    EXPECT_FALSE(ResourceList::IsWebAddress("javascript:alert(1)"));
}

} // namespace

namespace {

TEST(ResourceListDocumentTest, ExpiryMessageIsShownInGbkWhateverTheDocumentsEncoding) {
    const std::string body = "<project><configs><expire-info><expired>true</expired><message>";
    // "请下载" in UTF-8, declared or by default, and in GBK when the document says so.
    const std::string utf8 = "\xe8\xaf\xb7\xe4\xb8\x8b\xe8\xbd\xbd", gbk = "\xc7\xeb\xcf\xc2\xd4\xd8";
    const std::string tail = "</message></expire-info></configs></project>";
    // With no encoding declared the text is read as UTF-8 and the message comes back in GBK.
    EXPECT_EQ(ResourceListDocument::Parse(body + utf8 + tail).expiryMessage, gbk);
    EXPECT_EQ(ResourceListDocument::Parse("<?xml version=\"1.0\" encoding=\"UTF-8\"?>" + body + utf8 + tail)
                  .expiryMessage,
              gbk);
    EXPECT_EQ(ResourceListDocument::Parse("<?xml version=\"1.0\" encoding=\"GBK\"?>" + body + gbk + tail)
                  .expiryMessage,
              gbk);
    // Cut at the bound, never inside a character.
    std::string many;
    // 3000 three-byte UTF-8 characters, each of which becomes two GBK bytes, far over the notice
    // bound.
    for (int i = 0; i < 3000; ++i)
        many += "\xe8\xaf\xb7";
    const std::string cut = ResourceListDocument::Parse(body + many + tail).expiryMessage;
    // Whole characters give an even length, so a result one byte short of the bound means the
    // bound fell inside a character and that character was dropped.
    EXPECT_EQ(cut.size(), ResourceListDocument::kMaxNoticeBytes - 1);
    // The kept text starts with the first character's GBK bytes, so the cut was made at the end.
    EXPECT_EQ(cut.substr(0, 2), "\xc7\xeb");
}

} // namespace
