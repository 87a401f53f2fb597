// Character-level helpers shared by the HTTP layer, the local server, the command-line
// tool and the tests: ASCII case that no locale can change, XML escaping, and writing a
// whole buffer to a descriptor.
#ifndef VREL_WIRE_CHARS_H
#define VREL_WIRE_CHARS_H

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace vrel::wire {

// A-Z to a-z; every other byte as it is. Header names, schemes and host names are ASCII
// case-insensitive whatever the process locale says.
constexpr char asciiLower(char c) noexcept { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
std::string asciiLowered(std::string_view text);
bool equalsNoCase(std::string_view a, std::string_view b) noexcept;
bool startsWithNoCase(std::string_view text, std::string_view prefix) noexcept;

// & < > " ' escaped for XML text, a carriage return as a character reference; control
// characters other than tab, CR and LF cannot be carried by XML 1.0 and make the result
// nullopt.
std::optional<std::string> xmlEscape(std::string_view raw);
// The same, but a control character is written as a character reference (&#x1;), which
// no conforming reader accepts: for a peer that must put any key into its text.
std::string xmlEscapeAny(std::string_view raw);

// Writes all of data, resuming after interruptions and short writes; false on an error.
// A socket is written without raising SIGPIPE.
bool writeAll(int fd, const void *data, size_t size) noexcept;

}  // namespace vrel::wire

#endif
