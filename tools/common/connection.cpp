// Connection settings from options, a key secret file and the OSS_* environment; the
// library itself never reads the environment.
#include "connection.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <vector>

namespace vrel::tool {
namespace {

// Gathers what a program needs to reach a bucket and opens the file system from it. A parser fills
// ConnectionSettings through the rows, completeConnectionSettings() then adds the key file and the
// environment, missingSetting() names the first gap, and openFileSystem() passes the result to the
// library. Retry values go there separately, through applyRetrySettings(). Secrets met on the way
// collect in one process-wide list that redact() reads, so a text is masked only against secrets
// remembered before the call.
std::vector<std::string> &secrets() {
    static std::vector<std::string> list;
    return list;
}

// The first line of a secret file, without its line ending or trailing blanks.
bool readSecretFile(const std::string &path, std::string &secret) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    // An empty file leaves secret empty and still counts as read; completeConnectionSettings()
    // answers that case with a message of its own.
    std::getline(in, secret);
    while (!secret.empty() && (secret.back() == '\r' || secret.back() == ' ')) secret.pop_back();
    return true;
}

void fromEnvironment(std::string &field, const char *name) {
    // A field that already has a value wins, which is what ranks the options and the key file
    // above the environment.
    if (!field.empty()) return;
    if (const char *value = std::getenv(name)) field = value;
}

}  // namespace

bool parseWholeNumber(std::string_view text, long min, long max, int32_t &out) {
    if (text.empty()) return false;
    std::string copy(text);
    char *end = nullptr;
    // strtol reports overflow through errno and does not clear it, so a value left by an earlier
    // call would refuse a good number.
    errno = 0;
    long value = std::strtol(copy.c_str(), &end, 10);
    // The whole text must be consumed: "4x" stops at the x and is refused. out is written only
    // after these checks, so a refused value leaves the old one in place.
    if (errno != 0 || *end != '\0' || value < min || value > max) return false;
    out = static_cast<int32_t>(value);
    return true;
}

namespace {

using Row = options::OptionRow<ConnectionSettings>;

constexpr Row kConnectionRows[] = {
    {.name = "--endpoint", .value = "HOST[:PORT]",
     .help = "service endpoint, e.g. http://127.0.0.1:9000   [OSS_ENDPOINT]",
     .take = [](ConnectionSettings &s, const std::string &v) {
         s.endpoint = v;
         s.endpointGiven = true;
         return std::string();
     }},
    {.name = "--bucket", .value = "NAME", .help = "bucket to work on                              [OSS_BUCKET]",
     .text = &ConnectionSettings::bucket},
    {.name = "--key-id", .value = "ID", .help = "access key id                                  [OSS_ACCESS_KEY_ID]",
     .text = &ConnectionSettings::keyId},
    {.name = "--key-secret-file", .value = "FILE",
     .help = "read the access key secret from the first line of FILE\n"
             "                                               [OSS_ACCESS_KEY_SECRET]",
     .text = &ConnectionSettings::keySecretFile},
    {.name = "--key-secret", .value = "SECRET",
     .help = "the secret itself; other users can see command lines,\n"
             "so prefer the file or the environment variable",
     .secret = true,
     .take = [](ConnectionSettings &s, const std::string &v) {
         s.keySecret = v;
         s.secretOnCommandLine = true;
         // Remembered at once, so that a message about a later option is already masked.
         rememberSecret(v);
         return std::string();
     }},
    {.name = "--token", .value = "TOKEN", .help = "security token of temporary keys               [OSS_SESSION_TOKEN]",
     .secret = true,
     .take = [](ConnectionSettings &s, const std::string &v) {
         s.token = v;
         rememberSecret(v);
         return std::string();
     }},
    {.name = "--retries", .value = "N",
     .help = "attempts per request, at least 1 (default: vrel 6,\n"
             "vrel-mount 3)",
     .take = [](ConnectionSettings &s, const std::string &v) {
         if (!parseWholeNumber(v, 1, INT32_MAX, s.retries))
             return "--retries takes a whole number of at least 1, not '" + v + "'";
         s.retriesSet = true;
         return std::string();
     }},
    {.name = "--retry-interval", .value = "US",
     .help = "pause step between attempts in microseconds: the pause\n"
             "after failed attempt n is n steps (default: vrel 500000,\n"
             "vrel-mount 100)",
     .take = [](ConnectionSettings &s, const std::string &v) {
         if (!parseWholeNumber(v, 0, INT32_MAX, s.retryInterval))
             return "--retry-interval takes microseconds (0 or more), not '" + v + "'";
         s.intervalSet = true;
         return std::string();
     }},
};

}  // namespace

