// Test harness around the local object server (tools/oss-server): start it as a child
// process on free loopback ports with given buckets, keys and options, script its faults
// and read its journal through the control port, and send signed requests over libcurl.
//
// Typical use:
//
//     vrel::testing::TestServer server({.buckets = {"demo"}});
//     vrel::testing::SignedClient client(server);           // first key of the server
//     auto put = client.put("demo", "a/b.txt", "hello");
//     EXPECT_EQ(put.status, 200);
//     server.control().addFault(vrel::testing::Fault::status(503, "ServiceUnavailable")
//                                   .onOp("get").times(2));
//     auto journal = server.control().journal();
//     server.restart();                                     // same ports, same data dir
//
// Every call throws std::runtime_error when the harness itself cannot do its job (the
// server does not start, the control port does not answer); answers of the object
// server, errors included, are returned, never thrown.
#ifndef VREL_TESTS_SERVER_HARNESS_H
#define VREL_TESTS_SERVER_HARNESS_H

#include <sys/types.h>

#include <csignal>

#include <cstdint>
#include <ctime>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vrel::testing {

using HeaderPairs = std::vector<std::pair<std::string, std::string>>;

// One access key pair the server accepts; a non-empty token must then come with every
// request signed by this key (x-oss-security-token).
struct Credential {
    std::string id;
    std::string secret;
    std::string token;
};

struct ServerOptions {
    std::vector<std::string> buckets = {"demo"};
    std::vector<Credential> keys = {{"vrel-test-key", "vrel-test-secret/+=0123456789", ""}};
    std::string owner;                 // owner display name; empty: the server's default
    bool onDisk = false;               // keep objects in a fresh temp dir, removed at the end
    std::string dataDir;               // an existing dir to use instead (kept); implies onDisk
    uint64_t maxObjectSize = 0;        // 0: the server's default
    // HTTPS on the object port with these PEM files, and virtual-hosted addressing of
    // BUCKET.domain; the endpoint is then https://domain:PORT.
    std::string tlsCert;
    std::string tlsKey;
    std::string domain;
    // The control port, with the token file the server makes in the work directory; off,
    // the server is started without --control, as a user's would be by default.
    bool control = true;
    std::string controlTokenFile;      // empty: one the server makes in the work directory
    std::vector<std::string> extraArgs;
    std::string executable;            // empty: the vrel-oss-server built with the tests
                                       // (or $VREL_OSS_SERVER when set)
};

// One request as the server's journal recorded it.
struct JournalEntry {
    uint64_t seq = 0;                  // 1, 2, ... since the last clear
    std::string method;
    std::string path;                  // raw request path, as sent (still percent-encoded)
    std::string query;                 // raw query string without "?", as sent
    HeaderPairs headers;               // in arrival order; a security token reads "(redacted)"
    uint64_t bodyLength = 0;
    std::string bodyMd5;               // lower-case hex MD5 of the body received
    int status = 0;                    // status answered (0: connection dropped before one)
    std::string fault;                 // the fault applied ("status 503", "reset before", ...)
                                       // empty when none

    // First header of that name (any case); empty when absent.
    std::string header(std::string_view name) const;
    bool hasHeader(std::string_view name) const;
};

// A scripted misbehaviour for the next `count` requests that match. Matching fields left
// empty match anything. Faults are consumed in the order they were added: a request takes
// the first one that matches and still has uses.
struct Fault {
    enum class Action {
        Status,        // answer status/code/message instead of doing the request
        Reset,         // reset the connection (before: request not done; midBody: done)
        Stall,         // wait ms before the answer (then done normally) or mid body
        ShortBody,     // send about half the body that Content-Length promises, then close
        IgnoreRange,   // answer a ranged GET with 200 and the whole object
        MalformedXml,  // the XML body of the answer is cut short and broken
        BadCrc,        // x-oss-hash-crc64ecma of the answer is wrong (the PUT is still stored)
        ExtraEntries,  // a listing answers `extra` more entries than max-keys asked for
    };
    enum class When { Before, MidBody };

