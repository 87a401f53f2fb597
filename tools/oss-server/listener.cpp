// The listening side of the HTTP server: accepting connections, one thread each, making
// room at the cap by evicting the connection idle longest, and stopping promptly.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/crypto.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "http.h"

namespace vrel::server {
namespace {

// How long a connection may wait for its peer to take an answer's bytes before it may be
// evicted at the cap: a client reading at any usual pace never waits this long.
constexpr std::chrono::milliseconds kStallGrace{1000};

int64_t steadyTicks() { return std::chrono::steady_clock::now().time_since_epoch().count(); }

}  // namespace

HttpServer::HttpServer(Handler &handler, StopSignal &stop, ServerLimits limits)
    : handler_(handler), stopSignal_(stop), limits_(limits) {}

HttpServer::~HttpServer() {
    stop();
    if (listenFd_ >= 0) ::close(listenFd_);
    for (int fd : wakePipe_)
        if (fd >= 0) ::close(fd);
}

void HttpServer::listen(const Address &address) {
    std::string host = address.host == "localhost" ? "127.0.0.1" : address.host;
    sockaddr_storage ss{};
    socklen_t len = 0;
    int family = AF_INET;
    if (host.find(':') != std::string::npos) {
        auto *s6 = reinterpret_cast<sockaddr_in6 *>(&ss);
        s6->sin6_family = family = AF_INET6;
        s6->sin6_port = htons(address.port);
        if (::inet_pton(AF_INET6, host.c_str(), &s6->sin6_addr) != 1)
            throw std::runtime_error("not an IPv6 address: " + host);
        len = sizeof *s6;
    } else {
        auto *s4 = reinterpret_cast<sockaddr_in *>(&ss);
        s4->sin_family = AF_INET;
        s4->sin_port = htons(address.port);
        if (::inet_pton(AF_INET, host.c_str(), &s4->sin_addr) != 1)
            throw std::runtime_error("not an IPv4 address: " + host);
        len = sizeof *s4;
    }
    listenFd_ = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listenFd_ < 0) throw std::runtime_error(std::string("socket: ") + std::strerror(errno));
    int one = 1;
    ::setsockopt(listenFd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (::bind(listenFd_, reinterpret_cast<sockaddr *>(&ss), len) != 0)
        throw std::runtime_error("cannot listen on " + address.text() + ": " + std::strerror(errno));
    if (::listen(listenFd_, 1024) != 0)
        throw std::runtime_error(std::string("listen: ") + std::strerror(errno));
    sockaddr_storage got{};
    socklen_t gotLen = sizeof got;
    ::getsockname(listenFd_, reinterpret_cast<sockaddr *>(&got), &gotLen);
    bound_.host = host;
    bound_.port = ntohs(family == AF_INET6 ? reinterpret_cast<sockaddr_in6 *>(&got)->sin6_port
                                           : reinterpret_cast<sockaddr_in *>(&got)->sin_port);
    if (::pipe2(wakePipe_, O_CLOEXEC) != 0)
        throw std::runtime_error(std::string("pipe: ") + std::strerror(errno));
}

void HttpServer::start() {
    acceptThread_ = std::thread([this] { acceptLoop(); });
}

void HttpServer::stop() {
    if (wakePipe_[1] >= 0) {
        char c = 0;
        [[maybe_unused]] ssize_t w = ::write(wakePipe_[1], &c, 1);
    }
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;   // an accept waiting for room gives up
    }
    ended_.notify_all();
    if (acceptThread_.joinable()) acceptThread_.join();
    std::unique_lock lock(mutex_);
    for (const auto &entry : connections_) ::shutdown(entry.first, SHUT_RDWR);
    idle_.wait(lock, [&] { return threads_ == 0; });
}

// Evicts the connection idle longest among those waiting for a request head; one that is
// reading or answering a request is never among them. Failing that, the one stalled
// longest in sending an answer to a peer that does not take it, once past the grace a
// slow reader is given.
bool HttpServer::evictOneLocked() {
    for (int attempt = 0; attempt < 4; ++attempt) {
        Slot *oldest = nullptr;
        for (const auto &[fd, slot] : connections_)
            if (slot->state.load() == Slot::Waiting && (!oldest || slot->since.load() < oldest->since.load()))
                oldest = slot.get();
        // Lost when its thread has just taken a request: look again.
        int expected = Slot::Waiting;
        if (oldest && oldest->state.compare_exchange_strong(expected, Slot::Evicted)) {
            oldest->wake.request();
            ++ending_;
            return true;
        }
        if (oldest) continue;
        Slot *stalled = longestStalledLocked();
        const int64_t grace = std::chrono::duration_cast<std::chrono::steady_clock::duration>(kStallGrace).count();
        const int64_t since = stalled ? stalled->wake.stalledSince() : 0;   // 0: its send has gone on
        if (since == 0 || steadyTicks() - since < grace) return false;
        // Lost when its send has just gone on; its answer is then cut at its next stall,
        // or it ends before its next request.
        expected = Slot::Busy;
        if (stalled->state.compare_exchange_strong(expected, Slot::Evicted)) {
            stalled->wake.request(true);
            ++ending_;
            return true;
        }
    }
    return false;
}

