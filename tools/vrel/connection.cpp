// Connection settings from options first, then the OSS_* environment variables; the
// library itself never reads the environment.
#include "connection.h"

#include "vrel.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <vector>

namespace vrel::tool {
namespace {

// The list lives inside the function, so it is built on first use and is ready whenever
// rememberSecret or redact first runs. Entries are added and not removed.
std::vector<std::string> &secrets() {
    static std::vector<std::string> list;
    return list;
}

// The first line of a secret file, without its line ending.
bool readSecretFile(const std::string &path, std::string &secret) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    // getline drops the "\n"; the loop after it strips carriage returns and spaces from the end,
    // so "abc \r\n" yields "abc". An empty first line still returns true, and finishConnection
    // rejects it.
    std::getline(in, secret);
    while (!secret.empty() && (secret.back() == '\r' || secret.back() == ' ')) secret.pop_back();
    return true;
}

// A field already filled by an option or the key file wins over the environment. A variable set to
// an empty text leaves the field empty, which missingSetting then reports.
void fromEnvironment(std::string &field, const char *name) {
    if (!field.empty()) return;
    if (const char *value = std::getenv(name)) field = value;
}

// The one place that ties option names to fields: isConnectionOption and setConnectionOption both
// go through it, so a name added here is recognised and stored alike. The pointer leads into conn
// and lives as long as conn does.
std::string *slotOf(Connection &conn, std::string_view name) {
    if (name == "--endpoint") return &conn.endpoint;
    if (name == "--bucket") return &conn.bucket;
    if (name == "--key-id") return &conn.key_id;
    if (name == "--key-secret") return &conn.key_secret;
    if (name == "--key-secret-file") return &conn.secret_file;
    if (name == "--token") return &conn.token;
    return nullptr;
}

}  // namespace

bool isConnectionOption(std::string_view name) {
    Connection probe;
    return slotOf(probe, name) != nullptr;
}

void setConnectionOption(Connection &conn, std::string_view name, const std::string &value, char *raw) {
    if (name == "--key-secret" || name == "--token") {
        // Recorded apart from the value, so that finishConnection sees the clash with a key file
        // even when --key-secret was given an empty text.
        if (name == "--key-secret") conn.secret_on_command_line = true;
        rememberSecret(value);
        // Overwrites up to the terminator, keeping the length. value is a string of its own, so
        // the setting stored below is unaffected.
        if (raw != nullptr) std::memset(raw, 'x', std::strlen(raw));
    }
    if (std::string *slot = slotOf(conn, name)) *slot = value;
}

// The key file is read before the environment, so its secret fills key_secret and
// OSS_ACCESS_KEY_SECRET is then ignored.
ConnectionFault finishConnection(Connection &conn, std::string &problem) {
    if (!conn.secret_file.empty()) {
        if (conn.secret_on_command_line) {
            problem = "give --key-secret or --key-secret-file, not both";
            return ConnectionFault::kBadValue;
        }
        if (!readSecretFile(conn.secret_file, conn.key_secret)) {
            problem = "cannot read the key secret file " + conn.secret_file + ": " + std::strerror(errno);
            return ConnectionFault::kUnreadableFile;
        }
        // A file without a secret is a fault; falling through would quietly use the environment's
        // secret instead.
        if (conn.key_secret.empty()) {
            problem = "the key secret file " + conn.secret_file + " holds no secret";
            return ConnectionFault::kBadValue;
        }
    }
    fromEnvironment(conn.endpoint, "OSS_ENDPOINT");
    fromEnvironment(conn.bucket, "OSS_BUCKET");
    fromEnvironment(conn.key_id, "OSS_ACCESS_KEY_ID");
    fromEnvironment(conn.key_secret, "OSS_ACCESS_KEY_SECRET");
    fromEnvironment(conn.token, "OSS_SESSION_TOKEN");
    // Covers secrets that came from the key file or the environment, which setConnectionOption did
    // not see.
    rememberSecret(conn.key_secret);
    rememberSecret(conn.token);
    return ConnectionFault::kNone;
}

// Checked in the order endpoint, bucket, key id, key secret, stopping at the first gap. A missing
// token is not reported, since a connection can do without one.
std::string missingSetting(const Connection &conn) {
    if (conn.endpoint.empty()) return "no endpoint: give --endpoint or set OSS_ENDPOINT";
    if (conn.bucket.empty()) return "no bucket: give --bucket or set OSS_BUCKET";
    if (conn.key_id.empty()) return "no access key id: give --key-id or set OSS_ACCESS_KEY_ID";
    if (conn.key_secret.empty()) return "no access key secret: give --key-secret-file or set OSS_ACCESS_KEY_SECRET";
    return {};
}

// strtol needs a terminated text, hence the copy. "7x" fails on the leftover "x", and a number too
// large for long fails through errno, which is why errno is cleared first. out is left alone on
// failure; min and max must fit in 32 bits.
bool parseWholeNumber(std::string_view text, long min, long max, int32_t &out) {
    if (text.empty()) return false;
    std::string copy(text);
    char *end = nullptr;
    errno = 0;
    long value = std::strtol(copy.c_str(), &end, 10);
    if (errno != 0 || *end != '\0' || value < min || value > max) return false;
    out = static_cast<int32_t>(value);
    return true;
}

// type and level count only when true is returned: "zstd:99" sets type and then fails on the
// range. "zstd" alone means level 3, while "zstd:19" gives 19 and "zstd:" is refused.
bool parseCompression(std::string_view text, int32_t &type, int32_t &level) {
    level = 0;
    if (text == "none") {
        type = VREL_COMPRESS_NONE;
        return true;
    }
    if (text == "lz4") {
        type = VREL_COMPRESS_LZ4;
        return true;
    }
    if (text == "zstd") {
        type = VREL_COMPRESS_ZSTD;
        level = 3;
        return true;
    }
    if (text.starts_with("zstd:")) {
        type = VREL_COMPRESS_ZSTD;
        return parseWholeNumber(text.substr(5), -131072, 22, level);
    }
    return false;
}

void rememberSecret(std::string_view secret) {
    // An empty entry would match at every position in redact and keep its loop from ending.
    if (!secret.empty()) secrets().emplace_back(secret);
}

std::string redact(std::string_view text) {
    std::string out(text);
    for (const std::string &secret : secrets()) {
        // The search resumes three characters on, just past the inserted stars: with secret "abc",
        // "k=abc;" becomes "k=***;".
        for (size_t at = out.find(secret); at != std::string::npos; at = out.find(secret, at + 3))
            out.replace(at, secret.size(), "***");
    }
    // Done after the replacements, because a secret containing a line break must still match as it
    // was stored.
    for (char &c : out)
        if (c == '\n' || c == '\r') c = ' ';
    return out;
}

}  // namespace vrel::tool
