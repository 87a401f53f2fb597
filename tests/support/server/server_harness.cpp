// The harness behind server_harness.h: the server runs as a child process started with
// posix_spawn; its addresses come from its port file; control and signed requests go over
// libcurl.
#include "server_harness.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "launcher.h"
#include "wire/digest.h"
#include "wire/signature.h"
#include "wire/chars.h"
#include "wire/text.h"

// Passed to posix_spawn in launch(), so the server runs with the environment of the test process.
extern char **environ;

namespace vrel::testing {
namespace {

// Both client constructors come through here before curl_easy_init; the once flag keeps clients
// made on several threads from initialising libcurl at the same time.
void curlInit() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

size_t collectBody(char *p, size_t size, size_t n, void *out) {
    static_cast<std::string *>(out)->append(p, size * n);
    // libcurl takes any other count for a write error and aborts the transfer.
    return size * n;
}

size_t collectHeader(char *p, size_t size, size_t n, void *out) {
    auto *headers = static_cast<HeaderPairs *>(out);
    std::string_view line(p, size * n);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    if (line.substr(0, 5) == "HTTP/") {
        headers->clear();   // a new answer (after a 100 Continue)
        return size * n;
    }
    size_t colon = line.find(':');
    // The blank line that ends the header block has no colon and is dropped here.
    if (colon == std::string_view::npos) return size * n;
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    headers->emplace_back(std::string(line.substr(0, colon)), std::string(value));
    return size * n;
}

// A file that is missing or not yet written reads as an empty string, not an error; launch()
// relies on that while it polls for the port file.
std::string readFile(const std::string &path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

// An executable named in the options goes before the environment variable, and that before the
// path fixed by the build. A variable that is set but empty counts as not set.
std::string serverExecutable(const ServerOptions &o) {
    if (!o.executable.empty()) return o.executable;
    if (const char *env = std::getenv("VREL_OSS_SERVER"); env && *env) return env;
    return VREL_OSS_SERVER_PATH;
}

// "listening 127.0.0.1:P control 127.0.0.1:C", or without the control part when it is off.
bool parseListening(const std::string &line, bool withControl, uint16_t &port, uint16_t &control) {
    unsigned p = 0, c = 0;
    int end = 0;
    if (withControl) std::sscanf(line.c_str(), "listening 127.0.0.1:%u control 127.0.0.1:%u\n%n", &p, &c, &end);
    else std::sscanf(line.c_str(), "listening 127.0.0.1:%u\n%n", &p, &end);
    port = static_cast<uint16_t>(p);
    control = static_cast<uint16_t>(c);
    return end == static_cast<int>(line.size()) && p && (c || !withControl);
}

}  // namespace

// ---- JournalEntry, HttpResponse -------------------------------------------------------

std::string JournalEntry::header(std::string_view name) const {
    // The first match wins when a header is repeated. An absent header and one with an empty value
    // give the same result here; hasHeader tells them apart.
    for (const auto &[n, v] : headers)
        if (wire::equalsNoCase(n, name)) return v;
    return {};
}

bool JournalEntry::hasHeader(std::string_view name) const {
    return std::any_of(headers.begin(), headers.end(), [&](const auto &h) { return wire::equalsNoCase(h.first, name); });
}

std::string HttpResponse::header(std::string_view name) const {
    for (const auto &[n, v] : headers)
        if (wire::equalsNoCase(n, name)) return v;
    return {};
}

bool HttpResponse::hasHeader(std::string_view name) const {
    return std::any_of(headers.begin(), headers.end(), [&](const auto &h) { return wire::equalsNoCase(h.first, name); });
}

// A plain text search, not a parse: it takes the first element of that name whose opening tag has
// no attributes, and leaves entities as they stand. For a Code element holding NoSuchKey at the
// start of the body, a moves from 0 to 6, b is 15, and 9 characters are returned.
std::string HttpResponse::xmlText(std::string_view element) const {
    std::string open = "<" + std::string(element) + ">", close = "</" + std::string(element) + ">";
    size_t a = body.find(open);
    if (a == std::string::npos) return {};
    a += open.size();
    size_t b = body.find(close, a);
    return b == std::string::npos ? std::string() : body.substr(a, b - a);
}

std::string HttpResponse::errorCode() const { return xmlText("Code"); }

// ---- Fault -----------------------------------------------------------------------------

Fault Fault::answer(int status, std::string code, std::string message) {
    // The factories set just the fields that belong to their action. A test can still fill in
    // method, op, bucket, key, prefix or sub before addFault, which sends those that are not
    // empty.
    Fault f;
    f.action = Action::Status;
    f.status = status;
    f.code = std::move(code);
    f.message = std::move(message);
    return f;
}

Fault Fault::reset(When when) {
    Fault f;
    f.action = Action::Reset;
    f.when = when;
    return f;
}

Fault Fault::stall(int ms, When when) {
    Fault f;
    f.action = Action::Stall;
    f.ms = ms;
    f.when = when;
    return f;
}

Fault Fault::shortBody() { Fault f; f.action = Action::ShortBody; return f; }
Fault Fault::ignoreRange() { Fault f; f.action = Action::IgnoreRange; return f; }
Fault Fault::malformedXml() { Fault f; f.action = Action::MalformedXml; return f; }
Fault Fault::badCrc() { Fault f; f.action = Action::BadCrc; return f; }
Fault Fault::extraEntries(int extra) { Fault f; f.action = Action::ExtraEntries; f.extra = extra; return f; }

// ---- ControlClient ---------------------------------------------------------------------

ControlClient::ControlClient(std::string host, uint16_t port, std::string token)
    : base_("http://" + host + ":" + std::to_string(port)), authorization_("Authorization: Bearer " + token) {
    curlInit();
    curl_ = curl_easy_init();
    if (!curl_) throw std::runtime_error("curl_easy_init failed");
}

ControlClient::~ControlClient() { curl_easy_cleanup(static_cast<CURL *>(curl_)); }

std::string ControlClient::call(std::string_view method, std::string_view pathAndQuery) {
    CURL *c = static_cast<CURL *>(curl_);
    // Clears the options of the call before, whose body and header list are gone by now, but keeps
    // the connection open for reuse.
    curl_easy_reset(c);
    std::string url = base_ + std::string(pathAndQuery), body, m(method);
    curl_slist *headers = curl_slist_append(nullptr, authorization_.c_str());
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, m.c_str());
    if (m == "POST") curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE, 0L);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, collectBody);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &body);
    curl_easy_setopt(c, CURLOPT_TIMEOUT, 30L);
    // Keeps libcurl from using signals for its timeouts, which do not go well with a process that
    // runs several threads.
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_PROXY, "");
    CURLcode rc = curl_easy_perform(c);
    curl_slist_free_all(headers);
    long status = 0;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
    // Callers parse the returned body without a check of their own, so a failed transfer and any
    // status but 200 both end in an exception. The header list has been freed by then.
    if (rc != CURLE_OK || status != 200)
        throw std::runtime_error("control " + m + " " + std::string(pathAndQuery) + " failed: " +
                                 (rc != CURLE_OK ? curl_easy_strerror(rc) : std::to_string(status) + " " + body));
    return body;
}

