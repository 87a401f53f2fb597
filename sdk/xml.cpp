// XML reading and writing over Mini-XML. Its error reports are silenced: the library
// prints nothing, and a document it cannot read is reported through the status instead.
#include "sdk/xml.h"

#include <mxml.h>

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

std::optional<ListPage> parseListing(std::string_view xml) {
    Tree tree(xml);
    mxml_node_t *root = tree.root("ListBucketResult");
    if (!root) return std::nullopt;
    bool encoded = childText(root, "EncodingType") == "url";
    auto decode = [encoded](std::string raw) -> std::optional<std::string> {
        if (!encoded) return raw;
        return wire::percentDecode(raw);
    };
    ListPage page;
    std::string truncated = childText(root, "IsTruncated");
    if (truncated == "true") {
        page.truncated = true;
    } else if (!truncated.empty() && truncated != "false") {
        return std::nullopt;
    }
    auto next = decode(childText(root, "NextMarker"));
    if (!next) return std::nullopt;
    page.nextMarker = std::move(*next);
    for (mxml_node_t *n = mxmlGetFirstChild(root); n; n = mxmlGetNextSibling(n)) {
        if (mxmlGetType(n) != MXML_ELEMENT) continue;
        std::string_view el = mxmlGetElement(n);
        if (el == "Contents") {
            ListedObject o;
            mxml_node_t *keyNode = child(n, "Key");
            if (!keyNode) return std::nullopt;
            auto key = decode(text(keyNode));
            if (!key) return std::nullopt;
            o.key = std::move(*key);
            o.lastModified = childText(n, "LastModified");
            o.etag = childText(n, "ETag");
            o.size = childText(n, "Size");
            if (!isDecimal(o.size)) return std::nullopt;
            if (mxml_node_t *owner = child(n, "Owner")) {
                o.ownerId = childText(owner, "ID");
                o.ownerName = childText(owner, "DisplayName");
            }
            page.objects.push_back(std::move(o));
        } else if (el == "CommonPrefixes") {
            auto prefix = decode(childText(n, "Prefix"));
            if (!prefix) return std::nullopt;
            page.commonPrefixes.push_back(std::move(*prefix));
        }
    }
    return page;
}

std::optional<std::string> parseAcl(std::string_view xml) {
    Tree tree(xml);
    mxml_node_t *root = tree.root("AccessControlPolicy");
    if (!root) return std::nullopt;
    return childText(child(root, "AccessControlList"), "Grant");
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
