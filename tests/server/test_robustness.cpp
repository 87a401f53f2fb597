// Malformed requests get a 4xx and never bring the server down; many clients at once
// with keep-alive; pipelining and Expect: 100-continue.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "helpers.h"
#include "server_harness.h"
#include "wire/signature.h"

namespace vrel::testing {
namespace {

// Sends broken, cut-off, pipelined and concurrent requests to a live server, most of them as raw
// bytes over a socket, and checks that each is answered or dropped as expected. The fixture stores
// one object under "k", and stillServes reads it back to show that the server survived. The
// journal of the server tells how the malformed requests were recorded. A last test outside the
// fixture stops servers by signal while connections are open and examines their exit status.
class Robustness : public ::testing::Test {
protected:
    Robustness() : client_(server_) { client_.put("demo", "k", "alive"); }
    // Uses a client of its own, so nothing that the test did with client_ affects the probe.
    bool stillServes() { return SignedClient(server_).get("demo", "k").body == "alive"; }
    // The full qualification is needed, since the bare name would find this member and not the
    // free function. The extra text has to bring the blank line that ends the head, as the callers
    // do.
    std::string signedHead(const std::string &method, const std::string &key, const std::string &extra = {}) {
        return vrel::testing::signedHead(server_, method, key, extra);
    }
    TestServer server_;
    SignedClient client_;
};

TEST_F(Robustness, MalformedRequestsAreRefusedWith400) {
    const std::string bigHeader = "X-Big: " + std::string(70000, 'x') + "\r\n";
    std::string manyHeaders;
    for (int i = 0; i < 300; ++i) manyHeaders += "X-" + std::to_string(i) + ": v\r\n";
    struct Case {
        const char *name;
        // A std::string because one case starts with a zero byte, which would end a C string at
        // once. That case passes its length, 12, for the same reason.
        std::string bytes;
    } cases[] = {
        {"garbage line", "GARBAGE\r\n\r\n"},
        {"binary junk", std::string("\x00\x01\xff\xfe GET\r\n\r\n", 12)},
        {"too many spaces", "GET /demo/k HTTP/1.1 extra\r\nHost: h\r\n\r\n"},
        {"unknown version", "GET /demo/k HTTP/2.0\r\nHost: h\r\n\r\n"},
        {"absolute target", "GET http://h/demo/k HTTP/1.1\r\nHost: h\r\n\r\n"},
        {"control character in target", "GET /demo/\x01k HTTP/1.1\r\nHost: h\r\n\r\n"},
        {"header without colon", "GET /demo/k HTTP/1.1\r\nHost: h\r\nNoColon\r\n\r\n"},
        {"space in header name", "GET /demo/k HTTP/1.1\r\nHost: h\r\nBad Name: v\r\n\r\n"},
        {"folded header", "GET /demo/k HTTP/1.1\r\nHost: h\r\n continued\r\n\r\n"},
        {"missing host", "GET /demo/k HTTP/1.1\r\n\r\n"},
        // A served bucket and host, so that read any other way they would be answered.
        {"two hosts", "GET /demo/k HTTP/1.1\r\nHost: 127.0.0.1\r\nHost: 127.0.0.1\r\n\r\n"},
        {"two hosts of two cases", "GET /demo/k HTTP/1.1\r\nHost: 127.0.0.1\r\nhOST: elsewhere.test\r\n\r\n"},
        {"two hosts in HTTP/1.0", "GET /demo/k HTTP/1.0\r\nHost: 127.0.0.1\r\nHost: 127.0.0.1\r\n\r\n"},
        {"oversized header", "GET /demo/k HTTP/1.1\r\nHost: h\r\n" + bigHeader + "\r\n"},
        {"too many headers", "GET /demo/k HTTP/1.1\r\nHost: h\r\n" + manyHeaders + "\r\n"},
        {"bad content length", "PUT /demo/k HTTP/1.1\r\nHost: h\r\nContent-Length: 12x\r\n\r\n"},
        {"negative content length", "PUT /demo/k HTTP/1.1\r\nHost: h\r\nContent-Length: -1\r\n\r\n"},
        {"conflicting lengths", "PUT /demo/k HTTP/1.1\r\nHost: h\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nab"},
        {"length and chunked", "PUT /demo/k HTTP/1.1\r\nHost: h\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n"},
        {"other transfer coding", "PUT /demo/k HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: gzip\r\n\r\n"},
        // The next four name a served bucket: read any other way, they would reach the
        // signature check (403) instead of being refused as framing.
        {"chunked then identity", "PUT /demo/k HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n"
                                  "Transfer-Encoding: identity\r\n\r\n0\r\n\r\n"},
        {"chunked twice", "PUT /demo/k HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n"
                          "Transfer-Encoding: chunked\r\n\r\n0\r\n\r\n"},
        {"chunked listed with another coding", "PUT /demo/k HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                                               "Transfer-Encoding: identity, chunked\r\n\r\n0\r\n\r\n"},
        {"chunked before a length", "PUT /demo/k HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n"
                                    "Content-Length: 5\r\n\r\n0\r\n\r\n"},
        {"bad chunk size", "PUT /demo/k HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\nab\r\n0\r\n\r\n"},
        {"chunk without crlf", "PUT /demo/k HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nabXX0\r\n\r\n"},
        {"huge chunk size", "PUT /demo/k HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\nffffffffffffffffff\r\n"},
    };
    for (const auto &c : cases) {
        std::string answer = rawExchange(server_.port(), c.bytes);
        EXPECT_EQ(statusOf(answer), 400) << c.name << "\n" << answer.substr(0, 300);
        // Once the framing is broken, the start of a next request can't be told, so the connection
        // must not be reused.
        EXPECT_NE(answer.find("Connection: close"), std::string::npos) << c.name;
    }
    // Refused requests are journaled too, as far as they could be read.
    int refused = 0;
    for (const auto &e : server_.control().journal()) refused += e.status == 400;
    // Exactly one entry per case: bytes left behind a refused head, such as the "ab" after the
    // conflicting lengths, must not be read and journaled as another bad request.
    EXPECT_EQ(refused, static_cast<int>(std::size(cases)));
    EXPECT_TRUE(stillServes());
}

TEST_F(Robustness, CutOffRequestsAndPeersThatVanishDoNoHarm) {
    // Signed, so the bodies are admitted and read (an unsigned one is refused unread).
    const std::string cut[] = {
        "GET /demo/k HTTP/1.1\r\nHost: h\r\n",                               // head never ends
        signedHead("PUT", "k", "Content-Length: 100\r\n\r\nabc"),            // body too short
        signedHead("PUT", "k", "Transfer-Encoding: chunked\r\n\r\n5\r\nab"),
        "",
    };
    for (const auto &bytes : cut) {
        int fd = connectTo(server_.port());
        ASSERT_GE(fd, 0);
        // Closing only the sending side signals the end of input while the socket can still
        // receive, so an answer would be seen if one came.
        sendText(fd, bytes);
        ::shutdown(fd, SHUT_WR);
        EXPECT_EQ(receive(fd, 2000), "") << bytes;
        ::close(fd);
    }
    EXPECT_TRUE(stillServes());
    EXPECT_EQ(SignedClient(server_).get("demo", "k").body, "alive");   // the cut PUTs stored nothing
}

TEST_F(Robustness, ExpectContinueIsAnsweredBeforeTheBody) {
    int fd = connectTo(server_.port());
    ASSERT_GE(fd, 0);
    // Only the head goes out. The body waits for the interim answer, as a client that sends Expect
    // would do.
    sendText(fd, signedHead("PUT", "continued", "Content-Length: 5\r\nExpect: 100-continue\r\n\r\n"));
    // The third argument ends the wait at the blank line, since the connection stays open and
    // gives no end of file.
    std::string interim = receive(fd, 5000, "\r\n\r\n");
    EXPECT_EQ(interim, "HTTP/1.1 100 Continue\r\n\r\n");
    sendText(fd, "hello");
    // Relies on Content-Length being the last header of the answer, because the text waited for
    // includes the blank line right after it.
    std::string answer = receive(fd, 5000, "Content-Length: 0\r\n\r\n");
    EXPECT_EQ(statusOf(answer), 200) << answer;
    ::close(fd);
    EXPECT_EQ(client_.get("demo", "continued").body, "hello");
}

TEST_F(Robustness, PipelinedRequestsAreAnsweredInOrder) {
    // Both requests go out in one piece. The first adds only the blank line and so keeps the
    // connection open, while the second asks for it to be closed, which ends the exchange.
    std::string two = signedHead("GET", "k", "\r\n") + signedHead("GET", "absent", "Connection: close\r\n\r\n");
    std::string answer = rawExchange(server_.port(), two);
    // The search starts at 1 to pass over the status line of the first answer.
    size_t second = answer.find("HTTP/1.1 ", 1);
    ASSERT_NE(second, std::string::npos) << answer;
    EXPECT_EQ(statusOf(answer), 200);
    EXPECT_NE(answer.substr(0, second).find("alive"), std::string::npos);
    EXPECT_EQ(statusOf(answer.substr(second)), 404);
}

TEST_F(Robustness, ManyClientsAtOnceWithKeepAlive) {
    constexpr int kClients = 16, kRounds = 40;
    // Raised by several threads at once, hence atomic. The verdict is given on the main thread
    // after the joins.
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kClients; ++t) {
        // The thread number is captured by value because the loop goes on changing it. The rest is
        // captured by reference and outlives the threads thanks to the joins.
        threads.emplace_back([&, t] {
            SignedClient c(server_);
            for (int i = 0; i < kRounds; ++i) {
                std::string key = std::string("c").append(std::to_string(t)).append("/").append(std::to_string(i));
                // The padding grows from 0 to 39 * 97 = 3783 bytes and the body starts with its
                // unique key, so an answer meant for another request would not compare equal.
                std::string body = key + std::string(static_cast<size_t>(i * 97), 'b');
                if (c.put("demo", key, body).status != 200 || c.get("demo", key).body != body ||
                    c.get("demo", "k").body != "alive")
                    ++failures;
            }
        });
    }
    for (auto &t : threads) t.join();
    EXPECT_EQ(failures.load(), 0);
    auto listed = client_.list("demo", {{"max-keys", "1000"}});
    // 16 * 40 = 640 keys and the "k" of the fixture make 641, which fits into one page of 1000.
    EXPECT_EQ(listedKeys(listed).size(), static_cast<size_t>(kClients * kRounds + 1));
    EXPECT_TRUE(stillServes());
}

TEST(Lifecycle, StopsCleanlyOnSigtermAndSigintWhileConnectionsAreOpen) {
    // Each signal gets a server of its own, since the stop ends the process.
    for (int sig : {SIGTERM, SIGINT}) {
        TestServer server;
        SignedClient client(server);
        ASSERT_EQ(client.put("demo", "k", "x").status, 200);   // leaves a kept-alive connection
        int idle = connectTo(server.port());                    // and one that never sends
        // Queued after the PUT, which would otherwise take the fault itself and leave the GET
        // below without a stall.
        server.control().addFault(Fault::stall(60000));
        // The result is ignored, because the server is stopped while this request hangs.
        std::thread stalled([&] { SignedClient(server).get("demo", "k"); });
        // The stall has begun once the request has taken its fault.
        auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        // The deadline keeps the test from waiting forever if the request never arrives. The check
        // after the loop then reports that case.
        while (server.control().pendingFaults() > 0 && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        EXPECT_EQ(server.control().pendingFaults(), 0u) << "the stalled request never reached the server";
        // Returns a wait status, not an exit code, so the macros below have to take it apart.
        int status = server.stop(sig);
        // Joined only after the stop, which is to cut the stall short. The join also has to come
        // before the server goes out of scope, since the thread refers to it.
        stalled.join();
        ::close(idle);
        // A normal exit with code 0 means that the signal was handled. A process killed by the
        // signal would fail here.
        EXPECT_TRUE(WIFEXITED(status)) << sig;
        EXPECT_EQ(WEXITSTATUS(status), 0) << sig;
    }
}

}  // namespace
}  // namespace vrel::testing