HttpServer::Slot *HttpServer::longestStalledLocked() const {
    Slot *stalled = nullptr;
    for (const auto &[fd, slot] : connections_) {
        int64_t since = slot->wake.stalledSince();
        if (since != 0 && slot->state.load() == Slot::Busy && (!stalled || since < stalled->wake.stalledSince()))
            stalled = slot.get();
    }
    return stalled;
}

// At the cap, makes room for one more connection by evicting the one idle longest (or
// stalled longest). An evicted connection takes a moment to end (its thread must run):
// up to a margin past the cap the new one is served meanwhile; past it, it waits for
// them, since turning a client away while idle ones are closing would let idle
// connections lock it out. With every connection busy it waits a little longer than a
// stall's grace, so one that has just stalled can make room. False when none has (or the
// server is stopping).
bool HttpServer::makeRoomLocked(std::unique_lock<std::mutex> &lock) {
    const size_t hardCap = limits_.maxConnections + limits_.maxConnections / 16 + 1;
    const auto giveUp = std::chrono::steady_clock::now() + 2 * kStallGrace;
    while (!stopping_) {
        if (threads_ - ending_ >= limits_.maxConnections) evictOneLocked();
        if (threads_ < hardCap) return true;
        if (ending_ == 0 && std::chrono::steady_clock::now() >= giveUp) return false;
        ended_.wait_for(lock, std::chrono::milliseconds(100));   // woken as each one ends
    }
    return false;
}

void HttpServer::acceptLoop() {
    Wake::blockInThisThread();   // and in every connection thread, started from this one
    for (;;) {
        pollfd fds[2] = {{listenFd_, POLLIN, 0}, {wakePipe_[0], POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        if (fds[1].revents) return;
        if (!(fds[0].revents & POLLIN)) continue;
        int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EMFILE || errno == ENFILE) ::poll(nullptr, 0, 50);
            continue;
        }
        int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        std::unique_lock lock(mutex_);
        if (!makeRoomLocked(lock)) {   // all busy: a flood of connections cannot exhaust threads
            ::close(fd);
            continue;
        }
        auto slot = std::make_unique<Slot>();
        slot->since = steadyTicks();
        Slot *mine = slot.get();
        connections_[fd] = std::move(slot);
        ++threads_;
        try {
            std::thread([this, fd, mine] { serve(fd, *mine); }).detach();
        } catch (const std::system_error &) {
            connections_.erase(fd);
            --threads_;
            ::close(fd);
        }
    }
}

void HttpServer::serve(int fd, Slot &slot) {
    slot.wake.bind();
    auto waiting = [&slot](bool now) {
        slot.wake.arm(now);
        int from = now ? Slot::Busy : Slot::Waiting;
        // Idle from the end of an answer; before the first request, from the accept.
        if (now && slot.state.load() == Slot::Busy) slot.since = steadyTicks();
        // Fails only when the connection was evicted meanwhile.
        return slot.state.compare_exchange_strong(from, now ? Slot::Waiting : Slot::Busy) ||
               from == (now ? Slot::Waiting : Slot::Busy);
    };
    std::unique_ptr<Connection> conn;
    try {
        conn = factory_ ? factory_(fd, slot.wake, limits_.headTimeoutMs)
                        : std::make_unique<SocketConnection>(fd, &slot.wake);
        if (conn) serveRequests(*conn, handler_, stopSignal_, limits_, waiting);
    } catch (const std::exception &) {
        // Out of memory for a body, most likely: this connection ends, the server goes on.
    }
    if (conn) conn->finish();
    conn.reset();
    bool evicted = false;
    {
        std::lock_guard lock(mutex_);
        evicted = slot.state.load() == Slot::Evicted;
        connections_.erase(fd);   // `slot` with it
    }
    ::close(fd);
    // The thread is detached: free its digest state now, not after the server may have
    // exited (a stop waits for threads_ only).
    OPENSSL_thread_stop();
    std::lock_guard lock(mutex_);
    if (evicted) --ending_;
    ended_.notify_all();
    if (--threads_ == 0) idle_.notify_all();
}

}  // namespace vrel::server