void ControlClient::addFault(const Fault &f) {
    // Indexed by the value of Fault::Action, so the names must stand in the order in which the
    // enum declares its actions; an action added there needs its name at the same place here.
    static constexpr const char *kNames[] = {"status", "reset", "stall", "short-body",
                                             "ignore-range", "malformed-xml", "bad-crc", "extra-entries"};
    std::string q = "/faults?action=" + std::string(kNames[static_cast<int>(f.action)]) +
                    "&count=" + std::to_string(f.count);
    // Selectors left empty are not sent at all. Values are percent-encoded, so a key with "&" or
    // "=" in it cannot break up the query.
    auto add = [&](const char *name, const std::string &value) {
        if (!value.empty()) q += std::string("&") + name + "=" + wire::percentEncode(value, false);
    };
    if (f.when == Fault::When::MidBody) q += "&when=mid-body";
    if (f.action == Fault::Action::Status) q += "&status=" + std::to_string(f.status);
    if (f.action == Fault::Action::Stall) q += "&ms=" + std::to_string(f.ms);
    if (f.action == Fault::Action::ExtraEntries) q += "&extra=" + std::to_string(f.extra);
    add("code", f.code);
    add("message", f.message);
    add("method", f.method);
    add("op", f.op);
    add("bucket", f.bucket);
    add("key", f.key);
    add("prefix", f.prefix);
    add("sub", f.sub);
    call("POST", q);
}

