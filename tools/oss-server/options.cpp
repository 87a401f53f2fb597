// The rows of vrel-oss-server's options, in the order of its --help, and the reading of
// its command line through them.
#include "options.h"

#include <cstdlib>
#include <fstream>
#include <iostream>

#include "option_rows.h"
#include "wire/chars.h"
#include "wire/decimal.h"
#include "wire/text.h"

namespace vrel::server {
namespace {

// Reads the command line into a ServerSettings through one table, kRows, which also produces the
// --help text. readCommandLine looks each word up in the table and lets the row store its value,
// either straight into a field or through a function that checks it and returns an error message,
// empty for success. The first error ends the process through fail. Rules that span several
// options, such as a required bucket or the TLS pair, are left to main.
constexpr const char *kHelpHead = R"help(usage: vrel-oss-server [options]

A local object server speaking the OSS protocol (signature version 1), for tests,
demos and local development. It listens on loopback only.

)help";

// A raw string, so the backslashes and quotes of the shell commands are printed exactly as they
// stand here. The line format described at its start is the one main builds and also writes to
// --port-file, so the two must change together.
constexpr const char *kHelpTail = R"help(The first line of standard output is
  listening HOST:PORT control HOST:PORT
without the control part when there is no --control.
Secrets (keys, the control token) are never printed or logged, except the first key
by --print-env, which is asked for.
SIGTERM or SIGINT stops the server at once; every acknowledged write is on disk.

A test certificate for https://BUCKET.oss.localhost:PORT (names under localhost stay on
this machine), signed by an authority of your own that the client must trust:
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 30 \
    -subj "/CN=local test authority" -keyout ca.key -out ca.crt \
    -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign
  openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes \
    -subj "/CN=oss.localhost" -keyout server.key -out server.csr
  printf 'subjectAltName=DNS:*.oss.localhost,DNS:oss.localhost,DNS:localhost\n' > san.ext
  openssl x509 -req -in server.csr -CA ca.crt -CAkey ca.key -CAcreateserial \
    -days 30 -extfile san.ext -out server.crt
  vrel-oss-server --listen 127.0.0.1:9443 --tls-cert server.crt --tls-key server.key \
    --domain oss.localhost --bucket demo --key-file keys.txt
)help";

// The type of the field passed as out selects the number type parsed, so the row functions need no
// casts.
template <class T>
bool parseNumber(std::string_view s, T &out) {
    return vrel::wire::parseDecimal(s, out);
}

// Zero passes here; rows for which zero makes no sense test for it themselves.
bool parseSize(std::string_view s, size_t &out) { return parseNumber(s, out); }

// Accepts 1 to 3600000, one hour. The number is stored before its range is checked, so out can
// hold a refused value; readCommandLine ends the process in that case.
bool parseMs(std::string_view s, int &out) { return parseNumber(s, out) && out > 0 && out <= 3600 * 1000; }

// ID:SECRET[:TOKEN]. The text is never echoed back: it holds a secret.
bool addKey(std::string_view text, ServiceConfig &config, std::vector<std::string> &order) {
    size_t c1 = text.find(':');
    if (c1 == std::string_view::npos || c1 == 0) return false;
    std::string_view rest = text.substr(c1 + 1);
    size_t c2 = rest.find(':');
    KeyPair pair;
    // Without a second colon c2 is npos and substr takes all of rest. The text a:b:c:d gives the
    // ID a, the secret b and the token c:d, so a token may contain colons but a secret cannot.
    pair.secret = rest.substr(0, c2);
    if (c2 != std::string_view::npos) {
        pair.token = rest.substr(c2 + 1);
        // A trailing colon announces a token, so ID:SECRET: is refused instead of being read as a
        // key without one.
        if (pair.token.empty()) return false;
    }
    if (pair.secret.empty()) return false;
    std::string id(text.substr(0, c1));
    // Must run before the assignment below, which creates the entry. An ID given again gets the
    // new secret and token but keeps its first place in order, and main takes the front of that
    // list as the key for --print-env.
    if (!config.keys.count(id)) order.push_back(id);
    config.keys[id] = std::move(pair);
    return true;
}

// A DNS name of labels of a-z, 0-9 and -, and not an address (those are path style).
bool validDomain(const std::string &name) {
    // A domain that counted as a path-style host could never be told apart from a request without
    // a bucket in its Host.
    if (name.empty() || name.size() > 253 || vrel::wire::isPathStyleHost(name)) return false;
    size_t label = 0;
    for (char c : name) {
        if (c == '.') {
            // Rejects a leading dot and two dots in a row. A trailing dot is caught by the final
            // return, which needs the last label to have at least one character.
            if (label == 0) return false;
            label = 0;
        } else if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-') {
            if (++label > 63) return false;
        } else {
            return false;
        }
    }
    return label > 0;
}

