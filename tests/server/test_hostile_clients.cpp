// The server against clients it does not trust: unauthenticated uploads refused from the
// head with no body read, bodies streamed to disk, a journal that stays within its cap,
// heads with a deadline, and idle connections that cannot lock a signed client out, nor
// take the place of a request already sent, even on a server short of CPU.
#include <gtest/gtest.h>

#include <sched.h>
#include <signal.h>
#include <sys/socket.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "helpers.h"
#include "server_harness.h"
#include "wire/digest.h"

namespace vrel::testing {
namespace {

using Clock = std::chrono::steady_clock;

constexpr long long kMiB = 1024;   // in the kB of /proc

// Sends up to `bytes` of body on fd, stopping quietly when the server has closed.
void sendBody(int fd, size_t bytes) {
    std::string chunk(1 << 20, 'x');
    for (size_t sent = 0; sent < bytes; sent += chunk.size())
        if (::send(fd, chunk.data(), std::min(chunk.size(), bytes - sent), MSG_NOSIGNAL) <= 0) return;
}

TEST(UntrustedUploads, AreRefusedFromTheHeadWithoutReadingTheBody) {
    TestServer server;
    const std::string big = "Content-Length: 536870912\r\n";   // 512 MiB announced
    const std::string date = "Date: " + wire::httpDate(std::time(nullptr)) + "\r\n";
    struct Case {
        const char *name;
        std::string head;
        int status;
        const char *code;
    } cases[] = {
        {"unsigned", "PUT /demo/big HTTP/1.1\r\nHost: 127.0.0.1\r\n" + date + big + "\r\n", 403, "AccessDenied"},
        {"unknown key", "PUT /demo/big HTTP/1.1\r\nHost: 127.0.0.1\r\n" + date +
                            "Authorization: OSS nobody:AAAAAAAAAAAAAAAAAAAAAAAAAAA=\r\n" + big + "\r\n",
         403, "InvalidAccessKeyId"},
        {"wrong signature", "PUT /demo/big HTTP/1.1\r\nHost: 127.0.0.1\r\n" + date + "Authorization: OSS " +
                                server.key().id + ":AAAAAAAAAAAAAAAAAAAAAAAAAAA=\r\n" + big + "\r\n",
         403, "SignatureDoesNotMatch"},
        {"no such bucket", "PUT /other/big HTTP/1.1\r\nHost: 127.0.0.1\r\n" + date + big + "\r\n", 404,
         "NoSuchBucket"},
    };
    long long before = peakRssKiB(server);
    ASSERT_GT(before, 0);
    for (const auto &c : cases) {
        int fd = connectTo(server.port());
        ASSERT_GE(fd, 0);
        sendText(fd, c.head);
        // The answer comes before any body byte is sent, and the connection then closes.
        std::string answer = receive(fd, 3000, "</Error>\n");
        EXPECT_EQ(statusOf(answer), c.status) << c.name << "\n" << answer;
        EXPECT_NE(answer.find(c.code), std::string::npos) << c.name;
        EXPECT_NE(answer.find("Connection: close"), std::string::npos) << c.name;
        // A client that sends its body anyway is not read into memory.
        sendBody(fd, 96u << 20);
        ::close(fd);
    }
    EXPECT_LT(peakRssKiB(server) - before, 32 * kMiB) << "the server's memory grew with refused bodies";
    // The refused entries in the journal record no body.
    for (const auto &e : server.control().journal()) EXPECT_EQ(e.bodyLength, 0u) << e.path;
}

TEST(UntrustedUploads, AnExpectedBodyThatIsRefusedIsNeverAskedFor) {
    TestServer server;
    int fd = connectTo(server.port());
    ASSERT_GE(fd, 0);
    sendText(fd, "PUT /demo/big HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 1000\r\n"
                 "Expect: 100-continue\r\n\r\n");
    std::string answer = receive(fd, 3000);
    ::close(fd);
    EXPECT_EQ(statusOf(answer), 403) << answer;
    EXPECT_EQ(answer.find("100 Continue"), std::string::npos) << answer;
}

TEST(UntrustedUploads, AnAcceptedLargeBodyGoesToDiskNotMemory) {
    ServerOptions options;
    options.onDisk = true;
    TestServer server(options);
    const size_t size = 192u << 20;
    long long before = peakRssKiB(server);
    int fd = connectTo(server.port());
    ASSERT_GE(fd, 0);
    sendText(fd, signedHead(server, "PUT", "large", "Content-Length: " + std::to_string(size) + "\r\n\r\n"));
    sendBody(fd, size);
    std::string answer = receive(fd, 30000, "\r\n\r\n");
    ::close(fd);
    EXPECT_EQ(statusOf(answer), 200) << answer;
    EXPECT_LT(peakRssKiB(server) - before, 48 * kMiB) << "the body was held in memory";
    auto head = SignedClient(server).head("demo", "large");
    EXPECT_EQ(head.header("Content-Length"), std::to_string(size));
    // The ETag is the body's MD5, computed as it streamed.
    EXPECT_EQ(head.header("ETag"), "\"" + wire::hexUpper(wire::asBytes(wire::md5(std::string(size, 'x')))) + "\"");
}

TEST(Journal, StaysWithinItsCapAndKeepsRefusedRequestsSmall) {
    ServerOptions options;
    options.extraArgs = {"--journal-bytes", "2000000"};
    TestServer server(options);
    std::string headers;
    for (int i = 0; i < 150; ++i) headers += "X-Filler-" + std::to_string(i) + ": " + std::string(380, 'f') + "\r\n";
    const std::string request = "GET /demo/k HTTP/1.1\r\nHost: 127.0.0.1\r\n" + headers + "\r\n";   // ~58 KB
    const int perSender = 250, senderCount = 8;
    std::vector<std::thread> senders;
    for (int c = 0; c < senderCount; ++c) {
        // Each refusal closes its connection: the next request comes on a new one.
        senders.emplace_back([&] {
            for (int i = 0; i < perSender; ++i) rawExchange(server.port(), request, 3000);
        });
    }
    for (auto &t : senders) t.join();
    auto journal = server.control().journal();
    ASSERT_FALSE(journal.empty());
    EXPECT_EQ(journal.back().seq, static_cast<uint64_t>(perSender * senderCount));
    size_t kept = 0;
    for (const auto &e : journal) {
        size_t headerBytes = 0;
        for (const auto &[n, v] : e.headers) headerBytes += n.size() + v.size();
        EXPECT_LE(headerBytes, 1024u) << "a refused request's entry keeps only a little";
        kept += headerBytes + e.path.size() + e.query.size();
    }
    EXPECT_LE(kept, 2000000u);
}

// A connection that is open and sends `bytes` (nothing, or part of a head), then waits.
std::vector<int> holdConnections(uint16_t port, int n, const std::string &bytes) {
    std::vector<int> fds;
    for (int i = 0; i < n; ++i) {
        int fd = connectTo(port);
        if (fd < 0) break;
        if (!bytes.empty()) sendText(fd, bytes);
        fds.push_back(fd);
    }
    return fds;
}

TEST(Connections, ASignedClientIsServedWhileManyIdleOrTricklingOnesAreOpen) {
    allowDescriptors(4096);
    struct Case {
        const char *name;
        std::string bytes;
    } cases[] = {{"idle", ""}, {"trickling a head", "GET /demo/k HTTP/1.1\r\nHo"}};
    for (const auto &c : cases) {
        TestServer server;
        ASSERT_EQ(SignedClient(server).put("demo", "k", "served").status, 200);
        std::vector<int> held = holdConnections(server.port(), 1100, c.bytes);
        EXPECT_EQ(held.size(), 1100u) << c.name;
        // A new client, on a new connection, still gets its answer.
        SignedClient client(server);
        auto got = client.get("demo", "k");
        EXPECT_EQ(got.status, 200) << c.name << " curl " << got.curlCode;
        EXPECT_EQ(got.body, "served") << c.name;
        for (int fd : held) ::close(fd);
    }
}

// The server as a loaded machine runs it: every thread on one CPU, so a connection it
// evicts ends only when the accepting thread lets it run. Frozen meanwhile (SIGSTOP), so
// a burst of connections waits for it in the backlog; it goes on when this ends.
class FrozenOnOneCpu {
public:
    explicit FrozenOnOneCpu(pid_t pid) : pid_(pid) {
        cpu_set_t mine;
        CPU_ZERO(&mine);
        ::sched_getaffinity(0, sizeof mine, &mine);
        int cpu = 0;
        while (cpu < CPU_SETSIZE - 1 && !CPU_ISSET(cpu, &mine)) ++cpu;
        ::kill(pid_, SIGSTOP);
        cpu_set_t one;
        CPU_ZERO(&one);
        CPU_SET(cpu, &one);
        // New threads take the affinity of the thread that starts them.
        for (const auto &task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid_) + "/task"))
            pinned_ = ::sched_setaffinity(std::stoi(task.path().filename().string()), sizeof one, &one) == 0 && pinned_;
    }
    ~FrozenOnOneCpu() { thaw(); }
    bool pinned() const { return pinned_; }
    void thaw() {
        if (pid_ > 0) ::kill(pid_, SIGCONT);
        pid_ = -1;
    }

private:
    pid_t pid_;
    bool pinned_ = true;
};

