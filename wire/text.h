// Text forms of the protocol: percent-encoding of keys and query values, HTTP dates,
// bucket names and loopback hosts.
#ifndef VREL_WIRE_TEXT_H
#define VREL_WIRE_TEXT_H

#include <ctime>
#include <optional>
#include <string>
#include <string_view>

namespace vrel::wire {

// Every byte except A-Z a-z 0-9 - _ . ~ becomes %XX (upper-case hex); "/" is kept when
// keepSlash is set (object paths) and encoded otherwise (query values).
std::string percentEncode(std::string_view raw, bool keepSlash);
// %XX sequences decoded; "+" is kept as it is. nullopt for a malformed sequence.
std::optional<std::string> percentDecode(std::string_view encoded);
// The same decoding into out, which has room for encoded.size() bytes (a decoded text is
// never longer): the length written, or nullopt for a malformed sequence.
std::optional<size_t> percentDecodeInto(std::string_view encoded, char *out);

// RFC 1123 in GMT: "Tue, 22 Dec 2026 17:30:00 GMT".
std::string httpDate(std::time_t when);
// Parses the RFC 1123 form; nullopt when it is not one.
std::optional<std::time_t> parseHttpDate(std::string_view text);
// ISO 8601 with milliseconds, "2026-12-22T17:30:00.000Z", for listings.
std::string isoDate(std::time_t when);
// Parses the ISO 8601 form listings carry: "2026-12-22T17:30:00.000Z", with or without
// the fraction of a second, in GMT ("Z") or at an offset ("+01:00"); nullopt for
// anything else.
std::optional<std::time_t> parseIsoDate(std::string_view text);

// 3 to 63 of a-z 0-9 -, starting and ending with a letter or digit.
bool isValidBucketName(std::string_view name);

// localhost, 127.0.0.0/8 or [::1] (host without port).
bool isLoopbackHost(std::string_view host);
// An IPv4 literal, a bracketed IPv6 literal, or localhost: addressed path-style.
bool isPathStyleHost(std::string_view host);

}  // namespace vrel::wire

#endif