void ControlClient::clearFaults() { call("DELETE", "/faults"); }

size_t ControlClient::pendingFaults() {
    std::string text = call("GET", "/faults");
    // The answer has one line for each pending fault, so the newlines are counted.
    return static_cast<size_t>(std::count(text.begin(), text.end(), '\n'));
}

std::vector<JournalEntry> ControlClient::journal() {
    std::string text = call("GET", "/journal");
    std::vector<JournalEntry> out;
    std::istringstream in(text);
    std::string line;
    JournalEntry e;
    // An entry starts at a "request" line and is stored at its "end" line, so one that is cut off
    // is not returned. Fields with other names are skipped, and a value that is not a number where
    // one is expected makes stoull or stoi throw.
    while (std::getline(in, line)) {
        size_t sp = line.find(' ');
        std::string field = line.substr(0, sp), value = sp == std::string::npos ? "" : line.substr(sp + 1);
        // A fresh entry, because the last one was moved from at its "end" line.
        if (field == "request") { e = JournalEntry{}; e.seq = std::stoull(value); }
        else if (field == "method") e.method = value;
        else if (field == "path") e.path = value;
        else if (field == "query") e.query = value;
        else if (field == "status") e.status = std::stoi(value);
        else if (field == "fault") e.fault = value;
        else if (field == "body-length") e.bodyLength = std::stoull(value);
        else if (field == "body-md5") e.bodyMd5 = value;
        else if (field == "header") {
            // For the line "header Host: a" the value is "Host: a", which splits into the name
            // "Host" and the value "a". The split is at the first colon followed by a space.
            size_t colon = value.find(": ");
            e.headers.emplace_back(value.substr(0, colon), colon == std::string::npos ? "" : value.substr(colon + 2));
        } else if (field == "end") out.push_back(std::move(e));
    }
    return out;
}

namespace {
uint64_t countIn(const std::string &text, const std::string &name) {
    // The number starts one space after the name: in "handshakes 7" it is at 10 + 1 = 11, and
    // stoull stops at the first character that is not a digit.
    size_t at = text.find(name + " ");
    if (at == std::string::npos) throw std::runtime_error("no " + name + " count in: " + text);
    return std::stoull(text.substr(at + name.size() + 1));
}
}  // namespace

// Each of the two counts asks the server afresh, so a pair read one after the other is not a
// single snapshot.
uint64_t ControlClient::connections() { return countIn(call("GET", "/connections"), "connections"); }
uint64_t ControlClient::handshakes() { return countIn(call("GET", "/connections"), "handshakes"); }

void ControlClient::clearJournal() { call("DELETE", "/journal"); }
void ControlClient::setClock(std::time_t at) { call("POST", "/clock?at=" + std::to_string(static_cast<long long>(at))); }
void ControlClient::setClockOffset(long seconds) { call("POST", "/clock?offset=" + std::to_string(seconds)); }
void ControlClient::realClock() { call("DELETE", "/clock"); }

// ---- TestServer ------------------------------------------------------------------------

TestServer::TestServer(ServerOptions options) : options_(std::move(options)) {
    // mkdtemp writes the name it chose over the X's, so this must be a writable array and not a
    // pointer to a literal.
    char dir[] = "/tmp/vrel-test-server-XXXXXX";
    if (!::mkdtemp(dir)) throw std::runtime_error("mkdtemp failed");
    workDir_ = dir;
    {
        // One line for each credential, with id, secret and, if there is one, token joined by
        // colons. The file is created readable by its owner alone.
        std::string keys;
        for (const auto &k : options_.keys)
            keys += k.id + ":" + k.secret + (k.token.empty() ? "" : ":" + k.token) + "\n";
        std::string path = workDir_ + "/keys";
        int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (fd < 0 || ::write(fd, keys.data(), keys.size()) != static_cast<ssize_t>(keys.size())) {
            if (fd >= 0) ::close(fd);
            throw std::runtime_error("cannot write the key file");
        }
        ::close(fd);
    }
    // A directory given by the caller is used in place and is not removed by the destructor. One
    // made for onDisk lies in the work directory and goes with it, but outlasts a restart. With
    // neither, the server gets no --data-dir.
    if (!options_.dataDir.empty()) {
        dataDir_ = options_.dataDir;
    } else if (options_.onDisk) {
        dataDir_ = workDir_ + "/data";
        ownDataDir_ = true;
    }
    try {
        launch(false);
    } catch (...) {
        // The destructor does not run for an object whose constructor throws, so the work
        // directory is removed here. With the error code, a removal that fails cannot replace the
        // exception on its way out.
        std::error_code ec;
        std::filesystem::remove_all(workDir_, ec);
        throw;
    }
}