// Returns an empty string on success, as the take function of a row does. Its errors give the line
// number and never the line itself, which may hold a secret.
std::string keysFromFile(ServerSettings &s, const std::string &path) {
    std::ifstream f(path);
    if (!f) return "cannot read the key file " + path;
    std::string line;
    // n counts blank and comment lines too, so the number in the message is the one an editor
    // shows.
    for (int n = 1; std::getline(f, line); ++n) {
        // Drops the carriage return of a file with CRLF line ends; it would otherwise become part
        // of the secret or token.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        // A # starts a comment only as the first character of a line; later in a line it belongs
        // to the key.
        if (line.empty() || line[0] == '#') continue;
        if (!addKey(line, s.config, s.keyOrder))
            return "bad line " + std::to_string(n) + " in the key file (expected ID:SECRET[:TOKEN])";
    }
    return {};
}

// Declared ahead because the --help row calls it, while its body needs the finished table.
std::string helpText();

using Row = vrel::options::OptionRow<ServerSettings>;

// The column at which --help starts an option's help.
constexpr size_t kHelpColumn = 26;

// The order here is the order of --help. A row names a string field (text), a switch (flag) or a
// function (take); a new option needs its row here and, if it has a value, a place in
// ServerSettings for it.
constexpr Row kRows[] = {
    {.name = "--listen", .value = "HOST:PORT",
     .help = "address to serve on (default 127.0.0.1:0; port 0 picks a\n"
             "free port). HOST must be a loopback address or localhost.",
     .text = &ServerSettings::listen},
    {.name = "--control", .value = "HOST:PORT",
     .help = "serve the control interface (faults, journal, clock; see\n"
             "vrel-oss-server(1)) on this loopback address (port 0 picks\n"
             "a free port). Off unless given. Anyone holding its token can\n"
             "replay requests and overwrite objects: every control\n"
             "request must carry \"Authorization: Bearer TOKEN\".",
     .text = &ServerSettings::controlAt},
    {.name = "--control-token-file", .value = "FILE",
     .help = "TOKEN is the first line of FILE (required with\n"
             "--control). When FILE is missing it is made, mode 600,\n"
             "with a random token. A link, anything but a regular file,\n"
             "a file of another user or one others may read is refused.",
     .text = &ServerSettings::controlTokenFile},
    {.name = "--bucket", .value = "NAME", .help = "a bucket to serve (repeatable, at least one)",
     .take = [](ServerSettings &s, const std::string &v) {
         // The name is checked before it is stored. The order of the options matters: main prints
         // the first bucket for --print-env.
         if (!vrel::wire::isValidBucketName(v)) return "not a valid bucket name: " + v;
         s.buckets.push_back(v);
         return std::string();
     }},
    {.name = "--key", .value = "ID:SECRET[:TOKEN]",
     .help = "an access key pair to accept, with the security token its\n"
             "requests must carry (repeatable). The secret shows in the\n"
             "process list: prefer --key-file.",
     .take = [](ServerSettings &s, const std::string &v) {
         // Unlike other rows, the message leaves out the value, since it may contain the secret.
         return addKey(v, s.config, s.keyOrder) ? std::string() : "bad --key value (expected ID:SECRET[:TOKEN])";
     }},
    {.name = "--key-file", .value = "FILE", .help = "key pairs, one ID:SECRET[:TOKEN] per line ('#' comments)",
     .take = keysFromFile},
    {.name = "--owner", .value = "NAME", .help = "owner name shown in listings and ACLs (default vrel-local)",
     .take = [](ServerSettings &s, const std::string &v) {
         // Any text is accepted, the empty one included.
         s.config.owner = v;
         return std::string();
     }},
    {.name = "--data-dir", .value = "DIR",
     .help = "keep objects in DIR (created if missing) instead of memory;\n"
             "a restarted server serves the same objects. One server at\n"
             "a time: a second one on the same DIR refuses to start. A\n"
             "DIR others may write, or of another user, is refused.",
     .text = &ServerSettings::dataDir},
    {.name = "--max-object-size", .value = "N",
     .help = "largest object a PUT may store, in bytes (default 5 GiB);\n"
             "larger uploads get 400 EntityTooLarge before being read",
     .take = [](ServerSettings &s, const std::string &v) {
         // Zero is accepted here, unlike in the journal rows below.
         return parseNumber(v, s.config.maxObjectSize) ? std::string() : "bad --max-object-size: " + v;
     }},
    {.name = "--port-file", .value = "FILE",
     .help = "also write the \"listening ...\" line to FILE (atomically,\n"
             "through a new file of a random name beside it)",
     .text = &ServerSettings::portFile},
    {.name = "--journal-limit", .value = "N", .help = "requests kept in the journal (default 100000)",
     .take = [](ServerSettings &s, const std::string &v) {
         // The parse has to come first, as the test for zero reads the field it fills.
         return parseSize(v, s.journal.entries) && s.journal.entries != 0 ? std::string()
                                                                           : "bad --journal-limit: " + v;
     }},
    {.name = "--journal-bytes", .value = "N",
     .help = "bytes the journal may hold (default 64 MiB); oldest\n"
             "entries go first. Each entry keeps at most 8 KiB of\n"
             "headers (1 KiB for a refused request) and 2 KiB of path\n"
             "and of query.",
     .take = [](ServerSettings &s, const std::string &v) {
         return parseSize(v, s.journal.bytes) && s.journal.bytes != 0 ? std::string() : "bad --journal-bytes: " + v;
     }},
    {.name = "--head-timeout", .value = "MS",
     .help = "a request head must arrive whole within MS ms of its\n"
             "first byte, a TLS handshake within MS ms of the accept\n"
             "(default 5000)",
     .take = [](ServerSettings &s, const std::string &v) {
         // main's connection factory receives this limit for the TLS handshake as well, so the
         // option governs both phases.
         return parseMs(v, s.limits.headTimeoutMs) ? std::string() : "bad --head-timeout (milliseconds): " + v;
     }},
    {.name = "--idle-timeout", .value = "MS",
     .help = "a connection may wait MS ms for its next request\n"
             "(default 60000)",
     .take = [](ServerSettings &s, const std::string &v) {
         return parseMs(v, s.limits.idleTimeoutMs) ? std::string() : "bad --idle-timeout (milliseconds): " + v;
     }},
    {.name = "--max-connections", .value = "N",
     .help = "connections served at once (default 1024); at the cap\n"
             "the one idle longest is closed for a new one, or else\n"
             "one whose client has not read its answer for a second",
     .take = [](ServerSettings &s, const std::string &v) {
         // Accepts 1 to 100000.
         const bool good = parseSize(v, s.limits.maxConnections) && s.limits.maxConnections != 0 &&
                           s.limits.maxConnections <= 100000;
         return good ? std::string() : "bad --max-connections: " + v;
     }},
    {.name = "--tls-cert", .value = "FILE",
     .help = "serve HTTPS (TLS 1.2 and later) on the listen port with this\n"
             "PEM certificate chain, server certificate first",
     .text = &ServerSettings::tlsCert},
    {.name = "--tls-key", .value = "FILE", .help = "the certificate's private key (PEM); both or neither",
     .text = &ServerSettings::tlsKey},
    {.name = "--domain", .value = "NAME",
     .help = "the service's host name: a Host BUCKET.NAME addresses BUCKET\n"
             "(virtual-hosted); NAME itself and IP or localhost hosts are\n"
             "path style; any other Host is refused (400)",
     .take = [](ServerSettings &s, const std::string &v) {
         // Lowered first because validDomain knows only small letters: OSS.Localhost is stored and
         // checked as oss.localhost.
         s.config.domain = vrel::wire::asciiLowered(v);
         return validDomain(s.config.domain) ? std::string() : "not a host name for --domain: " + v;
     }},
    {.name = "--print-env",
     .help = "once ready, print the OSS_* settings for a shell (the\n"
             "first key's secret included) instead of the\n"
             "\"listening\" line, then close standard output:\n"
             "  eval \"$(vrel-oss-server --print-env ... &)\"\n"
             "With --data-dir in use by a running server, prints\n"
             "that server's settings and exits",
     .flag = &ServerSettings::printEnv},
    {.name = "--version", .help = "the version",
     .take = [](ServerSettings &, const std::string &) -> std::string {
         // Runs while the command line is still being read, so it works without a bucket or key,
         // but an error in an earlier option is reported first. std::exit flushes standard output.
         std::cout << "vrel-oss-server " << VREL_SERVER_VERSION << "\n";
         std::exit(0);
     }},
    {.name = "--help", .letter = 'h', .label = "--help", .help = "this text",
     .take = [](ServerSettings &, const std::string &) -> std::string {
         std::cout << helpText();
         std::exit(0);
     }},
};

