// XML reading and writing: error bodies, copy and multi-delete answers over Mini-XML,
// whose error reports are silenced since the library prints nothing; listing pages and
// ACLs, the large and the frequent answers, through the single-pass reader of
// xml_scan.h.
#include "sdk/xml.h"

#include <mxml.h>

#include "sdk/xml_scan.h"
#include "wire/chars.h"
#include "wire/text.h"

namespace vrel::sdk {
namespace {

void quiet(const char *) {}

// Owns a parsed tree.
class Tree {
public:
    explicit Tree(std::string_view xml) {
        // The error callback is per thread in Mini-XML, so it is set before every parse.
        mxmlSetErrorCallback(quiet);
        std::string text(xml);
        if (text.find('\0') != std::string::npos) return;
        node_ = mxmlLoadString(nullptr, text.c_str(), MXML_OPAQUE_CALLBACK);
        // Mini-XML closes what is still open at the end of the text, so a document cut
        // short would pass for a whole one; a complete document ends with its root's
        // closing tag.
        size_t end = text.find_last_not_of(" \t\r\n");
        size_t open = end == std::string::npos ? std::string::npos : text.rfind('<', end);
        if (open != std::string::npos) lastTag_ = text.substr(open, end + 1 - open);
    }
    ~Tree() {
        if (node_) mxmlDelete(node_);
    }
    Tree(const Tree &) = delete;
    Tree &operator=(const Tree &) = delete;

    // The document's root element when it has this name. Mini-XML makes the <?xml ...?>
    // declaration the parent of the rest of the document, so the search steps into it.
    mxml_node_t *root(const char *name) const {
        mxml_node_t *n = node_;
        while (n) {
            if (mxmlGetType(n) == MXML_ELEMENT) {
                const char *el = mxmlGetElement(n);
                if (el && el[0] == '?') {
                    n = mxmlGetFirstChild(n);
                    continue;
                }
                if (el && el[0] != '!') return std::string_view(el) == name && complete(name) ? n : nullptr;
            }
            n = mxmlGetNextSibling(n);
        }
        return nullptr;
    }

private:
    bool complete(std::string_view name) const {
        std::string_view tag = lastTag_;
        if (tag == "</" + std::string(name) + ">") return true;
        // A root with nothing in it: <Name/> or <Name attr="..."/>.
        if (tag.size() < name.size() + 3 || tag.substr(1, name.size()) != name) return false;
        char after = tag[name.size() + 1];
        return (after == '/' || after == ' ') && tag.substr(tag.size() - 2) == "/>";
    }