TestServer::~TestServer() {
    // A status of -1 means no server was running, for instance after kill(), and is accepted.
    int status = stop();
    if (status != -1 && !(WIFEXITED(status) && WEXITSTATUS(status) == 0)) {
        // A server that crashed, leaked under the sanitizers or hung on SIGTERM is a
        // failure of the suite, even when every answer looked right.
        std::fprintf(stderr, "vrel-oss-server did not stop cleanly (wait status %d):\n%s\n", status,
                     stderrText().c_str());
        std::abort();
    }
    control_.reset();
    std::error_code ec;
    std::filesystem::remove_all(workDir_, ec);   // the own data dir lives inside it
}

std::string TestServer::controlTokenFile() const {
    return options_.controlTokenFile.empty() ? workDir_ + "/control-token" : options_.controlTokenFile;
}

std::string TestServer::hostPort() const { return "127.0.0.1:" + std::to_string(port_); }
std::string TestServer::endpoint() const {
    if (options_.tlsCert.empty()) return "http://" + hostPort();
    return "https://" + (options_.domain.empty() ? std::string("localhost") : options_.domain) + ":" +
           std::to_string(port_);
}

std::string TestServer::stdoutText() const { return readFile(workDir_ + "/stdout"); }
std::string TestServer::stderrText() const { return readFile(workDir_ + "/stderr"); }

