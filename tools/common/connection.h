// Connection settings of a program built on libvrel: options first, then a key file,
// then the OSS_* environment, and the file system opened from them. Kept apart from the
// vrel tool's other code so that other programs (the FUSE mount) can link it.
#ifndef VREL_TOOL_CONNECTION_H
#define VREL_TOOL_CONNECTION_H

#include <cstdint>
#include <string>
#include <string_view>

#include "vrel.h"

namespace vrel::tool {

struct ConnectionSettings {
    std::string endpoint, bucket, keyId, keySecret, token;
    std::string keySecretFile;
    bool endpointGiven = false;        // --endpoint was on the command line (maybe empty)
    bool secretOnCommandLine = false;  // --key-secret was
};

// Whether name (such as "--bucket") is a connection option; each takes a value.
bool isConnectionOption(std::string_view name);
// Takes the value of a connection option. Secrets given here are remembered for redact().
void setConnectionOption(std::string_view name, const std::string &value, ConnectionSettings &settings);

enum class SettingsProblem { kNone, kUsage, kUnreadableFile };

// Completes settings after the options: reads the key secret file, then fills what is
// still missing from OSS_ENDPOINT, OSS_BUCKET, OSS_ACCESS_KEY_ID, OSS_ACCESS_KEY_SECRET and
// OSS_SESSION_TOKEN. An --endpoint given empty stays empty (never taken from the
// environment). On a problem, why says what it is.
SettingsProblem completeConnectionSettings(ConnectionSettings &settings, std::string &why);

// The first setting needed to open bucket that is missing, as a sentence naming the
// option and variable that give it; empty when nothing is missing.
std::string missingSetting(const ConnectionSettings &settings, const std::string &bucket);

// Opens a file system on bucket (settings.bucket when empty); NULL with the library's
// last-error text when refused.
OssFileSystem *openFileSystem(const ConnectionSettings &settings, const std::string &bucket = {});

// The help lines of the connection options, the same in every program that takes them.
extern const char *const kConnectionHelp;

// An option value the tools share: a whole number within [min, max] (compression.h has
// the other, a compression method).
bool parseWholeNumber(std::string_view text, long min, long max, int32_t &out);

// Overwrites the value of a secret option (--key-secret, --token) in the program's own
// argv, so that later looks at the process list miss it: word is the argv entry that
// holds the value, after "=" when it was given inline. Other options are left alone.
void blankSecretArgument(std::string_view name, char *word, bool inlineValue);

// Texts that must never reach an output: the key secret and the security token.
void rememberSecret(std::string_view secret);
// text with every remembered secret replaced by "***", and newlines turned to spaces so
// that a failure is always one line.
std::string redact(std::string_view text);

}  // namespace vrel::tool

#endif