TEST(Connections, ABurstAtTheCapOnABusyServerClosesIdleOnesNotTheNewClient) {
    struct Case {
        const char *name;
        std::string bytes;
    } cases[] = {{"idle", ""}, {"trickling a head", "GET /demo/k HTTP/1.1\r\nHo"}};
    for (const auto &c : cases) {
        ServerOptions options;
        options.extraArgs = {"--max-connections", "8"};
        TestServer server(options);
        ASSERT_EQ(SignedClient(server).put("demo", "k", "served").status, 200);
        FrozenOnOneCpu frozen(server.pid());
        ASSERT_TRUE(frozen.pinned()) << c.name;
        // Six times the cap, then a client whose whole request is sent before the
        // server has accepted any of them.
        std::vector<int> held = holdConnections(server.port(), 48, c.bytes);
        EXPECT_EQ(held.size(), 48u) << c.name;
        int client = connectTo(server.port());
        ASSERT_GE(client, 0) << c.name;
        sendText(client, signedHead(server, "GET", "k", "\r\n"));
        frozen.thaw();
        std::string answer = receive(client, 60000, "served");
        EXPECT_EQ(statusOf(answer), 200) << c.name << "\n" << answer;
        EXPECT_NE(answer.find("served"), std::string::npos) << c.name;
        ::close(client);
        for (int fd : held) ::close(fd);
    }
}