// Starts the server and returns once it has published its addresses, with pid_, the ports and the
// control token set. With samePorts false it asks for port 0 and the system chooses; with true it
// asks for the ports of the last run, so endpoints already handed out stay good.
void TestServer::launch(bool samePorts) {
    // The file of an earlier run has to go first, or the loop below would take its old addresses
    // for those of the new process.
    std::string portFile = workDir_ + "/port";
    ::unlink(portFile.c_str());
    std::vector<std::string> args = launchCommand(
        serverExecutable(options_), {"--listen", "127.0.0.1:" + std::to_string(samePorts ? port_ : 0), "--key-file",
                                     workDir_ + "/keys", "--port-file", portFile});
    if (options_.control)
        args.insert(args.end(), {"--control", "127.0.0.1:" + std::to_string(samePorts ? controlPort_ : 0),
                                 "--control-token-file", controlTokenFile()});
    for (const auto &b : options_.buckets) args.insert(args.end(), {"--bucket", b});
    if (!options_.owner.empty()) args.insert(args.end(), {"--owner", options_.owner});
    if (!dataDir_.empty()) args.insert(args.end(), {"--data-dir", dataDir_});
    if (!options_.tlsCert.empty()) args.insert(args.end(), {"--tls-cert", options_.tlsCert});
    if (!options_.tlsKey.empty()) args.insert(args.end(), {"--tls-key", options_.tlsKey});
    if (!options_.domain.empty()) args.insert(args.end(), {"--domain", options_.domain});
    if (options_.maxObjectSize) args.insert(args.end(), {"--max-object-size", std::to_string(options_.maxObjectSize)});
    args.insert(args.end(), options_.extraArgs.begin(), options_.extraArgs.end());
    std::vector<char *> argv;
    // These pointers lead into the strings of args, which must not be changed from here until the
    // spawn.
    for (auto &a : args) argv.push_back(a.data());
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    // Opened for appending, so after a restart stdoutText() and stderrText() still hold the output
    // of the earlier runs too.
    posix_spawn_file_actions_addopen(&actions, 1, (workDir_ + "/stdout").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, (workDir_ + "/stderr").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    // Closes everything above stderr in the child. Sockets and files the test has open would
    // otherwise stay open in the server after the test closes them.
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    pid_t pid = -1;
    int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // posix_spawn returns the error number itself and need not set errno.
    if (rc != 0) throw std::runtime_error("cannot start " + args[0] + ": " + std::strerror(rc));
    pid_ = pid;

    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    for (;;) {
        int status = 0;
        // A server that dies at start is noticed and reaped here instead of being waited for until
        // the deadline.
        if (::waitpid(pid_, &status, WNOHANG) == pid_) {
            pid_ = -1;
            // This happens at most once, since the second launch runs with samePorts false and
            // throws if it fails as well. The ports may differ afterwards, so a SignedClient made
            // before keeps the old address.
            if (samePorts) {
                launch(false);   // the old ports were taken meanwhile
                return;
            }
            throw std::runtime_error("the object server exited at start: " + stderrText());
        }
        std::string line = readFile(portFile);
        // The newline shows that the line is complete; a file that is still empty or half written
        // is read again 5 ms later.
        if (!line.empty() && line.back() == '\n') {
            if (!parseListening(line, options_.control, port_, controlPort_))
                throw std::runtime_error("unexpected first line from the object server: " + line);
            if (options_.control) {
                // Made by the server before it wrote the port file.
                std::string token = readFile(controlTokenFile());
                // The token is the first line of the file, without its newline.
                controlToken_ = token.substr(0, token.find('\n'));
                if (controlToken_.empty()) throw std::runtime_error("the object server made no control token");
            }
            break;
        }
        if (std::chrono::steady_clock::now() > deadline) {
            // Kills and reaps the child, so that none is left running behind the exception.
            kill();
            throw std::runtime_error("the object server did not come up in time");
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // The old client holds the address and token of the process before; control() makes a new one
    // when next asked. A reference obtained from control() earlier is invalid after this.
    control_.reset();
}

// Returns the raw wait status, to be read with WIFEXITED and its kin, or -1 when no server was
// running.
int TestServer::stop(int signal) {
    if (pid_ <= 0) return -1;
    ::kill(pid_, signal);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    int status = 0;
    while (::waitpid(pid_, &status, WNOHANG) == 0) {
        // A server that ignores the signal for 20 seconds is killed. Its status then says it died
        // of a signal, which the destructor and restart() treat as an unclean stop.
        if (std::chrono::steady_clock::now() > deadline) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, &status, 0);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    // Once reaped, the number may be given to another process, so it must not be signalled again.
    pid_ = -1;
    return status;
}

void TestServer::kill() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    // The wait reaps the child and makes sure it is gone, and its ports released, before a start()
    // that follows. The status is dropped: dying of SIGKILL is what was asked for.
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
}

void TestServer::restart() {
    // A server that was already down gives -1 and is simply started. After an unclean stop this
    // throws and leaves it down.
    int status = stop();
    if (status != -1 && !(WIFEXITED(status) && WEXITSTATUS(status) == 0))
        throw std::runtime_error("the object server did not stop cleanly (wait status " + std::to_string(status) +
                                 "): " + stderrText());
    start();
}

void TestServer::start() {
    if (pid_ > 0) return;
    launch(true);
}

ControlClient &TestServer::control() {
    if (pid_ <= 0) throw std::runtime_error("the object server is not running");
    if (!options_.control) throw std::runtime_error("the object server was started without its control port");
    // Made on first use after each launch and kept until the next one, so calls in between share
    // one client.
    if (!control_) control_ = std::make_unique<ControlClient>(host(), controlPort_, controlToken_);
    return *control_;
}

// ---- SignedClient ----------------------------------------------------------------------

SignedClient::SignedClient(const TestServer &server, size_t keyIndex)
    : SignedClient(server.hostPort(), server.key(keyIndex)) {}

SignedClient::SignedClient(std::string hostPort, Credential credential)
    : hostPort_(std::move(hostPort)), credential_(std::move(credential)) {
    curlInit();
    curl_ = curl_easy_init();
    if (!curl_) throw std::runtime_error("curl_easy_init failed");
}

SignedClient::~SignedClient() { curl_easy_cleanup(static_cast<CURL *>(curl_)); }

std::string SignedClient::stringToSign(const HttpRequest &r, const HeaderPairs &finalHeaders) const {
    // Of the query, only the sub-resources are signed. The resource is built from bucket and key,
    // not from the target, so path-style and virtual-hosted requests sign alike.
    wire::HeaderList subs;
    for (const auto &[n, v] : r.query)
        if (wire::isSubResource(n)) subs.emplace_back(n, v);
    return wire::stringToSign(r.method, finalHeaders, wire::canonicalResource(r.bucket, r.key, subs));
}

HttpResponse SignedClient::send(const HttpRequest &r) {
    // A raw target is sent as given, without the query added; the signature is still computed from
    // bucket, key and query, so a test can make the two disagree.
    std::string target = r.rawTarget;
    if (target.empty()) {
        std::string key = wire::percentEncode(r.key, true);
        // Bucket "b" and key "k" give "/b/k", or "/k" when virtual-hosted, where the Host header
        // names the bucket. With an empty key, as for a listing, the path is "/b/".
        target = r.bucket.empty() || r.virtualHosted ? "/" + key : "/" + r.bucket + "/" + key;
        // The first parameter is joined with "?" and later ones with "&": a=1 and b=2 give
        // "?a=1&b=2".
        char sep = '?';
        for (const auto &[n, v] : r.query) {
            target += sep + wire::percentEncode(n, false) + (v.empty() ? "" : "=" + wire::percentEncode(v, false));
            sep = '&';
        }
    }
    // The signature covers this list, so the date, digest and token must be in it before
    // Authorization is computed, which is why that comes last.
    HeaderPairs headers = r.headers;
    auto has = [&](std::string_view name) {
        return std::any_of(headers.begin(), headers.end(), [&](const auto &h) { return wire::equalsNoCase(h.first, name); });
    };
    // A date is filled in when the caller gave neither header. With x-oss-date present, a Date is
    // added just when r.date asks for one.
    if (!has("Date") && !has("x-oss-date")) headers.emplace_back("Date", r.date.empty() ? wire::httpDate(std::time(nullptr)) : r.date);
    else if (!r.date.empty() && !has("Date")) headers.emplace_back("Date", r.date);
    if (r.withContentMd5) headers.emplace_back("Content-MD5", wire::base64Encode(wire::asBytes(wire::md5(r.body))));
    if (!credential_.token.empty() && !has("x-oss-security-token"))
        headers.emplace_back("x-oss-security-token", credential_.token);
    // A ready-made Authorization goes before signing, so a test can send a wrong one; with
    // neither, the request goes out anonymous.
    if (!r.authorization.empty()) headers.emplace_back("Authorization", r.authorization);
    else if (r.sign)
        headers.emplace_back("Authorization",
                             wire::authorization(credential_.id, credential_.secret, stringToSign(r, headers)));

    CURL *c = static_cast<CURL *>(curl_);
    curl_easy_reset(c);
    std::string url = "http://" + hostPort_ + target;
    curl_slist *list = nullptr;
    std::string host = r.virtualHosted ? r.bucket + ".oss-local.test:" + hostPort_.substr(hostPort_.rfind(':') + 1)
                                       : hostPort_;
    list = curl_slist_append(list, ("Host: " + host).c_str());
    bool typeSet = has("Content-Type");
    // libcurl reads "Name:" with nothing after it as an order to leave the header out; "Name;" is
    // its form for sending one with an empty value.
    for (const auto &[n, v] : headers)
        list = curl_slist_append(list, (n + (v.empty() ? ";" : ": " + v)).c_str());
    // For a request with a body libcurl would add a Content-Type of its own, which the signature
    // computed above does not include.
    if (!typeSet) list = curl_slist_append(list, "Content-Type:");
    // Without this libcurl may hold back a larger body until the server answers 100 Continue.
    list = curl_slist_append(list, "Expect:");
    list = curl_slist_append(list, "Accept:");
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, list);
    // Keys may contain "/./" or "/../"; libcurl would fold these, and the path would no longer
    // name the key that was signed.
    curl_easy_setopt(c, CURLOPT_PATH_AS_IS, 1L);
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_PROXY, "");
    curl_easy_setopt(c, CURLOPT_TIMEOUT, 120L);
    if (r.method == "HEAD") {
        // Tells libcurl that no body follows. With HEAD as a mere custom method it would wait for
        // the bytes that Content-Length announces.
        curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
    } else {
        curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, r.method.c_str());
        // An empty PUT or POST takes this path too, so that it is sent with a Content-Length of 0.
        if (!r.body.empty() || r.method == "PUT" || r.method == "POST") {
            // libcurl does not copy these bytes; r outlives the transfer, so they stay valid. The
            // size is given apart, so a body may contain zero bytes.
            curl_easy_setopt(c, CURLOPT_POSTFIELDS, r.body.data());
            curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(r.body.size()));
        }
    }
    HttpResponse resp;
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, collectBody);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &resp.body);
    curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, collectHeader);
    curl_easy_setopt(c, CURLOPT_HEADERDATA, &resp.headers);
    CURLcode rc = curl_easy_perform(c);
    curl_slist_free_all(list);
    // A failed transfer is reported here and not thrown, so that tests can look at it. The status
    // is 0 when no answer arrived at all.
    resp.curlCode = rc;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &resp.status);
    return resp;
}

