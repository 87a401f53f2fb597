// The production-path server and the switch to the test authority.
#include "e2e/tls_support.h"

#include "e2e/e2e_support.h"
#include "http/testing.h"

namespace vrel::e2e {

// Copies the shared server's options, drops its extra arguments and adds certificate, key and
// domain only for a non-null pair. The HTTPS server made this way lives in a function static, so
// all callers in the process share it until exit.
std::unique_ptr<vrel::testing::TestServer> startServer(const vrel::testing::CertificatePair *pair) {
    vrel::testing::ServerOptions o = server().options();
    o.extraArgs.clear();
    if (pair) {
        o.tlsCert = pair->cert;
        o.tlsKey = pair->key;
        o.domain = kDomain;
    }
    return std::make_unique<vrel::testing::TestServer>(o);
}

vrel::testing::TestServer &tlsServer() {
    static std::unique_ptr<vrel::testing::TestServer> s = startServer(&vrel::testing::testCertificates().server);
    return *s;
}

void trustTestAuthority() { vrel::http::setTrustedAuthorityForTesting(vrel::testing::testCertificates().authority.c_str()); }

}  // namespace vrel::e2e
