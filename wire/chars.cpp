// ASCII case, XML escaping and the write-all loop (see chars.h).
#include "wire/chars.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace vrel::wire {

std::string asciiLowered(std::string_view text) {
    std::string out(text);
    for (char &c : out) c = asciiLower(c);
    return out;
}

bool equalsNoCase(std::string_view a, std::string_view b) noexcept {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (asciiLower(a[i]) != asciiLower(b[i])) return false;
    return true;
}

bool startsWithNoCase(std::string_view text, std::string_view prefix) noexcept {
    return text.size() >= prefix.size() && equalsNoCase(text.substr(0, prefix.size()), prefix);
}

namespace {

// Appends the escaped form of raw; a control character XML cannot carry is written as a
// reference when allowed, and otherwise stops the escape with false.
bool escapeInto(std::string_view raw, bool referenceControls, std::string &out) {
    out.reserve(out.size() + raw.size());
    for (char ch : raw) {
        auto c = static_cast<unsigned char>(ch);
        switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        case '\'': out += "&apos;"; break;
        // An XML reader turns a literal carriage return into a line feed, and the text
        // would come back changed.
        case '\r': out += "&#13;"; break;
        case '\t':
        case '\n': out += ch; break;
        default:
            if (c >= 0x20) {
                out += ch;
            } else if (referenceControls) {
                char ref[8];
                std::snprintf(ref, sizeof ref, "&#x%X;", c);
                out += ref;
            } else {
                return false;
            }
        }
    }
    return true;
}

}  // namespace

std::optional<std::string> xmlEscape(std::string_view raw) {
    std::string out;
    if (!escapeInto(raw, false, out)) return std::nullopt;
    return out;
}

std::string xmlEscapeAny(std::string_view raw) {
    std::string out;
    escapeInto(raw, true, out);
    return out;
}

bool writeAll(int fd, const void *data, size_t size) noexcept {
    const char *p = static_cast<const char *>(data);
    bool socket = true;
    while (size > 0) {
        ssize_t w = socket ? ::send(fd, p, size, MSG_NOSIGNAL) : ::write(fd, p, size);
        if (w < 0) {
            if (errno == EINTR) continue;
            if (socket && errno == ENOTSOCK) {
                socket = false;
                continue;
            }
            return false;
        }
        p += w;
        size -= static_cast<size_t>(w);
    }
    return true;
}

}  // namespace vrel::wire
