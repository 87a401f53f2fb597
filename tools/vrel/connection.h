// Connection settings shared by the tools: options, a key file and the OSS_* environment
// turned into what a file system is opened with, and the memory of the secrets that must
// never reach an output.
#ifndef VREL_TOOL_CONNECTION_H
#define VREL_TOOL_CONNECTION_H

#include <cstdint>
#include <string>
#include <string_view>

namespace vrel::tool {

struct Connection {
    std::string endpoint, bucket, key_id, key_secret, token;
    std::string secret_file;              // --key-secret-file, read by finishConnection
    bool secret_on_command_line = false;  // --key-secret was given
};

// The connection options, each of which takes a value: --endpoint, --bucket, --key-id,
// --key-secret, --key-secret-file and --token.
bool isConnectionOption(std::string_view name);
// Stores the value of a connection option. A secret or token is remembered and blanked
// in raw, the option's text in argv, so that later looks at the process list miss it.
void setConnectionOption(Connection &conn, std::string_view name, const std::string &value, char *raw);

enum class ConnectionFault { kNone, kBadValue, kUnreadableFile };
// Reads the key file, takes what the options left unset from the environment and
// remembers the secrets. On a fault, problem says what is wrong in one sentence.
ConnectionFault finishConnection(Connection &conn, std::string &problem);
// The first setting a file system needs that is missing, as a sentence for the user;
// empty when all are there.
std::string missingSetting(const Connection &conn);

// Values the tools' options share: a whole number within [min, max], and a compression
// method ("none", "lz4", "zstd" or "zstd:LEVEL") as the library's type and level.
bool parseWholeNumber(std::string_view text, long min, long max, int32_t &out);
bool parseCompression(std::string_view text, int32_t &type, int32_t &level);

// Texts that must never reach an output: the key secret and the security token.
void rememberSecret(std::string_view secret);
// text with every remembered secret replaced by "***", and newlines turned to spaces so
// that a failure is always one line.
std::string redact(std::string_view text);

}  // namespace vrel::tool

#endif
