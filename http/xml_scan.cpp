// The XML walk of every answer: one pass, a stack of open element names, the text of
// the innermost element gathered with its entities decoded.
#include "http/xml_scan.h"

#include <cstdint>
#include <cstring>
#include <vector>

namespace vrel::http {
namespace {

// Character classes as one table lookup each: names are most of a listing's bytes.
constexpr uint8_t kNameStart = 1;
constexpr uint8_t kNameChar = 2;
constexpr uint8_t kTextStop = 4;     // ends a text run: '<', '&', or a control character
constexpr uint8_t kControl = 8;      // no XML text holds it

constexpr bool isControl(int c) { return c < 0x20 && c != '\t' && c != '\n' && c != '\r'; }

struct CharClasses {
    uint8_t of[256] = {};
    constexpr CharClasses() {
        for (int c = 0; c < 256; ++c) {
            bool start = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_' || c == ':' || c >= 0x80;
            bool inName = start || (c >= '0' && c <= '9') || c == '-' || c == '.';
            bool stop = c == '<' || c == '&' || isControl(c);
            of[c] = static_cast<uint8_t>((start ? kNameStart : 0) | (inName ? kNameChar : 0) | (stop ? kTextStop : 0) |
                                         (isControl(c) ? kControl : 0));
        }
    }
};
constexpr CharClasses kClasses;

bool isNameStart(unsigned char c) { return kClasses.of[c] & kNameStart; }

bool isNameChar(unsigned char c) { return kClasses.of[c] & kNameChar; }

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// XML 1.0 carries no control character other than tab, CR and LF, not even as a
// reference: a NUL or an escape inside a text is a malformed document.
bool plainChars(std::string_view s) {
    for (char ch : s)
        if (kClasses.of[static_cast<unsigned char>(ch)] & kControl) return false;
    return true;
}

// Whether s holds the bytes of name at p. Names are short, so a plain loop is quicker
// than a library compare.
bool sameBytesAt(std::string_view s, size_t p, std::string_view name) {
    if (s.size() - p < name.size()) return false;
    const char *a = s.data() + p;
    for (size_t k = 0; k < name.size(); ++k)
        if (a[k] != name[k]) return false;
    return true;
}

// Where the text run from i ends: the next '<', '&' or control character, or the end of
// s; one table lookup per byte, so the run is found and checked in the same pass. Texts
// in answers are short (a key, a date, a size), where a library search costs more in
// set-up than the run.
size_t textRunEnd(std::string_view s, size_t i) {
    const auto *p = reinterpret_cast<const unsigned char *>(s.data()) + i;
    const auto *end = reinterpret_cast<const unsigned char *>(s.data()) + s.size();
    while (p != end && !(kClasses.of[*p] & kTextStop)) ++p;
    return static_cast<size_t>(p - reinterpret_cast<const unsigned char *>(s.data()));
}

void appendUtf8(std::string &out, uint32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

// Decodes the entity at s[i] == '&'; advances i past the ';'.
bool entity(std::string_view s, size_t &i, std::string &out) {
    size_t semi = s.find(';', i);
    if (semi == std::string_view::npos || semi - i > 12) return false;
    std::string_view e = s.substr(i + 1, semi - i - 1);
    i = semi + 1;
    if (e == "amp") out += '&';
    else if (e == "lt") out += '<';
    else if (e == "gt") out += '>';
    else if (e == "quot") out += '"';
    else if (e == "apos") out += '\'';
    else if (e.size() >= 2 && e[0] == '#') {
        uint32_t cp = 0;
        bool hex = e[1] == 'x';
        std::string_view digits = e.substr(hex ? 2 : 1);
        if (digits.empty()) return false;
        for (char c : digits) {
            uint32_t d;
            if (c >= '0' && c <= '9') d = static_cast<uint32_t>(c - '0');
            else if (hex && c >= 'a' && c <= 'f') d = static_cast<uint32_t>(c - 'a' + 10);
            else if (hex && c >= 'A' && c <= 'F') d = static_cast<uint32_t>(c - 'A' + 10);
            else return false;
            cp = cp * (hex ? 16 : 10) + d;
            if (cp > 0x10FFFF) return false;
        }
        if ((cp < 0x20 && cp != '\t' && cp != '\n' && cp != '\r') || (cp >= 0xD800 && cp <= 0xDFFF) ||
            cp == 0xFFFE || cp == 0xFFFF)
            return false;
        appendUtf8(out, cp);
    } else {
        return false;
    }
    return true;
}

// The text of the innermost open element. Most elements hold one plain run, and most
// runs (the line breaks between elements) are dropped when the next element opens, so a
// single run is only pointed at, and copied when it is handed out or joined with more.
class PendingText {
public:
    void addRun(const char *data, size_t size) {
        if (!joined_ && size_ == 0) {
            data_ = data;
            size_ = size;
            return;
        }
        join().append(data, size);
    }
    // The buffer to append decoded characters to.
    std::string &join() {
        if (!joined_) {
            buffer_.assign(data_, size_);
            size_ = 0;
            joined_ = true;
        }
        return buffer_;
    }
    void clear() {
        size_ = 0;
        joined_ = false;
        buffer_.clear();
    }
    std::string &forHandler() { return join(); }

private:
    const char *data_ = nullptr;
    size_t size_ = 0;
    bool joined_ = false;  // the text is in buffer_
    std::string buffer_;
};

}  // namespace

bool scanXml(std::string_view s, XmlEvents &events) {
    std::vector<std::string_view> stack;
    PendingText text;
    bool childSeen = false;   // the innermost open element holds an element
    bool rootDone = false;
    size_t i = 0;
    const size_t n = s.size();
    while (i < n) {
        char c = s[i];
        if (c != '<') {
            if (stack.empty()) {
                if (!isSpace(c)) return false;
                ++i;
                continue;
            }
            if (c == '&') {
                if (!entity(s, i, text.join())) return false;
                continue;
            }
            if (c == '>' && i >= 2 && s[i - 1] == ']' && s[i - 2] == ']') return false;
            if (c == '\n' && i + 1 < n && s[i + 1] == '<') {
                // The line break between two tags, in almost every answer at every tag.
                text.addRun(s.data() + i, 1);
                ++i;
                continue;
            }
            // Plain text runs to the next '<' or '&'; an '&' is decoded on the next turn.
            size_t next = textRunEnd(s, i);
            if (next == n) return false;  // cut short inside the root
            if (kClasses.of[static_cast<unsigned char>(s[next])] & kControl) return false;
            text.addRun(s.data() + i, next - i);
            i = next;
            continue;
        }
        char kind = i + 1 < n ? s[i + 1] : '\0';
        if (kind == '!') {
            if (s.compare(i, 4, "<!--") == 0) {
                size_t end = s.find("-->", i + 4);
                if (end == std::string_view::npos) return false;
                i = end + 3;
                continue;
            }
            if (s.compare(i, 9, "<![CDATA[") == 0) {
                if (stack.empty()) return false;
                size_t end = s.find("]]>", i + 9);
                if (end == std::string_view::npos) return false;
                if (!plainChars(s.substr(i + 9, end - i - 9))) return false;
                text.addRun(s.data() + i + 9, end - i - 9);
                i = end + 3;
                continue;
            }
            return false;  // no DOCTYPE or other declarations
        }
        if (kind == '?') {
            if (!stack.empty() || rootDone) return false;
            size_t end = s.find("?>", i + 2);
            if (end == std::string_view::npos) return false;
            i = end + 2;
            continue;
        }
        bool closing = i + 1 < n && s[i + 1] == '/';
        size_t p = i + (closing ? 2 : 1);
        size_t nameStart = p;
        if (p >= n || !isNameStart(static_cast<unsigned char>(s[p]))) return false;
        bool closesInnermost = false;
        if (closing && !stack.empty() && sameBytesAt(s, p, stack.back()) &&
            (p + stack.back().size() == n || !isNameChar(static_cast<unsigned char>(s[p + stack.back().size()])))) {
            // The usual case: the open element's name, known to be a name already.
            p += stack.back().size();
            closesInnermost = true;
        } else {
            while (p < n && isNameChar(static_cast<unsigned char>(s[p]))) ++p;
        }
        std::string_view name = s.substr(nameStart, p - nameStart);
        if (closing) {
            while (p < n && isSpace(s[p])) ++p;
            if (p >= n || s[p] != '>') return false;
            if (!closesInnermost) return false;  // not the name of the element open
            if (childSeen) text.clear();
            if (!events.close(name, static_cast<int>(stack.size()), text.forHandler())) return false;
            stack.pop_back();
            text.clear();
            childSeen = true;  // the parent now holds an element
            if (stack.empty()) rootDone = true;
            i = p + 1;
            continue;
        }
        // An opening tag: attributes are checked for shape and skipped.
        bool selfClosing = false;
        for (;;) {
            while (p < n && isSpace(s[p])) ++p;
            if (p >= n) return false;
            if (s[p] == '>') {
                ++p;
                break;
            }
            if (s[p] == '/') {
                if (p + 1 >= n || s[p + 1] != '>') return false;
                selfClosing = true;
                p += 2;
                break;
            }
            if (!isNameStart(static_cast<unsigned char>(s[p]))) return false;
            while (p < n && isNameChar(static_cast<unsigned char>(s[p]))) ++p;
            while (p < n && isSpace(s[p])) ++p;
            if (p >= n || s[p] != '=') return false;
            ++p;
            while (p < n && isSpace(s[p])) ++p;
            if (p >= n || (s[p] != '"' && s[p] != '\'')) return false;
            size_t endQuote = s.find(s[p], p + 1);
            if (endQuote == std::string_view::npos || !plainChars(s.substr(p + 1, endQuote - p - 1))) return false;
            p = endQuote + 1;
        }
        if (rootDone || stack.size() >= static_cast<size_t>(kMaxXmlDepth)) return false;
        stack.push_back(name);
        text.clear();
        childSeen = false;
        if (!events.open(name, static_cast<int>(stack.size()))) return false;
        if (selfClosing) {
            if (!events.close(name, static_cast<int>(stack.size()), text.forHandler())) return false;
            stack.pop_back();
            childSeen = true;
            if (stack.empty()) rootDone = true;
        }
        i = p;
    }
    return rootDone && stack.empty();
}

}  // namespace vrel::http
