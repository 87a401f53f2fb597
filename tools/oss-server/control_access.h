// Who may use the control port: the holder of its token, the first line of a file only
// its owner can read. The server makes the file, with a random token, when it is missing.
#ifndef VREL_OSS_SERVER_CONTROL_ACCESS_H
#define VREL_OSS_SERVER_CONTROL_ACCESS_H

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "http.h"

namespace vrel::server {

// The token of FILE, made first when FILE does not exist (mode 600, 32 random bytes in
// hex). Throws std::runtime_error naming the file and the reason, never the token: a
// symbolic link, anything but a regular file (a FIFO is never waited on), a file of
// another user or one that others may read or write, an empty first line, or a token of
// fewer than 16 characters or with a character outside printable ASCII is refused.
std::string loadControlToken(const std::string &file);

// An answer of the control port: status and plain text (UTF-8).
Response plainAnswer(int status, std::string text);

class ControlAccess {
public:
    explicit ControlAccess(std::string_view token);
    // Nothing when the request carries exactly one "Authorization: Bearer TOKEN" with the
    // token (compared in constant time); otherwise the 401 that refuses it.
    std::optional<Response> refusal(const Request &request) const;

private:
    std::array<uint8_t, 32> tokenDigest_{};
};

}  // namespace vrel::server

#endif
