// The server side of TLS with OpenSSL over non-blocking sockets: every handshake, read
// and write waits in waitFor, bounded by its deadline and ended by the connection's wake.
#include "tls.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <cerrno>
#include <chrono>
#include <optional>
#include <stdexcept>

namespace vrel::server {
namespace {

constexpr unsigned char kHandshakeRecord = 0x16;

std::string openSslReason() {
    unsigned long e = ERR_get_error();
    ERR_clear_error();
    if (e == 0) return "unknown reason";
    char text[256];
    ERR_error_string_n(e, text, sizeof text);
    return text;
}

using Clock = std::chrono::steady_clock;

// Milliseconds left until the deadline, at least 0; -1 (no limit) for no deadline.
int msLeft(std::optional<Clock::time_point> deadline) {
    if (!deadline) return -1;
    auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now()).count();
    return left > 0 ? static_cast<int>(left) : 0;
}

std::optional<Clock::time_point> after(int ms) {
    if (ms < 0) return std::nullopt;
    return Clock::now() + std::chrono::milliseconds(ms);
}

// Waits for what OpenSSL said it wants; false when it cannot go on (not a want, the
// time is up, or the wake ended the wait).
// A wait to write is a stall: the wake ends it when the connection is evicted.
bool awaitWant(int fd, int sslError, std::optional<Clock::time_point> deadline, const Wake *wake,
               Ready *outcome = nullptr) {
    if (sslError != SSL_ERROR_WANT_READ && sslError != SSL_ERROR_WANT_WRITE) return false;
    Ready r = sslError == SSL_ERROR_WANT_READ ? waitFor(fd, POLLIN, msLeft(deadline), wake)
                                              : waitToSend(fd, msLeft(deadline), wake);
    if (outcome) *outcome = r;
    return r == Ready::Yes;
}

class TlsConnection : public Connection {
public:
    TlsConnection(SSL *ssl, int fd, const Wake *wake) : ssl_(ssl), socket_(fd, wake) {}
    ~TlsConnection() override { SSL_free(ssl_); }

    size_t read(char *p, size_t n) override {
        auto deadline = after(socket_.readTimeoutMs());
        bool woken = false;
        while (!broken_) {
            size_t got = 0;
            if (SSL_read_ex(ssl_, p, n, &got) == 1) return got;
            int e = SSL_get_error(ssl_, 0);
            ERR_clear_error();
            Ready r = Ready::Yes;
            if (!woken && awaitWant(socket_.fd(), e, deadline, socket_.wake(), &r)) continue;
            // Woken: one more look at what had already arrived (a request may be in it).
            if (!woken && r == Ready::Woken) {
                woken = true;
                continue;
            }
            if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) return 0;
            // The peer's close_notify, a socket closed under us or a broken record: the
            // stream ends either way, and only a sound session may say goodbye.
            broken_ = e != SSL_ERROR_ZERO_RETURN;
            return 0;
        }
        return 0;
    }
    bool write(const char *p, size_t n) override {
        auto deadline = after(kSendTimeoutMs);
        while (n > 0 && !broken_) {
            size_t written = 0;
            if (SSL_write_ex(ssl_, p, n, &written) == 1) {
                p += written;
                n -= written;
                continue;
            }
            int e = SSL_get_error(ssl_, 0);
            ERR_clear_error();
            if (!awaitWant(socket_.fd(), e, deadline, socket_.wake())) broken_ = true;
        }
        return !broken_;
    }
    void setReadTimeout(int ms) override { socket_.setReadTimeout(ms); }
    void reset() override {
        broken_ = true;
        socket_.reset();
    }
    void cut() override {
        broken_ = true;
        socket_.cut();
    }
    void finish() override {
        if (!broken_) SSL_shutdown(ssl_);
        ERR_clear_error();
        broken_ = true;
        socket_.finish();
    }

private:
    SSL *ssl_;
    SocketConnection socket_;
    bool broken_ = false;
};

// Plain HTTP that reached the TLS port: read and answered in plain text, every request
// refused with the reason.
class PlainOnTlsPort : public SocketConnection {
public:
    using SocketConnection::SocketConnection;
    std::string_view refusal() const override {
        return "The plain HTTP request was sent to the HTTPS port: use https:// for this endpoint.";
    }
};

}  // namespace

TlsContext::TlsContext(const std::string &certFile, const std::string &keyFile) {
    ctx_ = SSL_CTX_new(TLS_server_method());
    if (!ctx_) throw std::runtime_error("cannot set up TLS: " + openSslReason());
    auto fail = [this](const std::string &what) {
        std::string reason = openSslReason();
        SSL_CTX_free(ctx_);
        ctx_ = nullptr;
        throw std::runtime_error(what + ": " + reason);
    };
    if (SSL_CTX_set_min_proto_version(ctx_, TLS1_2_VERSION) != 1) fail("cannot require TLS 1.2");
    if (SSL_CTX_use_certificate_chain_file(ctx_, certFile.c_str()) != 1)
        fail("cannot load the TLS certificate " + certFile);
    if (SSL_CTX_use_PrivateKey_file(ctx_, keyFile.c_str(), SSL_FILETYPE_PEM) != 1)
        fail("cannot load the TLS key " + keyFile);
    if (SSL_CTX_check_private_key(ctx_) != 1) fail("the TLS key " + keyFile + " does not match the certificate");
}

TlsContext::~TlsContext() { SSL_CTX_free(ctx_); }

std::unique_ptr<Connection> acceptTls(const TlsContext &context, int fd, const Wake &wake, int headTimeoutMs,
                                      const std::function<void()> &onHandshake) {
    // The whole handshake, its first byte included, within one head's deadline: a client
    // that trickles it holds a thread no longer than one that trickles a head.
    auto deadline = after(headTimeoutMs);
    if (waitFor(fd, POLLIN, headTimeoutMs, &wake) != Ready::Yes) return nullptr;
    unsigned char first = 0;
    ssize_t n;
    do {
        n = ::recv(fd, &first, 1, MSG_PEEK | MSG_DONTWAIT);
    } while (n < 0 && errno == EINTR);
    if (n <= 0) return nullptr;
    if (first != kHandshakeRecord) return std::make_unique<PlainOnTlsPort>(fd, &wake);
    int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) return nullptr;
    SSL *ssl = SSL_new(context.native());
    if (!ssl || SSL_set_fd(ssl, fd) != 1) {
        ERR_clear_error();
        SSL_free(ssl);
        return nullptr;
    }
    for (;;) {
        int r = SSL_accept(ssl);
        if (r == 1) break;
        int e = SSL_get_error(ssl, r);
        ERR_clear_error();
        if (!awaitWant(fd, e, deadline, &wake)) {
            SSL_free(ssl);
            return nullptr;
        }
    }
    if (onHandshake) onHandshake();
    return std::make_unique<TlsConnection>(ssl, fd, &wake);
}

}  // namespace vrel::server