std::span<const options::OptionRow<ConnectionSettings>> connectionRows() { return kConnectionRows; }

std::string connectionHelp() {
    return "Connection (options win over the environment):\n" + options::helpLines(connectionRows(), kHelpColumn);
}

void applyRetrySettings(const ConnectionSettings &settings) {
    // Without the option the library is not called, so the defaults in ConnectionSettings (3 and
    // 100) are not handed over from here.
    if (settings.retriesSet) vrelSetRetryTimes(settings.retries);
    if (settings.intervalSet) vrelSetRetryInterval(settings.retryInterval);
}

SettingsProblem completeConnectionSettings(ConnectionSettings &settings, std::string &why) {
    // Checked before fromEnvironment() runs, which would take the empty endpoint for a missing one
    // and fill it from OSS_ENDPOINT.
    if (settings.endpointGiven && settings.endpoint.empty()) {
        why = "--endpoint is empty (give HOST[:PORT], or leave the option out to use OSS_ENDPOINT)";
        return SettingsProblem::kUsage;
    }
    if (!settings.keySecretFile.empty()) {
        if (settings.secretOnCommandLine) {
            why = "give --key-secret or --key-secret-file, not both";
            return SettingsProblem::kUsage;
        }
        if (!readSecretFile(settings.keySecretFile, settings.keySecret)) {
            why = "cannot read the key secret file " + settings.keySecretFile + ": " + std::strerror(errno);
            return SettingsProblem::kUnreadableFile;
        }
        // Without this stop an empty file would fall through to OSS_ACCESS_KEY_SECRET, and a key
        // other than the one asked for could be used.
        if (settings.keySecret.empty()) {
            why = "the key secret file " + settings.keySecretFile + " holds no secret";
            return SettingsProblem::kUsage;
        }
    }
    fromEnvironment(settings.endpoint, "OSS_ENDPOINT");
    fromEnvironment(settings.bucket, "OSS_BUCKET");
    fromEnvironment(settings.keyId, "OSS_ACCESS_KEY_ID");
    fromEnvironment(settings.keySecret, "OSS_ACCESS_KEY_SECRET");
    fromEnvironment(settings.token, "OSS_SESSION_TOKEN");
    // Secrets from the file or the environment enter the list only here, once their final values
    // are settled.
    rememberSecret(settings.keySecret);
    rememberSecret(settings.token);
    return SettingsProblem::kNone;
}

std::string missingSetting(const ConnectionSettings &settings, const std::string &bucket) {
    if (settings.endpoint.empty()) return "no endpoint: give --endpoint or set OSS_ENDPOINT";
    // A nonempty bucket argument overrides settings.bucket. openFileSystem() makes the same
    // choice, and the two must agree.
    if ((bucket.empty() ? settings.bucket : bucket).empty()) return "no bucket: give --bucket or set OSS_BUCKET";
    if (settings.keyId.empty()) return "no access key id: give --key-id or set OSS_ACCESS_KEY_ID";
    if (settings.keySecret.empty())
        return "no access key secret: give --key-secret-file or set OSS_ACCESS_KEY_SECRET";
    return {};
}

OssFileSystem *openFileSystem(const ConnectionSettings &settings, const std::string &bucket) {
    const std::string &name = bucket.empty() ? settings.bucket : bucket;
    return vrelCreateTokenOSSFS(settings.endpoint.c_str(), settings.keyId.c_str(), settings.keySecret.c_str(),
                                settings.token.empty() ? nullptr : settings.token.c_str(), name.c_str());
}

void rememberSecret(std::string_view secret) {
    // An empty secret would match at every position, and the loop in redact() would go on
    // inserting stars without end.
    if (!secret.empty()) secrets().emplace_back(secret);
}

std::string redact(std::string_view text) {
    std::string out(text);
    for (const std::string &secret : secrets()) {
        // The search resumes behind the three stars: with the secret "abc", "key=abc!" matches at
        // 4, becomes "key=***!" and is searched on from 7. Resuming at the match itself would
        // never end for a secret such as "*".
        for (size_t at = out.find(secret); at != std::string::npos; at = out.find(secret, at + 3))
            out.replace(at, secret.size(), "***");
    }
    // Runs after the masking, since a secret with a line break inside would no longer match once
    // the break is a space.
    for (char &c : out)
        if (c == '\n' || c == '\r') c = ' ';
    return out;
}

}  // namespace vrel::tool
