// The listing reader for pages of the usual shape. It accepts a narrow form of the
// document (a declaration, then elements with plain texts or with elements, separated by
// white space only) and gives up on anything else, so that every page it reads is one the
// general reader reads the same way. A listing page is most of what the layer ever
// parses; this path reads one in a single tight pass with no per-element calls.
#include "http/listing_shape.h"

#include <cstdint>
#include <string>

#include "wire/decimal.h"

namespace vrel::http {
namespace {

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// One lookup per byte: which bytes end a plain text run ('<', and what this reader decodes
// or leaves to the general one: '&', '>', control characters), and which are no letter
// (a tag name here is letters only).
constexpr uint8_t kStop = 1;
constexpr uint8_t kNotLetter = 2;
struct Classes {
    uint8_t of[256] = {};
    constexpr Classes() {
        for (int c = 0; c < 256; ++c) {
            bool control = c < 0x20 && c != '\t' && c != '\n' && c != '\r';
            bool stop = c == '<' || c == '&' || c == '>' || control;
            bool letter = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
            of[c] = static_cast<uint8_t>((stop ? kStop : 0) | (letter ? 0 : kNotLetter));
        }
    }
};
constexpr Classes kClasses;

class Cursor {
public:
    explicit Cursor(std::string_view s) : s_(s) {}

    bool atEnd() const { return i_ == s_.size(); }
    void skipBlanks() {
        while (i_ < s_.size() && isBlank(s_[i_])) ++i_;
    }
    bool startsWith(std::string_view text) const { return s_.substr(i_, text.size()) == text; }
    bool take(std::string_view text) {
        if (!startsWith(text)) return false;
        i_ += text.size();
        return true;
    }
    // An opening tag without attributes: "<" NAME ">". The name is any run of letters;
    // every name of a listing is one.
    bool openTag(std::string_view &name) {
        if (i_ + 2 > s_.size() || s_[i_] != '<') return false;
        const char *from = s_.data() + i_ + 1, *end = s_.data() + s_.size();
        const char *p = from;
        while (p != end && !(kClasses.of[static_cast<unsigned char>(*p)] & kNotLetter)) ++p;
        if (p == from || p == end || *p != '>') return false;
        name = std::string_view(from, static_cast<size_t>(p - from));
        i_ = static_cast<size_t>(p - s_.data()) + 1;
        return true;
    }
    // "</" NAME ">".
    bool closeTag(std::string_view name) {
        if (s_.size() - i_ < name.size() + 3 || s_[i_] != '<' || s_[i_ + 1] != '/' ||
            s_[i_ + 2 + name.size()] != '>')
            return false;
        for (size_t k = 0; k < name.size(); ++k)
            if (s_[i_ + 2 + k] != name[k]) return false;
        i_ += name.size() + 3;
        return true;
    }
    // The text up to the next '<', with the five predefined entities decoded: a view of
    // the document when it holds none, else of scratch (decoded() tells which). False for
    // anything the general reader treats otherwise or refuses: other references, a '>'
    // (which may end "]]>"), control characters, the end of the document.
    bool text(std::string_view &out) {
        const char *from = s_.data() + i_, *end = s_.data() + s_.size();
        const char *p = from;
        while (p != end && !(kClasses.of[static_cast<unsigned char>(*p)] & kStop)) ++p;
        if (p != end && *p == '<') {
            out = std::string_view(from, static_cast<size_t>(p - from));
            i_ = static_cast<size_t>(p - s_.data());
            decoded_ = false;
            return true;
        }
        if (!textWithReferences()) return false;
        out = scratch_;
        decoded_ = true;
        return true;
    }
    // Whether the last text read was decoded into scratch, so that keeping it needs a copy.
    bool decoded() const { return decoded_; }
    // A leaf element whose opening tag has been read: its text, then its closing tag.
    bool leaf(std::string_view name, std::string_view &out) { return text(out) && closeTag(name); }
    // A leaf whose text the page keeps: a decoded one is copied into the store, since
    // scratch is reused by the next text.
    bool keptLeaf(std::string_view name, std::string_view &out, TextStore &store) {
        if (!leaf(name, out)) return false;
        if (decoded_) out = store.keep(out);
        return true;
    }

private:
    bool textWithReferences() {
        scratch_.clear();
        size_t run = i_;
        for (;;) {
            while (i_ < s_.size() && !(kClasses.of[static_cast<unsigned char>(s_[i_])] & kStop)) ++i_;
            if (i_ >= s_.size()) return false;
            const char c = s_[i_];
            if (c == '<') break;
            if (c != '&') return false;
            scratch_.append(s_.data() + run, i_ - run);
            char decoded;
            if (take("&quot;")) decoded = '"';
            else if (take("&amp;")) decoded = '&';
            else if (take("&lt;")) decoded = '<';
            else if (take("&gt;")) decoded = '>';
            else if (take("&apos;")) decoded = '\'';
            else return false;
            scratch_ += decoded;
            run = i_;
        }
        scratch_.append(s_.data() + run, i_ - run);
        return true;
    }