TEST(Connections, AtTheCapARequestThatHasArrivedOnAnOldIdleConnectionIsAnswered) {
    ServerOptions options;
    options.extraArgs = {"--max-connections", "8"};
    TestServer server(options);
    ASSERT_EQ(SignedClient(server).put("demo", "k", "served").status, 200);
    // Kept-alive connections, each answered once: the oldest idle ones. Fewer than the
    // cap, so none is evicted before the burst (the put's connection may still be
    // closing meanwhile).
    std::vector<int> kept;
    for (int i = 0; i < 6; ++i) {
        int fd = connectTo(server.port());
        ASSERT_GE(fd, 0);
        sendText(fd, signedHead(server, "GET", "k", "\r\n"));
        ASSERT_EQ(statusOf(receive(fd, 30000, "served")), 200) << i;
        kept.push_back(fd);
    }
    FrozenOnOneCpu frozen(server.pid());
    ASSERT_TRUE(frozen.pinned());
    // Their next requests arrive, then a burst of new connections, before the server has
    // read any of it.
    for (int fd : kept) sendText(fd, signedHead(server, "GET", "k", "\r\n"));
    std::vector<int> burst = holdConnections(server.port(), 16, "");
    EXPECT_EQ(burst.size(), 16u);
    frozen.thaw();
    for (size_t i = 0; i < kept.size(); ++i) {
        std::string answer = receive(kept[i], 60000, "served");
        EXPECT_EQ(statusOf(answer), 200) << "kept-alive connection " << i << "\n" << answer;
        ::close(kept[i]);
    }
    for (int fd : burst) ::close(fd);
}