    Action action = Action::Status;
    When when = When::Before;
    int count = 1;
    // Matching.
    std::string method;                // "GET", "PUT", ...
    std::string op;                    // put copy get head acl delete list multi-delete
    std::string bucket;
    std::string key;                   // exact key
    std::string prefix;                // key prefix
    std::string sub;                   // sub-resource: "acl", "delete", or "none"
    // Parameters.
    int status = 0;
    std::string code;
    std::string message;
    int ms = 0;
    int extra = 1;

    static Fault answer(int status, std::string code, std::string message = {});
    static Fault reset(When when = When::Before);
    static Fault stall(int ms, When when = When::Before);
    static Fault shortBody();
    static Fault ignoreRange();
    static Fault malformedXml();
    static Fault badCrc();
    static Fault extraEntries(int extra = 1);

    Fault &times(int n) { count = n; return *this; }
    Fault &onMethod(std::string m) { method = std::move(m); return *this; }
    Fault &onOp(std::string o) { op = std::move(o); return *this; }
    Fault &onBucket(std::string b) { bucket = std::move(b); return *this; }
    Fault &onKey(std::string k) { key = std::move(k); return *this; }
    Fault &onPrefix(std::string p) { prefix = std::move(p); return *this; }
    Fault &onSub(std::string s) { sub = std::move(s); return *this; }
};

// Speaks the server's control interface (see tools/oss-server/README.md), with its token.
class ControlClient {
public:
    ControlClient(std::string host, uint16_t port, std::string token);
    ~ControlClient();
    ControlClient(const ControlClient &) = delete;
    ControlClient &operator=(const ControlClient &) = delete;

    void addFault(const Fault &fault);
    void clearFaults();
    size_t pendingFaults();            // faults with uses left

    std::vector<JournalEntry> journal();
    void clearJournal();

    // Connections the object port accepted, and TLS handshakes it completed, since start.
    uint64_t connections();
    uint64_t handshakes();

    void setClock(std::time_t at);     // the server's clock stands still at `at`
    void setClockOffset(long seconds); // the server's clock runs `seconds` off real time
    void realClock();

    // A raw control request; returns the body, throws unless the answer is 200.
    std::string call(std::string_view method, std::string_view pathAndQuery);

private:
    std::string base_;
    std::string authorization_;
    void *curl_;
};

class TestServer {
public:
    // Starts the server; throws std::runtime_error when it does not come up.
    explicit TestServer(ServerOptions options = {});
    // Stops it and removes a temp data dir. A server that does not exit with status 0
    // (a crash, a sanitizer report, a hang on SIGTERM) aborts the test process, with the
    // server's standard error shown.
    ~TestServer();
    TestServer(const TestServer &) = delete;
    TestServer &operator=(const TestServer &) = delete;

    // Sends the signal (SIGTERM: a clean stop) and waits; returns the waitpid status, or
    // -1 when the server was not running. A server that does not stop within 20 s is
    // killed (the status then shows SIGKILL).
    int stop(int signal = SIGTERM);
    void kill();                       // SIGKILL and wait (a crash)
    void start();                      // after stop/kill: same ports when free, same data
    // stop() then start(); throws when the stop was not a clean exit.
    void restart();
    bool running() const { return pid_ > 0; }
    pid_t pid() const { return pid_; }   // for reading the server's /proc entries

    std::string host() const { return "127.0.0.1"; }
    uint16_t port() const { return port_; }
    uint16_t controlPort() const { return controlPort_; }   // 0 when the control port is off
    std::string controlTokenFile() const;
    const std::string &controlToken() const { return controlToken_; }
    std::string hostPort() const;      // "127.0.0.1:PORT"
    std::string endpoint() const;      // "http://127.0.0.1:PORT"; with TLS "https://DOMAIN:PORT"
    const std::string &dataDir() const { return dataDir_; }   // empty when in memory
    const ServerOptions &options() const { return options_; }
    const Credential &key(size_t i = 0) const { return options_.keys.at(i); }