    std::string_view s_;
    size_t i_ = 0;
    std::string scratch_;  // the last text that held references, decoded
    bool decoded_ = false;
};

bool readContents(Cursor &c, ListedObject &o, TextStore &store, unsigned texts) {
    bool haveKey = false, haveSize = false;
    std::string_view skipped;
    for (;;) {
        c.skipBlanks();
        if (c.closeTag("Contents")) break;
        std::string_view name;
        if (!c.openTag(name)) return false;
        if (name == "Owner") {
            for (;;) {
                c.skipBlanks();
                if (c.closeTag("Owner")) break;
                std::string_view inner;
                if (!c.openTag(inner)) return false;
                const bool kept = (texts & kListedOwnerName) && inner == "DisplayName";
                if (!(kept ? c.keptLeaf(inner, o.ownerName, store) : c.leaf(inner, skipped))) return false;
            }
            continue;
        }
        bool read;
        if (name == "Key") {
            read = c.keptLeaf(name, o.key, store);
            haveKey = true;
        } else if (name == "LastModified" && (texts & kListedLastModified)) {
            read = c.keptLeaf(name, o.lastModified, store);
        } else if (name == "Size") {
            read = c.leaf(name, skipped) && wire::parseDecimal(skipped, o.size);
            haveSize = true;
        } else {
            read = c.leaf(name, skipped);
        }
        if (!read) return false;
    }
    return haveKey && haveSize;
}

}  // namespace

bool readUsualListing(std::string_view xml, ListPage &page, bool &encoded, unsigned texts) {
    Cursor c(xml);
    std::string_view text;
    c.skipBlanks();
    if (c.take("<?xml ")) {
        // The declaration: its content is not looked at by the general reader either.
        size_t end = xml.find("?>");
        if (end == std::string_view::npos) return false;
        c = Cursor(xml.substr(end + 2));
        c.skipBlanks();
    }
    if (!c.take("<ListBucketResult>")) return false;
    encoded = false;
    for (;;) {
        c.skipBlanks();
        if (c.closeTag("ListBucketResult")) break;
        std::string_view name;
        if (!c.openTag(name)) return false;
        if (name == "Contents") {
            page.objects.emplace_back();
            if (!readContents(c, page.objects.back(), page.decoded, texts)) return false;
        } else if (name == "CommonPrefixes") {
            std::string_view inner;
            c.skipBlanks();
            if (!c.openTag(inner) || inner != "Prefix") return false;
            page.commonPrefixes.emplace_back();
            if (!c.keptLeaf(inner, page.commonPrefixes.back(), page.decoded)) return false;
            c.skipBlanks();
            if (!c.closeTag("CommonPrefixes")) return false;
        } else if (name == "IsTruncated") {
            if (!c.leaf(name, text)) return false;
            if (text == "true") page.truncated = true;
            else if (!text.empty() && text != "false") return false;
        } else if (name == "NextMarker") {
            if (!c.keptLeaf(name, page.nextMarker, page.decoded)) return false;
        } else if (name == "EncodingType") {
            if (!c.leaf(name, text)) return false;
            encoded = text == "url";
        } else if (!c.leaf(name, text)) {
            return false;
        }
    }
    c.skipBlanks();
    return c.atEnd();
}

}  // namespace vrel::http
