// Connection settings of a program built on libvrel: options first, then a key file,
// then the OSS_* environment, and the file system opened from them; with the retries of
// its requests. Their option rows are the ones vrel and vrel-mount both take.
#ifndef VREL_TOOL_CONNECTION_H
#define VREL_TOOL_CONNECTION_H

#include <cstdint>
#include <string>
#include <string_view>

#include <span>

#include "option_rows.h"
#include "vrel.h"

namespace vrel::tool {

struct ConnectionSettings {
    std::string endpoint, bucket, keyId, keySecret, token;
    std::string keySecretFile;
    bool endpointGiven = false;        // --endpoint was on the command line (maybe empty)
    bool secretOnCommandLine = false;  // --key-secret was
    bool retriesSet = false;
    int32_t retries = 3;               // attempts per request
    bool intervalSet = false;
    int32_t retryInterval = 100;       // pause step between attempts, microseconds
};

// The rows of the options vrel and vrel-mount both take: the connection settings and
// the retries. Secrets given through them are remembered for redact().
std::span<const options::OptionRow<ConnectionSettings>> connectionRows();

// The column at which the tools' help texts start an option's help.
constexpr size_t kHelpColumn = 27;

// The help of the rows above, under its heading, the same in every program that takes them.
std::string connectionHelp();

// Hands the retries given on the command line to the library.
void applyRetrySettings(const ConnectionSettings &settings);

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

// An option value the tools share: a whole number within [min, max] (compression.h has
// the other, a compression method).
bool parseWholeNumber(std::string_view text, long min, long max, int32_t &out);

// Texts that must never reach an output: the key secret and the security token.
void rememberSecret(std::string_view secret);
// text with every remembered secret replaced by "***", and newlines turned to spaces so
// that a failure is always one line.
std::string redact(std::string_view text);

}  // namespace vrel::tool

#endif