// An answer to a request nobody signed stays small whatever the head held, and is the
// connection's last.
TEST(UntrustedHeads, AreAnsweredBrieflyAndTheConnectionCloses) {
    TestServer server;
    ASSERT_EQ(SignedClient(server).put("demo", "k", "v").status, 200);
    const std::string date = "Date: " + wire::httpDate(std::time(nullptr)) + "\r\n";
    const std::string wrongSignature = "Authorization: OSS " + server.key().id + ":AAAAAAAAAAAAAAAAAAAAAAAAAAA=\r\n";
    struct Case {
        const char *name;
        std::string head;
        const char *code;
        const char *shown;   // what the answer still names
    } cases[] = {
        {"a huge Host", "GET /k HTTP/1.1\r\nHost: " + std::string(64000, '&') + "\r\n\r\n", "InvalidBucketName",
         "<HostId></HostId>"},
        {"a huge header signed wrongly",
         "GET /demo/k HTTP/1.1\r\nHost: 127.0.0.1\r\n" + date + wrongSignature + "x-oss-meta-big: " +
             std::string(60000, '<') + "\r\n\r\n",
         "SignatureDoesNotMatch", "<OSSAccessKeyId>"},
        {"a small head signed wrongly", "GET /demo/k HTTP/1.1\r\nHost: 127.0.0.1\r\n" + date + wrongSignature + "\r\n",
         "SignatureDoesNotMatch", "<StringToSign>GET\n"},
        {"a small head unsigned", "GET /demo/k HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", "AccessDenied",
         "<HostId>127.0.0.1</HostId>"},
    };
    for (const auto &c : cases) {
        int fd = connectTo(server.port());
        ASSERT_GE(fd, 0) << c.name;
        sendText(fd, c.head);
        std::string answer = receive(fd, 10000, "</Error>\n");
        EXPECT_NE(answer.find(c.code), std::string::npos) << c.name << "\n" << answer.substr(0, 2000);
        EXPECT_NE(answer.find(c.shown), std::string::npos) << c.name << "\n" << answer.substr(0, 2000);
        EXPECT_LT(answer.size(), 2048u) << c.name;
        EXPECT_NE(answer.find("Connection: close"), std::string::npos) << c.name;
        EXPECT_TRUE(closesWithin(fd, 10000)) << c.name << ": the connection was kept open";
        ::close(fd);
    }
}