    mxml_node_t *node_ = nullptr;
    std::string lastTag_;
};

// The direct child element of this name, or nullptr.
mxml_node_t *child(mxml_node_t *parent, std::string_view name) {
    for (mxml_node_t *n = mxmlGetFirstChild(parent); n; n = mxmlGetNextSibling(n)) {
        if (mxmlGetType(n) != MXML_ELEMENT) continue;
        const char *el = mxmlGetElement(n);
        if (el && name == el) return n;
    }
    return nullptr;
}

// The element's text: its opaque children joined (Mini-XML may split text at entities).
std::string text(mxml_node_t *element) {
    std::string out;
    if (!element) return out;
    for (mxml_node_t *n = mxmlGetFirstChild(element); n; n = mxmlGetNextSibling(n)) {
        if (mxmlGetType(n) != MXML_OPAQUE) continue;
        if (const char *s = mxmlGetOpaque(n)) out += s;
    }
    return out;
}

std::string childText(mxml_node_t *parent, std::string_view name) {
    return text(child(parent, name));
}

bool isDecimal(std::string_view s) {
    if (s.empty() || s.size() > 20) return false;
    for (char c : s)
        if (c < '0' || c > '9') return false;
    return true;
}

}  // namespace

std::optional<ErrorBody> parseError(std::string_view xml) {
    Tree tree(xml);
    mxml_node_t *root = tree.root("Error");
    if (!root) return std::nullopt;
    ErrorBody e;
    e.code = childText(root, "Code");
    e.message = childText(root, "Message");
    e.requestId = childText(root, "RequestId");
    return e;
}

namespace {

// Gathers a listing page from the scanner's events; keys stay raw until the whole page
// is read, since the encoding type may come anywhere among the root's children.
class ListingReader : public XmlEvents {
public:
    bool open(std::string_view name, int depth) override {
        if (depth == 1) return name == "ListBucketResult";
        if (depth <= 4) path_[depth] = name;
        if (depth == 2 && name == "Contents") {
            page.objects.emplace_back();
            haveKey_ = false;
        }
        if (depth == 2 && name == "CommonPrefixes") page.commonPrefixes.emplace_back();
        return true;
    }
    bool close(std::string_view name, int depth, std::string &text) override {
        if (depth == 2) {
            if (name == "IsTruncated") {
                if (text == "true") page.truncated = true;
                else if (!text.empty() && text != "false") return false;
            } else if (name == "NextMarker") {
                page.nextMarker = std::move(text);
            } else if (name == "EncodingType") {
                encoded = text == "url";
            } else if (name == "Contents") {
                if (!haveKey_ || !isDecimal(page.objects.back().size)) return false;
            }
        } else if (depth == 3 && path_[2] == "Contents") {
            ListedObject &o = page.objects.back();
            if (name == "Key") {
                o.key = std::move(text);
                haveKey_ = true;
            } else if (name == "LastModified") {
                o.lastModified = std::move(text);
            } else if (name == "ETag") {
                o.etag = std::move(text);
            } else if (name == "Size") {
                o.size = std::move(text);
            }
        } else if (depth == 3 && path_[2] == "CommonPrefixes" && name == "Prefix") {
            page.commonPrefixes.back() = std::move(text);
        } else if (depth == 4 && path_[2] == "Contents" && path_[3] == "Owner") {
            if (name == "ID") page.objects.back().ownerId = std::move(text);
            else if (name == "DisplayName") page.objects.back().ownerName = std::move(text);
        }
        return true;
    }

    ListPage page;
    bool encoded = false;

private:
    std::string_view path_[5];
    bool haveKey_ = false;
};

}  // namespace

std::optional<ListPage> parseListing(std::string_view xml) {
    ListingReader reader;
    // An entry takes about 300 bytes of XML.
    reader.page.objects.reserve(xml.size() / 256 + 1);
    if (!scanXml(xml, reader)) return std::nullopt;
    ListPage &page = reader.page;
    if (reader.encoded) {
        auto decode = [](std::string &text) {
            if (text.find('%') == std::string::npos) return true;
            auto plain = wire::percentDecode(text);
            if (!plain) return false;
            text = std::move(*plain);
            return true;
        };
        if (!decode(page.nextMarker)) return std::nullopt;
        for (ListedObject &o : page.objects)
            if (!decode(o.key)) return std::nullopt;
        for (std::string &p : page.commonPrefixes)
            if (!decode(p)) return std::nullopt;
    }
    return std::move(page);
}

namespace {

// The Grant of an ACL answer. Existence tests ask for the ACL of every object they test,
// so this answer is read by the single-pass reader too.
class AclReader : public XmlEvents {
public:
    bool open(std::string_view name, int depth) override {
        if (depth == 1) return name == "AccessControlPolicy";
        if (depth == 2) inList_ = name == "AccessControlList";
        return true;
    }
    bool close(std::string_view name, int depth, std::string &text) override {
        if (depth == 3 && inList_ && name == "Grant") grant = std::move(text);
        return true;
    }
    std::string grant;

private:
    bool inList_ = false;
};

}  // namespace

std::optional<std::string> parseAcl(std::string_view xml) {
    AclReader reader;
    if (!scanXml(xml, reader)) return std::nullopt;
    return std::move(reader.grant);
}

bool isDocument(std::string_view xml, const char *root) {
    Tree tree(xml);
    return tree.root(root) != nullptr;
}

std::optional<std::string> deleteBody(const std::vector<std::string> &keys) {
    std::string body = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Delete><Quiet>true</Quiet>";
    for (const std::string &key : keys) {
        auto escaped = wire::xmlEscape(key);
        if (!escaped) return std::nullopt;
        body += "<Object><Key>";
        body += *escaped;
        body += "</Key></Object>";
    }
    body += "</Delete>";
    return body;
}

}  // namespace vrel::sdk
