#include "res/ResourceListDocument.h"

#include "platform/AsciiText.h"
#include "platform/TextEncoding.h"

#include <tinyxml.h>

namespace {

const char* TextOf(const TiXmlElement* e) {
    const char* t = e ? e->GetText() : nullptr;
    return t ? t : "";
}

std::string Attribute(const TiXmlElement* e, const char* name) {
    const char* v = e->Attribute(name);
    return v ? v : "";
}

// At most limit bytes, never ending inside a two-byte GBK character.
std::string Bounded(const std::string& text, size_t limit) {
    size_t end = 0;
    while (end < text.size()) {
        const size_t width = static_cast<unsigned char>(text[end]) >= 0x81 && end + 1 < text.size() ? 2 : 1;
        if (end + width > limit)
            break;
        end += width;
    }
    return text.substr(0, end);
}

bool ReadsTrue(const std::string& v) {
    return platform::EqualsNoCase(v, "true") || platform::EqualsNoCase(v, "yes") || v == "1";
}

// The XML reader descends recursively: a document nested deeper than any list needs is
// refused before it is read. Counting tags roughly is enough for a bound.
constexpr int kMaxNesting = 64;
constexpr size_t kReadPadding = 8;

bool NestingWithinBound(std::string_view text) {
    int depth = 0;
    for (size_t i = 0; i + 1 < text.size(); ++i) {
        if (text[i] != '<')
            continue;
        const char next = text[i + 1];
        if (next == '/') {
            --depth;
        } else if (next != '?' && next != '!') {
            const size_t close = text.find('>', i);
            if (close == std::string_view::npos)
                break;
            if (text[close - 1] != '/' && ++depth > kMaxNesting)
                return false;
            i = close;
        }
    }
    return true;
}

const TiXmlElement* Child(const TiXmlElement* e, const char* name) {
    return e ? e->FirstChildElement(name) : nullptr;
}

} // namespace

ResourceListDocument ResourceListDocument::Parse(std::string_view text) {
    ResourceListDocument d;
    if (text.size() > kMaxDocumentBytes || !NestingWithinBound(text))
        return d;
    TiXmlDocument doc;
    // TinyXML reads up to the first zero byte; a document carrying one is malformed.
    if (text.find('\0') != std::string_view::npos)
        return d;
    // Read byte by byte: the reader's UTF-8 mode steps over whole sequences and can step
    // past the end of a document cut inside one. Texts are converted here instead. The
    // zero bytes behind the text keep any remaining look-ahead inside the buffer.
    if (text.substr(0, 3) == "\xef\xbb\xbf")
        text.remove_prefix(3); // a UTF-8 byte-order mark, which the byte-wise reader does not skip
    std::string copy(text);
    copy.append(kReadPadding, '\0');
    doc.Parse(copy.c_str(), nullptr, TIXML_ENCODING_LEGACY);
    if (doc.Error())
        return d;
    const TiXmlElement* root = doc.FirstChildElement();
    if (!root)
        return d;
    d.parsed = true;
    // Texts shown to the user are GBK here. A document declared in a Chinese legacy
    // encoding is taken byte for byte; any other is XML's default, UTF-8.
    bool legacy = false;
    for (const TiXmlNode* n = doc.FirstChild(); n; n = n->NextSibling())
        if (const TiXmlDeclaration* decl = n->ToDeclaration()) {
            const std::string encoding = decl->Encoding() ? decl->Encoding() : "";
            legacy = platform::StartsWithNoCase(encoding, "gb") || platform::EqualsNoCase(encoding, "cp936");
        }
    auto shown = [legacy](const char* text) {
        return legacy ? std::string(text) : platform::Utf8ToGbk(text);
    };
    d.rootName = root->Value() ? root->Value() : "";

    const TiXmlElement* configs = Child(root, "configs");
    const TiXmlElement* expireInfo = Child(configs, "expire-info");
    if (const TiXmlElement* expired = Child(expireInfo, "expired");
        expired && std::string(TextOf(expired)) == "true") {
        d.expired = true;
        d.expiryMessage = Bounded(shown(TextOf(Child(expireInfo, "message"))), kMaxNoticeBytes);
        d.expiryUrl = Bounded(TextOf(Child(expireInfo, "url")), kMaxNoticeBytes);
    }
    if (const TiXmlElement* sw = Child(configs, "p2p-switch"))
        d.p2pSwitch = std::string(TextOf(sw)) == "on";

    size_t mirrors = 0;
    const TiXmlElement* resources = Child(root, "resources");
    for (const TiXmlElement* r = Child(resources, "resource"); r; r = r->NextSiblingElement()) {
        if (std::string(r->Value()) != "resource")
            break;
        ResourceEntry entry;
        entry.id = Attribute(r, "id");
        if (entry.id.empty())
            break;
        entry.task = Attribute(r, "task");
        for (const TiXmlElement* c = r->FirstChildElement("cdn"); c; c = c->NextSiblingElement()) {
            if (std::string(c->Value()) != "cdn")
                break;
            ResourceMirrorGroup g;
            g.id = Attribute(c, "id");
            g.name = Attribute(c, "name");
            g.middleDir = Attribute(c, "middle-dir");
            g.fileName = Attribute(c, "file-name");
            if (const char* host = c->Attribute("host-name"))
                g.hostName = host;
            g.open = ReadsTrue(Attribute(c, "open"));
            for (const TiXmlElement* ip = c->FirstChildElement("ip"); ip; ip = ip->NextSiblingElement()) {
                if (std::string(ip->Value()) != "ip")
                    break;
                if (mirrors >= kMaxMirrors) {
                    ++d.mirrorsDropped;
                    continue;
                }
                ++mirrors;
                g.ips.emplace_back(TextOf(ip));
            }
            entry.groups.push_back(std::move(g));
        }
        d.resources.push_back(std::move(entry));
    }
    return d;
}