// A client that sends what its socket takes at once of `bytes` and never reads; its
// receive buffer is small, so the server's answers soon wait for it. Returned once the
// server has begun to answer it (or has closed it), so the server is busy with it and
// it cannot be taken for an idle one.
int neverReading(uint16_t port, const std::string &bytes) {
    int fd = connectTo(port, 4096);
    for (size_t at = 0; fd >= 0 && at < bytes.size();) {
        ssize_t sent = ::send(fd, bytes.data() + at, bytes.size() - at, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (sent <= 0) break;
        at += static_cast<size_t>(sent);
    }
    pollfd p{fd, POLLIN, 0};
    if (fd >= 0) ::poll(&p, 1, 10000);
    return fd;
}

TEST(Connections, ClientsThatNeverReadTheirAnswersCannotLockASignedClientOut) {
    const std::string hugeHost = "GET /k HTTP/1.1\r\nHost: " + std::string(64000, '&') + "\r\n\r\n";
    struct Case {
        const char *name;
        std::function<std::string(const TestServer &)> request;   // sent 16 times, pipelined
    } cases[] = {
        {"without a key, with a huge Host", [&](const TestServer &) { return hugeHost; }},
        {"signed, for a large object",
         [](const TestServer &server) { return signedHead(server, "GET", "large", "\r\n"); }},
    };
    for (const auto &c : cases) {
        ServerOptions options;
        options.extraArgs = {"--max-connections", "8"};
        TestServer server(options);
        SignedClient writer(server);
        ASSERT_EQ(writer.put("demo", "large", std::string(4u << 20, 'x')).status, 200) << c.name;
        ASSERT_EQ(writer.put("demo", "k", "served").status, 200) << c.name;
        std::string pipelined;
        for (int i = 0; i < 16; ++i) pipelined += c.request(server);
        std::vector<int> held;
        for (int i = 0; i < 12; ++i) held.push_back(neverReading(server.port(), pipelined));
        // Each signed request, on a new connection, is answered; within a bound far
        // below the 300 s an answer may wait for its reader, and generous for a loaded
        // machine.
        for (int round = 0; round < 3; ++round) {
            auto start = Clock::now();
            auto got = SignedClient(server).get("demo", "k");
            EXPECT_EQ(got.status, 200) << c.name << " round " << round << " curl " << got.curlCode;
            EXPECT_EQ(got.body, "served") << c.name;
            EXPECT_LT(Clock::now() - start, std::chrono::seconds(20)) << c.name << " round " << round;
        }
        for (int fd : held) ::close(fd);
    }
}

TEST(Connections, AHeadHasADeadlineAndAnIdleConnectionATimeout) {
    ServerOptions options;
    options.extraArgs = {"--head-timeout", "300", "--idle-timeout", "600"};
    TestServer server(options);
    // Trickled a byte every 100 ms, so no single wait lasts as long as either timeout:
    // only a deadline counted from the head's first byte ends it, however slowly this
    // machine runs the trickle.
    auto start = Clock::now();   // before either timeout can begin
    int trickler = connectTo(server.port());
    int idle = connectTo(server.port());
    ASSERT_GE(trickler, 0);
    ASSERT_GE(idle, 0);
    const std::string head = "GET /demo/k HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: ";
    bool closed = false;
    std::string answered;
    for (size_t i = 0; Clock::now() - start < std::chrono::seconds(20) && !closed; ++i) {
        if (::send(trickler, head.data() + (i % head.size()), 1, MSG_NOSIGNAL) <= 0) closed = true;
        else closed = closesWithin(trickler, 100, &answered);
    }
    auto headCut = Clock::now() - start;
    EXPECT_TRUE(closed) << "a trickled head was still held after 20 s";
    EXPECT_EQ(answered, "") << "a head cut at its deadline gets no answer";
    EXPECT_GE(headCut, std::chrono::milliseconds(300)) << "cut before its deadline";
    EXPECT_LT(headCut, std::chrono::seconds(10));
    // The idle one is closed too, without an answer, at its own timeout.
    std::string idleGot;
    EXPECT_TRUE(closesWithin(idle, 20000, &idleGot)) << "an idle connection was still open after 20 s";
    auto idleCut = Clock::now() - start;
    EXPECT_EQ(idleGot, "");
    EXPECT_GE(idleCut, std::chrono::milliseconds(600)) << "closed before its idle timeout";
    EXPECT_LT(idleCut, std::chrono::seconds(20));
    ::close(trickler);
    ::close(idle);
    EXPECT_EQ(SignedClient(server).put("demo", "k", "v").status, 200);
}

}  // namespace
}  // namespace vrel::testing
