// The server side of TLS with OpenSSL. The sockets stay blocking: the receive and send
// timeouts set on an accepted connection bound every handshake, read and write.
#include "tls.h"

#include <sys/socket.h>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <cerrno>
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

class TlsConnection : public Connection {
public:
    TlsConnection(SSL *ssl, int fd) : ssl_(ssl), socket_(fd) {}
    ~TlsConnection() override { SSL_free(ssl_); }

    size_t read(char *p, size_t n) override {
        size_t got = 0;
        if (broken_ || SSL_read_ex(ssl_, p, n, &got) == 1) return got;
        // The peer's close_notify, a socket closed under us or a broken record: the
        // stream ends either way, and only a sound session may say goodbye.
        broken_ = SSL_get_error(ssl_, 0) != SSL_ERROR_ZERO_RETURN;
        ERR_clear_error();
        return 0;
    }
    bool write(const char *p, size_t n) override {
        while (n > 0 && !broken_) {
            size_t written = 0;
            if (SSL_write_ex(ssl_, p, n, &written) != 1) {
                ERR_clear_error();
                broken_ = true;
                return false;
            }
            p += written;
            n -= written;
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

std::unique_ptr<Connection> acceptTls(const TlsContext &context, int fd, const std::function<void()> &onHandshake) {
    unsigned char first = 0;
    ssize_t n;
    do {
        n = ::recv(fd, &first, 1, MSG_PEEK);
    } while (n < 0 && errno == EINTR);
    if (n <= 0) return nullptr;
    if (first != kHandshakeRecord) return std::make_unique<PlainOnTlsPort>(fd);
    SSL *ssl = SSL_new(context.native());
    if (!ssl || SSL_set_fd(ssl, fd) != 1 || SSL_accept(ssl) != 1) {
        ERR_clear_error();
        SSL_free(ssl);
        return nullptr;
    }
    if (onHandshake) onHandshake();
    return std::make_unique<TlsConnection>(ssl, fd);
}

}  // namespace vrel::server
