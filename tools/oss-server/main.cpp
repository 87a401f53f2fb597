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
#include "files.h"
#include "http.h"
#include "options.h"
#include "service.h"
#include "store.h"
#include "tls.h"
#include "wire/chars.h"
#include "wire/text.h"

namespace {

using namespace vrel::server;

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

}  // namespace

int main(int argc, char **argv) {
    ServerSettings settings = readCommandLine(argc, argv);
    ServiceConfig &config = settings.config;
    const std::vector<std::string> &buckets = settings.buckets, &keyOrder = settings.keyOrder;
    const std::string &listen = settings.listen, &controlAt = settings.controlAt,
                      &controlTokenFile = settings.controlTokenFile, &dataDir = settings.dataDir,
                      &portFile = settings.portFile, &tlsCert = settings.tlsCert, &tlsKey = settings.tlsKey;
    const bool printEnv = settings.printEnv;
    if (buckets.empty()) fail("no bucket given (--bucket NAME)");
    if (config.keys.empty()) fail("no key given (--key ID:SECRET or --key-file FILE)");
    if (tlsCert.empty() != tlsKey.empty()) fail("--tls-cert and --tls-key go together");
    const std::string domain = config.domain;
    Address mainAddress = loopbackAddress(listen, "--listen");
    if (controlAt.empty() != controlTokenFile.empty())
        fail("--control and --control-token-file go together: the control port is for the holder of its token only");
    std::optional<Address> controlAddress;
    if (!controlAt.empty()) controlAddress = loopbackAddress(controlAt, "--control");

    signal(SIGPIPE, SIG_IGN);

    raiseDescriptorLimit();
    try {
        if (!dataDir.empty()) {
            makeDirs(dataDir);
            checkDataDirectory(dataDir);
            lockDataDir(dataDir, printEnv, [&](const std::string &endpoint, const std::string &pid) {
                std::cout << "# the server already running on " << dataDir << "\n"
                          << environmentText(endpoint, buckets.front(), keyOrder.front(), config.keys.at(keyOrder.front()),
                                             pid)
                          << std::flush;
            });
        }
        Store store(buckets, dataDir);
        for (const auto &problem : store.load()) std::cerr << "vrel-oss-server: " << problem << "\n";
        Control control(settings.journal);
        KeyPair firstKey = config.keys.at(keyOrder.front());
        OssService service(std::move(config), store, control);
        StopSignal stop;
        HttpServer objects(service, stop, settings.limits);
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
        // From here the stop signals are taken by sigwait below, and the threads started
        // now inherit the mask. Until here they end the process as they would any other,
        // whatever stage of the start it is in (reading a file that never ends, say).
        sigset_t stopSignals;
        sigemptyset(&stopSignals);
        sigaddset(&stopSignals, SIGTERM);
        sigaddset(&stopSignals, SIGINT);
        pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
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