std::string helpText() {
    // The table supplies the middle part, so a new row shows up in --help without any change here.
    return kHelpHead + vrel::options::helpLines(std::span<const Row>(kRows), kHelpColumn) + "\n" + kHelpTail;
}

}  // namespace

// Ends the process with status 2 and must not return: callers go straight on to use what they have
// just checked, as loopbackAddress does with its parsed address. _Exit flushes no streams, hence
// the explicit flush of standard output.
void fail(const std::string &message) {
    std::cerr << "vrel-oss-server: " << message << std::endl;
    std::cout.flush();
    std::_Exit(2);   // threads may be running: no static destructors under their feet
}

ServerSettings readCommandLine(int argc, char **argv) {
    ServerSettings settings;
    // Ties the table to this settings object, so that taking a row's value below writes into it.
    const vrel::options::Rows<ServerSettings> rows(kRows, settings);
    const vrel::options::RowSet *const tables[] = {&rows};
    for (int i = 1; i < argc; ++i) {
        const std::string word = argv[i];
        const vrel::options::Found row = vrel::options::findWord(tables, word);
        std::string value;
        // A known option takes the next word whatever it looks like: in --bucket --key the bucket
        // name would be --key. A switch takes no word and is handed an empty value. An unknown
        // last word cannot be told from a missing value here, which is why that message names
        // both.
        if (!row || row.spelling().takesValue()) {
            if (i + 1 >= argc) fail("unknown option or missing value: " + word + " (see --help)");
            value = argv[++i];
            if (!row) fail("unknown option: " + word + " (see --help)");
        }
        // Options take effect from left to right, and the first one that returns a message ends
        // the start.
        if (std::string why = row.take(value); !why.empty()) fail(why);
    }
    return settings;
}

}  // namespace vrel::server
