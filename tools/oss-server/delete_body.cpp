// Reading the multi-delete body with mxml, under a root of our own so nothing leaks.
#include "delete_body.h"

#include <mxml.h>

#include <cstring>

#include "wire/chars.h"

namespace vrel::server {
namespace {

constexpr size_t kMaxDeleteKeys = 1000;

void silentXmlError(const char *) {}

std::string textOf(mxml_node_t *node) {
    std::string out;
    for (mxml_node_t *c = mxmlGetFirstChild(node); c; c = mxmlGetNextSibling(c)) {
        if (mxmlGetType(c) == MXML_OPAQUE) {
            if (const char *t = mxmlGetOpaque(c)) out += t;
        } else if (mxmlGetType(c) == MXML_ELEMENT) {
            return {};
        }
    }
    return out;
}

bool onlyWhitespace(mxml_node_t *node) {
    if (mxmlGetType(node) != MXML_OPAQUE) return false;
    const char *t = mxmlGetOpaque(node);
    return !t || std::strspn(t, " \t\r\n") == std::strlen(t);
}

}  // namespace

std::optional<DeleteAsk> parseDeleteBody(const std::string &body) {
    if (body.empty() || body.find('\0') != std::string::npos) return std::nullopt;
    // The loader drops text after the last tag at the end of input; such text is no XML.
    size_t last = body.find_last_not_of(" \t\r\n");
    if (last == std::string::npos || body[last] != '>') return std::nullopt;
    mxmlSetErrorCallback(silentXmlError);
    // Parsed under a node of our own: whatever the text holds (several top-level nodes,
    // a parse error halfway) then hangs below it and is freed with it.
    mxml_node_t *tree = mxmlNewElement(MXML_NO_PARENT, "document");
    struct Free {
        mxml_node_t *t;
        ~Free() { mxmlDelete(t); }
    } guard{tree};
    if (!mxmlLoadString(tree, body.c_str(), MXML_OPAQUE_CALLBACK)) return std::nullopt;
    mxml_node_t *root = nullptr;
    for (mxml_node_t *c = mxmlGetFirstChild(tree); c; c = mxmlGetNextSibling(c)) {
        if (mxmlGetType(c) != MXML_ELEMENT) {
            if (onlyWhitespace(c)) continue;
            return std::nullopt;
        }
        const char *name = mxmlGetElement(c);
        if (name && name[0] == '?') continue;   // the XML declaration
        if (root || !name || std::strcmp(name, "Delete") != 0) return std::nullopt;
        root = c;
    }
    if (!root) return std::nullopt;
    DeleteAsk ask;
    bool sawQuiet = false;
    for (mxml_node_t *c = mxmlGetFirstChild(root); c; c = mxmlGetNextSibling(c)) {
        if (mxmlGetType(c) != MXML_ELEMENT) {
            if (onlyWhitespace(c)) continue;
            return std::nullopt;
        }
        std::string_view name = mxmlGetElement(c);
        if (name == "Quiet") {
            std::string v = wire::asciiLowered(textOf(c));
            if (sawQuiet || (v != "true" && v != "false")) return std::nullopt;
            ask.quiet = v == "true";
            sawQuiet = true;
        } else if (name == "Object") {
            mxml_node_t *key = nullptr;
            for (mxml_node_t *k = mxmlGetFirstChild(c); k; k = mxmlGetNextSibling(k)) {
                if (mxmlGetType(k) != MXML_ELEMENT) {
                    if (onlyWhitespace(k)) continue;
                    return std::nullopt;
                }
                if (key || std::strcmp(mxmlGetElement(k), "Key") != 0) return std::nullopt;
                key = k;
            }
            if (!key) return std::nullopt;
            for (mxml_node_t *t = mxmlGetFirstChild(key); t; t = mxmlGetNextSibling(t))
                if (mxmlGetType(t) != MXML_OPAQUE) return std::nullopt;
            ask.keys.push_back(textOf(key));
            if (ask.keys.size() > kMaxDeleteKeys) return std::nullopt;
        } else {
            return std::nullopt;
        }
    }
    if (ask.keys.empty()) return std::nullopt;
    return ask;
}

}  // namespace vrel::server
