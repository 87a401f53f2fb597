// The production-path server of the end-to-end tests: HTTPS with a certificate of the
// test authority and virtual-hosted addressing under oss.localhost. The HTTP layer trusts
// that authority through its hidden switch, so these tests link the objects statically.
#ifndef VREL_TESTS_E2E_TLS_SUPPORT_H
#define VREL_TESTS_E2E_TLS_SUPPORT_H

#include <memory>

#include "support/server/server_harness.h"
#include "support/tls/test_certificates.h"

namespace vrel::e2e {

inline constexpr const char *kDomain = "oss.localhost";

// Started on first use with the buckets and keys of server(); endpoint() is
// https://oss.localhost:PORT.
vrel::testing::TestServer &tlsServer();

// Another TLS server with the given certificate (the refusal tests), or a plain one when
// pair is null; the same buckets and keys.
std::unique_ptr<vrel::testing::TestServer> startServer(const vrel::testing::CertificatePair *pair);

// Makes the HTTP layer trust the test authority (and only it) from now on.
void trustTestAuthority();

}  // namespace vrel::e2e

#endif
