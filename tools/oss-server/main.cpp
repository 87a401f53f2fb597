// vrel-oss-server: a local object server speaking the OSS protocol, for tests, the demo
// and local development. Reads its options, locks and loads the data directory, then
// serves until SIGTERM or SIGINT.
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "control.h"
#include "control_access.h"
#include "http.h"
#include "service.h"
#include "store.h"
#include "tls.h"
#include "wire/chars.h"
#include "wire/decimal.h"
#include "wire/text.h"

namespace {

using namespace vrel::server;

constexpr const char *kHelp = R"help(usage: vrel-oss-server [options]

A local object server speaking the OSS protocol (signature version 1), for tests,
demos and local development. It listens on loopback only.

  --listen HOST:PORT      address to serve on (default 127.0.0.1:0; port 0 picks a
                          free port). HOST must be a loopback address or localhost.
  --control HOST:PORT     serve the control interface (faults, journal, clock; see
                          README.md) on this loopback address (port 0 picks a free
                          port). Off unless given. Anyone holding its token can
                          replay requests and overwrite objects: every control
                          request must carry "Authorization: Bearer TOKEN".
  --control-token-file FILE
                          TOKEN is the first line of FILE (required with
                          --control). When FILE is missing it is made, mode 600,
                          with a random token; a FILE others may read is refused.
  --bucket NAME           a bucket to serve (repeatable, at least one)
  --key ID:SECRET[:TOKEN] an access key pair to accept, with the security token its
                          requests must carry (repeatable). The secret shows in the
                          process list: prefer --key-file.
  --key-file FILE         key pairs, one ID:SECRET[:TOKEN] per line ('#' comments)
  --owner NAME            owner name shown in listings and ACLs (default vrel-local)
  --data-dir DIR          keep objects in DIR (created if missing) instead of memory;
                          a restarted server serves the same objects. One server at
                          a time: a second one on the same DIR refuses to start.
  --max-object-size N     largest object a PUT may store, in bytes (default 5 GiB);
                          larger uploads get 400 EntityTooLarge before being read
  --port-file FILE        also write the "listening ..." line to FILE (atomically)
  --journal-limit N       requests kept in the journal (default 100000)
  --journal-bytes N       bytes the journal may hold (default 64 MiB); oldest
                          entries go first. Each entry keeps at most 8 KiB of
                          headers (1 KiB for a refused request) and 2 KiB of path
                          and of query.
  --head-timeout MS       a request head must arrive whole within MS ms of its
                          first byte, a TLS handshake within MS ms of the accept
                          (default 5000)
  --idle-timeout MS       a connection may wait MS ms for its next request
                          (default 60000)
  --max-connections N     connections served at once (default 1024); at the cap
                          the one idle longest is closed for a new one
  --tls-cert FILE         serve HTTPS (TLS 1.2 and later) on the listen port with this
                          PEM certificate chain, server certificate first
  --tls-key FILE          the certificate's private key (PEM); both or neither
  --domain NAME           the service's host name: a Host BUCKET.NAME addresses BUCKET
                          (virtual-hosted); NAME itself and IP or localhost hosts are
                          path style; any other Host is refused (400)
  --print-env             once ready, print the OSS_* settings for a shell (the
                          first key's secret included) instead of the
                          "listening" line, then close standard output:
                            eval "$(vrel-oss-server --print-env ... &)"
                          With --data-dir in use by a running server, prints
                          that server's settings and exits
  --version               the version
  --help                  this text

The first line of standard output is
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

[[noreturn]] void fail(const std::string &message) {
    std::cerr << "vrel-oss-server: " << message << std::endl;
    std::cout.flush();
    std::_Exit(2);   // threads may be running: no static destructors under their feet
}

template <class T>
bool parseNumber(std::string_view s, T &out) {
    return vrel::wire::parseDecimal(s, out);
}

bool parseSize(std::string_view s, size_t &out) { return parseNumber(s, out); }

bool parseMs(std::string_view s, int &out) { return parseNumber(s, out) && out > 0 && out <= 3600 * 1000; }

// A value for a POSIX shell, in single quotes.
std::string shellQuoted(std::string_view v) {
    std::string out = "'";
    for (char c : v) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

// The OSS_* settings that point a client at the server of pid, for a shell to eval.
std::string environmentText(const std::string &endpoint, const std::string &bucket, const std::string &id,
                            const KeyPair &key, const std::string &pid = std::to_string(::getpid())) {
    std::string out;
    auto line = [&](const char *name, const std::string &value) {
        out += std::string(name) + "=" + shellQuoted(value) + "; export " + name + "\n";
    };
    line("OSS_ENDPOINT", endpoint);
    line("OSS_BUCKET", bucket);
    line("OSS_ACCESS_KEY_ID", id);
    line("OSS_ACCESS_KEY_SECRET", key.secret);
    if (!key.token.empty()) line("OSS_SESSION_TOKEN", key.token);
    out += "VREL_OSS_SERVER_PID=" + pid + "   # stop it with: kill \"$VREL_OSS_SERVER_PID\"\n";
    return out;
}

// Holds DIR/.lock for the life of the process, so a second server cannot serve (and
// overwrite) the same objects. The lock goes with the process, however it ends. With
// --print-env a second start on the directory prints the settings of the server that
// holds it (its endpoint is in DIR/.endpoint) and exits.
void lockDataDir(const std::string &dir, bool printEnv, const std::function<void(const std::string &, const std::string &)> &printRunning) {
    std::string path = dir + "/.lock";
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) fail("cannot open " + path + ": " + std::strerror(errno));
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        if (errno != EWOULDBLOCK) fail("cannot lock " + path + ": " + std::strerror(errno));
        char pid[32] = {};
        [[maybe_unused]] ssize_t n = ::pread(fd, pid, sizeof pid - 1, 0);
        std::string holder(pid);
        while (!holder.empty() && (holder.back() == '\n' || holder.back() == ' ')) holder.pop_back();
        std::ifstream endpointFile(dir + "/.endpoint");
        std::string endpoint;
        if (printEnv && std::getline(endpointFile, endpoint) && !endpoint.empty() && !holder.empty()) {
            printRunning(endpoint, holder);
            std::exit(0);
        }
        fail("the data directory " + dir + " is in use by another vrel-oss-server" +
             (holder.empty() ? std::string() : " (pid " + holder + ")") + "; stop it or choose another --data-dir");
    }
    std::string pid = std::to_string(::getpid()) + "\n";
    if (::ftruncate(fd, 0) != 0 || ::pwrite(fd, pid.data(), pid.size(), 0) < 0) {
        // The pid is only a hint for the message above; the lock is what counts.
    }
    // fd stays open (and locked) until the process exits.
}

// Many idle clients each hold a descriptor: take what the hard limit allows.
void raiseDescriptorLimit() {
    rlimit l{};
    if (::getrlimit(RLIMIT_NOFILE, &l) == 0 && l.rlim_cur < l.rlim_max) {
        l.rlim_cur = l.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &l);
    }
}

