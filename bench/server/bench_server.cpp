// Loopback speed of the local object server: small signed requests per second over
// kept-alive connections from several clients (also while 1,000 idle connections are
// held open), the throughput of a large GET, and how long a stop takes with idle
// connections open. The client side is a bare socket with the request signed once, so
// the figures are the server's.
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <sys/resource.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "server_harness.h"
#include "wire/signature.h"
#include "wire/text.h"

namespace {

using namespace vrel::testing;

std::unique_ptr<TestServer> server;
constexpr size_t kLargeSize = 64u << 20;

// One kept-alive connection that sends a fixed request and reads whole answers.
class Connection {
public:
    explicit Connection(uint16_t port) {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        int one = 1;
        ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        if (::connect(fd_, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) fd_ = -1;
        buf_.resize(1 << 20);
    }
    ~Connection() {
        if (fd_ >= 0) ::close(fd_);
    }
    bool ok() const { return fd_ >= 0; }

    // Sends the request and reads the answer; returns its status and body length.
    bool exchange(const std::string &request, int &status, size_t &bodyBytes) {
        if (::send(fd_, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size()))
            return false;
        // Head.
        size_t end;
        while ((end = pending_.find("\r\n\r\n")) == std::string::npos) {
            ssize_t r = ::recv(fd_, buf_.data(), buf_.size(), 0);
            if (r <= 0) return false;
            pending_.append(buf_.data(), static_cast<size_t>(r));
        }
        status = std::atoi(pending_.c_str() + 9);
        size_t at = pending_.find("Content-Length: ");
        size_t length = at < end ? std::strtoull(pending_.c_str() + at + 16, nullptr, 10) : 0;
        size_t have = pending_.size() - (end + 4);
        size_t take = std::min(have, length);
        pending_.erase(0, end + 4 + take);
        size_t left = length - take;
        bodyBytes = length;
        while (left > 0) {
            ssize_t r = ::recv(fd_, buf_.data(), std::min(left, buf_.size()), 0);
            if (r <= 0) return false;
            left -= static_cast<size_t>(r);
        }
        return true;
    }

private:
    int fd_ = -1;
    std::string pending_;
    std::string buf_;
};

std::string signedRequest(const std::string &method, const std::string &key, const std::string &body) {
    HttpRequest r;
    r.method = method;
    r.bucket = "bench";
    r.key = key;
    HeaderPairs headers = {{"Date", vrel::wire::httpDate(std::time(nullptr))}};
    SignedClient signer(*server);
    std::string auth = vrel::wire::authorization(server->key().id, server->key().secret, signer.stringToSign(r, headers));
    std::string text = method + " /bench/" + key + " HTTP/1.1\r\nHost: " + server->hostPort() + "\r\nDate: " +
                       headers[0].second + "\r\nAuthorization: " + auth + "\r\n";
    if (method == "PUT") text += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    return text + "\r\n" + (method == "PUT" ? body : "");
}

void smallRequests(benchmark::State &state, const std::string &method) {
    Connection c(server->port());
    std::string key = "small-" + std::to_string(state.thread_index());
    std::string request = signedRequest(method, method == "PUT" ? key : "small", std::string(100, 'p'));
    int status = 0;
    size_t bytes = 0;
    for (auto _ : state) {
        if (!c.ok() || !c.exchange(request, status, bytes) || status != 200) {
            state.SkipWithError(("request failed, status " + std::to_string(status)).c_str());
            break;
        }
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_SmallGet(benchmark::State &state) { smallRequests(state, "GET"); }
void BM_SmallPut(benchmark::State &state) { smallRequests(state, "PUT"); }

void BM_LargeGet(benchmark::State &state) {
    Connection c(server->port());
    std::string request = signedRequest("GET", "large", "");
    int status = 0;
    size_t bytes = 0;
    for (auto _ : state) {
        if (!c.ok() || !c.exchange(request, status, bytes) || status != 200 || bytes != kLargeSize) {
            state.SkipWithError("request failed");
            break;
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kLargeSize));
}

// Connections opened and left idle, as a crowd of clients that went quiet would.
std::vector<std::unique_ptr<Connection>> idleConnections(size_t n) {
    std::vector<std::unique_ptr<Connection>> held;
    for (size_t i = 0; i < n; ++i) held.push_back(std::make_unique<Connection>(server->port()));
    return held;
}

constexpr size_t kIdle = 1000;
std::vector<std::unique_ptr<Connection>> idle;

// Small signed GETs while kIdle other connections are held open and silent.
void BM_SmallGetWith1000Idle(benchmark::State &state) {
    if (state.thread_index() == 0 && idle.empty()) idle = idleConnections(kIdle);
    smallRequests(state, "GET");
}

// How long a SIGTERM takes to end a server (in disk mode) that holds kIdle idle
// connections, from the signal to its exit.
void BM_StopWith1000Idle(benchmark::State &state) {
    for (auto _ : state) {
        ServerOptions options;
        options.buckets = {"bench"};
        options.onDisk = true;
        TestServer stopping(options);
        std::vector<std::unique_ptr<Connection>> held;
        for (size_t i = 0; i < kIdle; ++i) held.push_back(std::make_unique<Connection>(stopping.port()));
        SignedClient(stopping).put("bench", "k", "v");
        auto start = std::chrono::steady_clock::now();
        stopping.stop();
        state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
}

BENCHMARK(BM_SmallGet)->Threads(1)->Threads(4)->UseRealTime();
BENCHMARK(BM_SmallPut)->Threads(4)->UseRealTime();
BENCHMARK(BM_LargeGet)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_SmallGetWith1000Idle)->Threads(4)->UseRealTime();
BENCHMARK(BM_StopWith1000Idle)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(5);

}  // namespace

int main(int argc, char **argv) {
    benchmark::Initialize(&argc, argv);
    rlimit files{};   // the idle connections need descriptors
    if (::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
        files.rlim_cur = files.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &files);
    }
    ServerOptions options;
    options.buckets = {"bench"};
    server = std::make_unique<TestServer>(options);
    SignedClient client(*server);
    if (client.put("bench", "small", std::string(100, 's')).status != 200 ||
        client.put("bench", "large", std::string(kLargeSize, 'L')).status != 200) {
        std::fprintf(stderr, "bench_server: could not store the objects\n");
        return 1;
    }
    benchmark::AddCustomContext("nproc", std::to_string(std::thread::hardware_concurrency()));
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    idle.clear();
    server.reset();
    return 0;
}