HttpResponse SignedClient::put(const std::string &bucket, const std::string &key, std::string body,
                               HeaderPairs headers) {
    HttpRequest r;
    r.method = "PUT";
    r.bucket = bucket;
    r.key = key;
    r.body = std::move(body);
    r.headers = std::move(headers);
    return send(r);
}

HttpResponse SignedClient::get(const std::string &bucket, const std::string &key, HeaderPairs headers) {
    // The method is left at the default of HttpRequest, as in acl() and list().
    HttpRequest r;
    r.bucket = bucket;
    r.key = key;
    r.headers = std::move(headers);
    return send(r);
}

HttpResponse SignedClient::head(const std::string &bucket, const std::string &key) {
    HttpRequest r;
    r.method = "HEAD";
    r.bucket = bucket;
    r.key = key;
    return send(r);
}

HttpResponse SignedClient::del(const std::string &bucket, const std::string &key) {
    HttpRequest r;
    r.method = "DELETE";
    r.bucket = bucket;
    r.key = key;
    return send(r);
}

HttpResponse SignedClient::acl(const std::string &bucket, const std::string &key) {
    HttpRequest r;
    r.bucket = bucket;
    r.key = key;
    r.query = {{"acl", ""}};
    return send(r);
}

HttpResponse SignedClient::list(const std::string &bucket, HeaderPairs query) {
    HttpRequest r;
    r.bucket = bucket;
    r.query = std::move(query);
    return send(r);
}

