// TLS for the object port: one context made from the certificate and key files (TLS 1.2
// and later only), and a connection per accepted socket that speaks it under the HTTP
// reading and writing.
#ifndef VREL_OSS_SERVER_TLS_H
#define VREL_OSS_SERVER_TLS_H

#include <functional>
#include <memory>
#include <string>

#include "http.h"

typedef struct ssl_ctx_st SSL_CTX;
typedef struct ssl_st SSL;

namespace vrel::server {

class TlsContext {
public:
    // Loads the certificate chain (PEM, server certificate first) and its private key;
    // throws std::runtime_error naming the file and OpenSSL's reason.
    TlsContext(const std::string &certFile, const std::string &keyFile);
    ~TlsContext();
    TlsContext(const TlsContext &) = delete;
    TlsContext &operator=(const TlsContext &) = delete;
    SSL_CTX *native() const { return ctx_; }

private:
    SSL_CTX *ctx_ = nullptr;
};

// Waits for the client's first byte. A TLS client starts with a handshake record: the
// handshake is made (nullptr when it fails, is not done within headTimeoutMs of the
// accept, or the wake ends it). A client that speaks plain HTTP instead gets a connection
// that carries plain bytes and refuses its request, so it learns why. onHandshake is
// called after each completed handshake.
std::unique_ptr<Connection> acceptTls(const TlsContext &context, int fd, const Wake &wake, int headTimeoutMs,
                                      const std::function<void()> &onHandshake);

}  // namespace vrel::server

#endif
