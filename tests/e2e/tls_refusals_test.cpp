// What certificate verification and the endpoint's scheme must refuse: each case fails
// with its own status code and a message naming the cause, after one connection (no
// retry), and at most one connect timeout.
#include <functional>
#include <memory>
#include <stdexcept>
#include <string_view>

#include "e2e/e2e_support.h"
#include "e2e/tls_support.h"
#include "raw_peer.h"
#include "http/testing.h"

namespace vrel::e2e {
namespace {

using vrel::testing::CertificatePair;
using vrel::testing::PeerConnection;
using vrel::testing::RawPeer;
using vrel::testing::TestServer;
using vrel::testing::testCertificates;

// Peers of the wrong kind. Alert: a TLS server as a plain-HTTP client sees it, answering
// whatever arrives with a TLS alert record (protocol version) and closing. Silent: a
// plain-HTTP server that waits for a request head to end, as a TLS handshake never does,
// until the client gives up.
enum class Wrong { Alert, Silent };

RawPeer::Script wrongKind(Wrong kind) {
    if (kind == Wrong::Silent) return [](PeerConnection &c) { c.waitForClose(); };
    return [](PeerConnection &c) {
        static const char kAlert[] = {0x15, 0x03, 0x03, 0x00, 0x02, 0x02, 0x46};
        if (c.receiveSome()) c.send(std::string_view(kAlert, sizeof kAlert));
    };
}

// Where a case sends its request, and how many connections reached the peer.
struct Target {
    std::string endpoint;
    std::function<uint64_t()> connections;
    std::shared_ptr<void> keep;   // the server or peer, alive for the case
};

Target tlsServerWith(const CertificatePair &pair) {
    std::shared_ptr<TestServer> s = startServer(&pair);
    return {s->endpoint(), [s] { return s->control().connections(); }, s};
}

Target rawPeer(Wrong kind, const std::string &scheme) {
    auto peer = std::make_shared<RawPeer>(wrongKind(kind));
    if (!peer->listening()) throw std::runtime_error("cannot listen on loopback");
    return {scheme + kDomain + ":" + std::to_string(peer->port()), [peer] { return peer->connections(); }, peer};
}

struct Refusal {
    const char *name;
    std::function<Target()> target;
    int code;
    const char *cause;   // in the message
};

const Refusal kRefusals[] = {
    {"unknown_authority", [] { return tlsServerWith(testCertificates().stranger); }, -988, "unknown authority"},
    {"expired", [] { return tlsServerWith(testCertificates().expired); }, -988, "expired"},
    {"another_host_name", [] { return tlsServerWith(testCertificates().otherName); }, -988, "another host name"},
    {"plain_http_server_behind_https",
     [] {
         std::shared_ptr<TestServer> s = startServer(nullptr);
         return Target{"https://" + std::string(kDomain) + ":" + std::to_string(s->port()),
                       [s] { return s->control().connections(); }, s};
     },
     -984, "use http://"},
    {"tls_server_behind_http",
     [] {
         std::shared_ptr<TestServer> s = startServer(&testCertificates().server);
         return Target{"http://" + std::string(kDomain) + ":" + std::to_string(s->port()),
                       [s] { return s->control().connections(); }, s};
     },
     400, "use https://"},
    {"tls_alert_behind_http", [] { return rawPeer(Wrong::Alert, "http://"); }, -984, "use https://"},
    // Only the connect timeout is spent, once: the handshake that got no answer is not
    // tried again.
    {"silent_plain_server_behind_https", [] { return rawPeer(Wrong::Silent, "https://"); }, -984,
     "use http://"},
};

class TlsRefusals : public ::testing::TestWithParam<Refusal> {};

TEST_P(TlsRefusals, FailOnceWithTheCauseNamed) {
    const Refusal &c = GetParam();
    trustTestAuthority();
    // A short connect timeout, so the silent peer costs little (ample for a handshake on
    // a loaded machine); the stall watch, which would otherwise end that wait, set beyond
    // it as by default.
    vrel::http::setDefaultTimeoutsForTesting(3000, 6000);
    vrelSetRetryTimes(3);
    vrelSetRetryInterval(100);
    Target target = c.target();
    OssFileSystem *fs = vrelCreateTokenOSSFS(target.endpoint.c_str(), kKey.id.c_str(), kKey.secret.c_str(), nullptr,
                                             "demo");
    ASSERT_NE(fs, nullptr) << lastError();
    EXPECT_EQ(vrelCreateDirectory(fs, "refused"), c.code) << lastError();
    std::string error = lastError();
    EXPECT_EQ(error.rfind("Error code " + std::to_string(c.code) + " : ", 0), 0u) << error;
    EXPECT_NE(error.find(c.cause), std::string::npos) << error;
    EXPECT_EQ(error.find(kKey.secret), std::string::npos);
    EXPECT_EQ(target.connections(), 1u);
    EXPECT_EQ(vrelCloseFS(fs), 0);
    vrel::http::setDefaultTimeoutsForTesting(0, 0);
}

INSTANTIATE_TEST_SUITE_P(Cases, TlsRefusals, ::testing::ValuesIn(kRefusals),
                         [](const ::testing::TestParamInfo<Refusal> &info) { return std::string(info.param.name); });

}  // namespace
}  // namespace vrel::e2e