    ControlClient &control();          // throws when the control port is off
    // Everything the server wrote to standard output / standard error so far.
    std::string stdoutText() const;
    std::string stderrText() const;

private:
    void launch(bool samePorts);
    ServerOptions options_;
    std::string dataDir_;
    bool ownDataDir_ = false;
    std::string workDir_;              // port file, key file, stderr file
    pid_t pid_ = -1;
    uint16_t port_ = 0;
    uint16_t controlPort_ = 0;
    std::string controlToken_;
    std::unique_ptr<ControlClient> control_;
};

// A request to send; the client fills Host, Date, Authorization and Content-Length.
struct HttpRequest {
    std::string method = "GET";
    std::string bucket;                // empty: no bucket (service-level request)
    std::string key;                   // raw key; percent-encoded into the path
    HeaderPairs query;                 // in order; {"acl", ""} gives "?acl"
    HeaderPairs headers;               // extra headers (x-oss-*, Range, Content-Type, ...)
    std::string body;
    bool withContentMd5 = false;       // add Content-MD5 of the body
    bool virtualHosted = false;        // Host "BUCKET.HOST", path "/KEY" (else path style)
    std::string date;                  // Date header; empty: now
    bool sign = true;                  // false: no Authorization header
    std::string authorization;         // used as is when set (tampered signatures)
    std::string rawTarget;             // sent as the request target when set
};

struct HttpResponse {
    long status = 0;                   // 0 when there was no HTTP answer
    int curlCode = 0;                  // CURLcode of the transfer
    HeaderPairs headers;
    std::string body;

    std::string header(std::string_view name) const;   // any case; empty when absent
    bool hasHeader(std::string_view name) const;
    std::string errorCode() const;     // <Code> of an XML error body
    std::string xmlText(std::string_view element) const;   // first <element> text, raw
};

// Signs and sends requests to one server over one kept-alive libcurl handle.
class SignedClient {
public:
    explicit SignedClient(const TestServer &server, size_t keyIndex = 0);
    SignedClient(std::string hostPort, Credential credential);
    ~SignedClient();
    SignedClient(const SignedClient &) = delete;
    SignedClient &operator=(const SignedClient &) = delete;

    HttpResponse send(const HttpRequest &request);

    HttpResponse put(const std::string &bucket, const std::string &key, std::string body,
                     HeaderPairs headers = {});
    HttpResponse get(const std::string &bucket, const std::string &key, HeaderPairs headers = {});
    HttpResponse head(const std::string &bucket, const std::string &key);
    HttpResponse del(const std::string &bucket, const std::string &key);
    HttpResponse acl(const std::string &bucket, const std::string &key);
    HttpResponse list(const std::string &bucket, HeaderPairs query = {});
    HttpResponse copy(const std::string &srcBucket, const std::string &srcKey,
                      const std::string &dstBucket, const std::string &dstKey);
    // POST ?delete with the keys, Content-MD5 included.
    HttpResponse deleteMany(const std::string &bucket, const std::vector<std::string> &keys,
                            bool quiet);

    // The string to sign and Authorization value this client would send.
    std::string stringToSign(const HttpRequest &request, const HeaderPairs &finalHeaders) const;

    const Credential &credential() const { return credential_; }

private:
    std::string hostPort_;
    Credential credential_;
    void *curl_;
};

// The body of a multi-delete request for these keys (XML-escaped).
std::string deleteBody(const std::vector<std::string> &keys, bool quiet);

// A loopback port that was free a moment ago (bound, read and released), for tests that
// need an address where nothing listens. 0 when no port could be had.
uint16_t unusedLoopbackPort();

}  // namespace vrel::testing

#endif