// ID:SECRET[:TOKEN]. The text is never echoed back: it holds a secret.
bool addKey(std::string_view text, ServiceConfig &config, std::vector<std::string> &order) {
    size_t c1 = text.find(':');
    if (c1 == std::string_view::npos || c1 == 0) return false;
    std::string_view rest = text.substr(c1 + 1);
    size_t c2 = rest.find(':');
    KeyPair pair;
    pair.secret = rest.substr(0, c2);
    if (c2 != std::string_view::npos) {
        pair.token = rest.substr(c2 + 1);
        if (pair.token.empty()) return false;
    }
    if (pair.secret.empty()) return false;
    std::string id(text.substr(0, c1));
    if (!config.keys.count(id)) order.push_back(id);
    config.keys[id] = std::move(pair);
    return true;
}

// A DNS name of labels of a-z, 0-9 and -, and not an address (those are path style).
bool validDomain(const std::string &name) {
    if (name.empty() || name.size() > 253 || vrel::wire::isPathStyleHost(name)) return false;
    size_t label = 0;
    for (char c : name) {
        if (c == '.') {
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

Address loopbackAddress(const std::string &text, const char *option) {
    auto a = parseAddress(text);
    if (!a) fail(std::string("bad ") + option + " address (expected HOST:PORT): " + text);
    std::string host = a->host.find(':') != std::string::npos ? "[" + a->host + "]" : a->host;
    if (!vrel::wire::isLoopbackHost(host)) fail(std::string(option) + " must be a loopback address: " + text);
    return *a;
}

void makeDirs(const std::string &dir) {
    for (size_t at = 1; at <= dir.size(); ++at) {
        if (at != dir.size() && dir[at] != '/') continue;
        std::string part = dir.substr(0, at);
        if (::mkdir(part.c_str(), 0700) != 0 && errno != EEXIST)
            fail("cannot create " + part + ": " + std::strerror(errno));
    }
}

void writeFileAtomically(const std::string &path, const std::string &text) {
    std::string temp = path + ".tmp-" + std::to_string(::getpid());
    {
        std::ofstream f(temp, std::ios::trunc);
        f << text;
        f.flush();
        if (!f) fail("cannot write " + temp);
    }
    if (std::rename(temp.c_str(), path.c_str()) != 0) fail("cannot rename " + temp + " to " + path);
}

}  // namespace

int main(int argc, char **argv) {
    ServiceConfig config;
    std::vector<std::string> buckets;
    std::vector<std::string> keyOrder;
    std::string listen = "127.0.0.1:0", controlAt, controlTokenFile, dataDir, portFile, tlsCert, tlsKey;
    JournalLimits journal;
    ServerLimits limits;
    bool printEnv = false;
    std::vector<std::string> args(argv + 1, argv + argc);
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string &a = args[i];
        if (a == "--help" || a == "-h") {
            std::cout << kHelp;
            return 0;
        }
        if (a == "--version") {
            std::cout << "vrel-oss-server " << VREL_SERVER_VERSION << "\n";
            return 0;
        }
        if (a == "--print-env") {
            printEnv = true;
            continue;
        }
        if (i + 1 >= args.size()) fail("unknown option or missing value: " + a + " (see --help)");
        const std::string &v = args[++i];
        if (a == "--listen") listen = v;
        else if (a == "--control") controlAt = v;
        else if (a == "--control-token-file") controlTokenFile = v;
        else if (a == "--bucket") {
            if (!vrel::wire::isValidBucketName(v)) fail("not a valid bucket name: " + v);
            buckets.push_back(v);
        } else if (a == "--key") {
            if (!addKey(v, config, keyOrder)) fail("bad --key value (expected ID:SECRET[:TOKEN])");
        } else if (a == "--key-file") {
            std::ifstream f(v);
            if (!f) fail("cannot read the key file " + v);
            std::string line;
            for (int n = 1; std::getline(f, line); ++n) {
                if (!line.empty() && line.back() == '\r') line.pop_back();
                if (line.empty() || line[0] == '#') continue;
                if (!addKey(line, config, keyOrder))
                    fail("bad line " + std::to_string(n) + " in the key file (expected ID:SECRET[:TOKEN])");
            }
        } else if (a == "--owner") config.owner = v;
        else if (a == "--data-dir") dataDir = v;
        else if (a == "--port-file") portFile = v;
        else if (a == "--max-object-size") {
            if (!parseNumber(v, config.maxObjectSize)) fail("bad --max-object-size: " + v);
        } else if (a == "--tls-cert") tlsCert = v;
        else if (a == "--tls-key") tlsKey = v;
        else if (a == "--domain") {
            config.domain = vrel::wire::asciiLowered(v);
            if (!validDomain(config.domain)) fail("not a host name for --domain: " + v);
        } else if (a == "--journal-limit") {
            if (!parseSize(v, journal.entries) || journal.entries == 0) fail("bad --journal-limit: " + v);
        } else if (a == "--journal-bytes") {
            if (!parseSize(v, journal.bytes) || journal.bytes == 0) fail("bad --journal-bytes: " + v);
        } else if (a == "--head-timeout") {
            if (!parseMs(v, limits.headTimeoutMs)) fail("bad --head-timeout (milliseconds): " + v);
        } else if (a == "--idle-timeout") {
            if (!parseMs(v, limits.idleTimeoutMs)) fail("bad --idle-timeout (milliseconds): " + v);
        } else if (a == "--max-connections") {
            if (!parseSize(v, limits.maxConnections) || limits.maxConnections == 0 || limits.maxConnections > 100000)
                fail("bad --max-connections: " + v);
        } else {
            fail("unknown option: " + a + " (see --help)");
        }
    }
    if (buckets.empty()) fail("no bucket given (--bucket NAME)");
    if (config.keys.empty()) fail("no key given (--key ID:SECRET or --key-file FILE)");
    if (tlsCert.empty() != tlsKey.empty()) fail("--tls-cert and --tls-key go together");
    const std::string domain = config.domain;
    Address mainAddress = loopbackAddress(listen, "--listen");
    if (controlAt.empty() != controlTokenFile.empty())
        fail("--control and --control-token-file go together: the control port is for the holder of its token only");
    std::optional<Address> controlAddress;
    if (!controlAt.empty()) controlAddress = loopbackAddress(controlAt, "--control");

    // Signals are taken by sigwait below; the threads started from here inherit the mask.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGTERM);
    sigaddset(&stopSignals, SIGINT);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
    signal(SIGPIPE, SIG_IGN);

    raiseDescriptorLimit();
    try {
        if (!dataDir.empty()) {
            makeDirs(dataDir);
            lockDataDir(dataDir, printEnv, [&](const std::string &endpoint, const std::string &pid) {
                std::cout << "# the server already running on " << dataDir << "\n"
                          << environmentText(endpoint, buckets.front(), keyOrder.front(), config.keys.at(keyOrder.front()),
                                             pid)
                          << std::flush;
            });
        }
        Store store(buckets, dataDir);
        for (const auto &problem : store.load()) std::cerr << "vrel-oss-server: " << problem << "\n";
        Control control(journal);
        KeyPair firstKey = config.keys.at(keyOrder.front());
        OssService service(std::move(config), store, control);
        StopSignal stop;
        HttpServer objects(service, stop, limits);
        // The control port only for the holder of the token, and only when asked for.
        std::unique_ptr<ControlAccess> access;
        std::unique_ptr<ControlHandler> controlHandler;
        std::unique_ptr<HttpServer> controller;
        if (controlAddress) {
            access = std::make_unique<ControlAccess>(loadControlToken(controlTokenFile));
            controlHandler = std::make_unique<ControlHandler>(control, *access);
            controller = std::make_unique<HttpServer>(*controlHandler, stop);
        }
        std::unique_ptr<TlsContext> tls;
        if (!tlsCert.empty()) tls = std::make_unique<TlsContext>(tlsCert, tlsKey);
        objects.setConnectionFactory(
            [&control, &tls](int fd, const Wake &wake, int headTimeoutMs) -> std::unique_ptr<Connection> {
                control.countConnection();
                if (!tls) return std::make_unique<SocketConnection>(fd, &wake);
                return acceptTls(*tls, fd, wake, headTimeoutMs, [&control] { control.countHandshake(); });
            });
        objects.listen(mainAddress);
        if (controller) controller->listen(*controlAddress);
        std::string line = "listening " + objects.address().text() +
                           (controller ? " control " + controller->address().text() : std::string()) + "\n";
        objects.start();
        if (controller) controller->start();
        const std::string endpoint = tlsCert.empty() ? "http://" + objects.address().text()
                                                     : "https://" + (domain.empty() ? "localhost" : domain) + ":" +
                                                           std::to_string(objects.address().port);
        // A second start with --print-env on this data directory reads it here.
        if (!dataDir.empty()) writeFileAtomically(dataDir + "/.endpoint", endpoint + "\n");
        if (printEnv) {
            std::cout << environmentText(endpoint, buckets.front(), keyOrder.front(), firstKey) << std::flush;
            // Standard output ends here, so $(...) returns while the server goes on.
            int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
            if (null >= 0) ::dup2(null, STDOUT_FILENO);
        } else {
            std::cout << line << std::flush;
        }
        // Last: whoever waits for the port file finds the server ready and its line out.
        if (!portFile.empty()) writeFileAtomically(portFile, line);

        int sig = 0;
        sigwait(&stopSignals, &sig);
        stop.stop();
        objects.stop();
        if (controller) controller->stop();
    } catch (const std::exception &e) {
        fail(e.what());
    }
    return 0;
}
