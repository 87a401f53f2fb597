// What certificate verification and the endpoint's scheme must refuse: each case fails
// with its own status code and a message naming the cause, after one connection (no
// retry), and at most one connect timeout.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <memory>
#include <thread>

#include "e2e/e2e_support.h"
#include "e2e/tls_support.h"
#include "sdk/testing.h"

namespace vrel::e2e {
namespace {

using vrel::testing::CertificatePair;
using vrel::testing::TestServer;
using vrel::testing::testCertificates;

// A peer of the wrong kind that counts its connections. Alert: a TLS server as a
// plain-HTTP client sees it, answering whatever arrives with a TLS alert record
// (protocol version) and closing. Silent: a plain-HTTP server that waits for a request
// head to end, as a TLS handshake never does, until the client gives up.
class RawPeer {
public:
    enum class Answer { Alert, Silent };
    explicit RawPeer(Answer answer) {
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        if (::bind(listener_, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 || ::listen(listener_, 8) != 0 ||
            ::getsockname(listener_, reinterpret_cast<sockaddr *>(&addr), &len) != 0)
            throw std::runtime_error("cannot listen on loopback");
        port_ = ntohs(addr.sin_port);
        thread_ = std::thread([this, answer] {
            for (;;) {
                int c = ::accept(listener_, nullptr, nullptr);
                if (c < 0) return;
                ++connections_;
                char buf[4096];
                if (answer == Answer::Silent) {
                    while (::recv(c, buf, sizeof buf, 0) > 0) {
                    }
                } else if (::recv(c, buf, sizeof buf, 0) > 0) {
                    static const char kAlert[] = {0x15, 0x03, 0x03, 0x00, 0x02, 0x02, 0x46};
                    ::send(c, kAlert, sizeof kAlert, MSG_NOSIGNAL);
                }
                ::close(c);
            }
        });
    }
    ~RawPeer() {
        ::shutdown(listener_, SHUT_RDWR);
        ::close(listener_);
        thread_.join();
    }
    uint16_t port() const { return port_; }
    uint64_t connections() const { return connections_; }

private:
    int listener_ = -1;
    uint16_t port_ = 0;
    std::atomic<uint64_t> connections_{0};
    std::thread thread_;
};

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

Target rawPeer(RawPeer::Answer answer, const std::string &scheme) {
    auto peer = std::make_shared<RawPeer>(answer);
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
    {"tls_alert_behind_http", [] { return rawPeer(RawPeer::Answer::Alert, "http://"); }, -984, "use https://"},
    // Only the connect timeout is spent, once: the handshake that got no answer is not
    // tried again.
    {"silent_plain_server_behind_https", [] { return rawPeer(RawPeer::Answer::Silent, "https://"); }, -984,
     "use http://"},
};

class TlsRefusals : public ::testing::TestWithParam<Refusal> {};

TEST_P(TlsRefusals, FailOnceWithTheCauseNamed) {
    const Refusal &c = GetParam();
    trustTestAuthority();
    // A short connect timeout, so the silent peer costs little (ample for a handshake);
    // the stall watch, which would otherwise end that wait, set beyond it as by default.
    vrel::sdk::setDefaultTimeoutsForTesting(1500, 5000);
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
    vrel::sdk::setDefaultTimeoutsForTesting(0, 0);
}

INSTANTIATE_TEST_SUITE_P(Cases, TlsRefusals, ::testing::ValuesIn(kRefusals),
                         [](const ::testing::TestParamInfo<Refusal> &info) { return std::string(info.param.name); });

}  // namespace
}  // namespace vrel::e2e