HttpResponse SignedClient::copy(const std::string &srcBucket, const std::string &srcKey,
                                const std::string &dstBucket, const std::string &dstKey) {
    HttpRequest r;
    r.method = "PUT";
    r.bucket = dstBucket;
    r.key = dstKey;
    // The source travels in a header as "/bucket/key", with the key percent-encoded; the request
    // itself is a PUT on the destination and has no body.
    r.headers = {{"x-oss-copy-source", "/" + srcBucket + "/" + wire::percentEncode(srcKey, true)}};
    return send(r);
}

HttpResponse SignedClient::deleteMany(const std::string &bucket, const std::vector<std::string> &keys, bool quiet) {
    HttpRequest r;
    r.method = "POST";
    r.bucket = bucket;
    r.query = {{"delete", ""}};
    r.headers = {{"Content-Type", "application/xml"}};
    r.body = deleteBody(keys, quiet);
    // send() computes the digest from the finished body and signs it with the rest; OSS requires
    // it for a multi-object delete.
    r.withContentMd5 = true;
    return send(r);
}

std::string deleteBody(const std::vector<std::string> &keys, bool quiet) {
    std::string b = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Delete><Quiet>";
    b += quiet ? "true" : "false";
    b += "</Quiet>";
    // Keys appear in the order given, duplicates included, and are escaped so that "&" or "<" in a
    // key cannot break the document. An empty list gives a document without any Object element.
    for (const auto &k : keys) b += "<Object><Key>" + wire::xmlEscapeAny(k) + "</Key></Object>";
    b += "</Delete>";
    return b;
}

// Binds to port 0 to have the system choose, reads the number and closes the socket without
// listening. The port is not reserved: it stays unused just as long as no other socket takes it. 0
// means that none was found.
uint16_t unusedLoopbackPort() {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return 0;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    uint16_t port = 0;
    if (::bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr *>(&addr), &len) == 0)
        port = ntohs(addr.sin_port);
    ::close(fd);
    return port;
}

}  // namespace vrel::testing
