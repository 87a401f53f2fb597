// The listening side of the HTTP server: accepting connections, one thread each, keeping
// a margin of them free by evicting the connection idle longest, and stopping promptly.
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
    if (acceptThread_.joinable()) acceptThread_.join();
    std::unique_lock lock(mutex_);
    for (const auto &[fd, slot] : connections_) ::shutdown(fd, SHUT_RDWR);
    idle_.wait(lock, [&] { return threads_ == 0; });
}

void HttpServer::evictOneLocked() {
    auto oldest = connections_.end();
    for (auto it = connections_.begin(); it != connections_.end(); ++it) {
        if (!it->second.waiting || it->second.evicted) continue;
        if (oldest == connections_.end() || it->second.since < oldest->second.since) oldest = it;
    }
    if (oldest == connections_.end()) return;
    oldest->second.evicted = true;
    ::shutdown(oldest->first, SHUT_RDWR);
}

void HttpServer::acceptLoop() {
    // Evicted connections take a moment to end: up to this many more may be open meanwhile,
    // so a new client is served even while the oldest idle ones are still closing.
    const size_t hardCap = limits_.maxConnections + limits_.maxConnections / 16 + 1;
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
        timeval tv{300, 0};   // a peer that does not read does not hold a thread forever
        ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
        // Until the connection's own reads set theirs: a TLS handshake must be done
        // within a head's deadline.
        timeval head{limits_.headTimeoutMs / 1000, (limits_.headTimeoutMs % 1000) * 1000};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &head, sizeof head);
        std::lock_guard lock(mutex_);
        if (threads_ >= limits_.maxConnections) evictOneLocked();
        if (threads_ >= hardCap) {   // all busy: a flood of connections cannot exhaust threads
            ::close(fd);
            continue;
        }
        connections_[fd] = Slot{true, std::chrono::steady_clock::now(), false};
        ++threads_;
        try {
            std::thread([this, fd] { serve(fd); }).detach();
        } catch (const std::system_error &) {
            connections_.erase(fd);
            --threads_;
            ::close(fd);
        }
    }
}

void HttpServer::serve(int fd) {
    auto waiting = [this, fd](bool now) {
        std::lock_guard lock(mutex_);
        Slot &slot = connections_[fd];
        if (slot.evicted) return false;
        slot.waiting = now;
        if (now) slot.since = std::chrono::steady_clock::now();
        return true;
    };
    std::unique_ptr<Connection> conn;
    try {
        conn = factory_ ? factory_(fd) : std::make_unique<SocketConnection>(fd);
        if (conn) serveRequests(*conn, handler_, stopSignal_, limits_, waiting);
    } catch (const std::exception &) {
        // Out of memory for a body, most likely: this connection ends, the server goes on.
    }
    if (conn) conn->finish();
    conn.reset();
    {
        std::lock_guard lock(mutex_);
        connections_.erase(fd);
    }
    ::close(fd);
    // The thread is detached: free its digest state now, not after the server may have
    // exited (a stop waits for threads_ only).
    OPENSSL_thread_stop();
    std::lock_guard lock(mutex_);
    if (--threads_ == 0) idle_.notify_all();
}

}  // namespace vrel::server
