// An independent check of the server's TLS and virtual-hosted addressing: requests signed
// here with OpenSSL's HMAC and base64 (none of the project's signing code), sent with
// plain libcurl to https://BUCKET.oss.localhost:PORT, trusting the test authority. Then
// the wrong protocol on either kind of port, in raw bytes.
#include <gtest/gtest.h>

#include <curl/curl.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <chrono>
#include <ctime>
#include <string>
#include <utility>
#include <vector>

#include "helpers.h"
#include "server_harness.h"
#include "support/tls/test_certificates.h"
#include "wire/chars.h"

namespace vrel::testing {
namespace {

using Headers = std::vector<std::pair<std::string, std::string>>;

const Credential kKey{"tls-check-key", "tls-check-secret/+=42", ""};

// EVP_EncodeBlock writes four characters for every three bytes begun, and a closing zero byte. For
// a 20-byte MAC that is 4 * 7 + 1 = 29 bytes of room. It returns 28, the length without the zero,
// and the resize drops that last byte.
std::string base64(const unsigned char *data, size_t size) {
    std::string out(4 * ((size + 2) / 3) + 1, '\0');
    int n = EVP_EncodeBlock(reinterpret_cast<unsigned char *>(out.data()), data, static_cast<int>(size));
    out.resize(static_cast<size_t>(n));
    return out;
}

// Encodes the raw MAC bytes, not their hex form. HMAC sets size, which is 20 for SHA-1, so only
// the used part of the larger buffer is encoded.
std::string sign(const std::string &secret, const std::string &toSign) {
    unsigned char mac[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    HMAC(EVP_sha1(), secret.data(), static_cast<int>(secret.size()),
         reinterpret_cast<const unsigned char *>(toSign.data()), toSign.size(), mac, &size);
    return base64(mac, size);
}

std::string md5Base64(const std::string &body) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    EVP_Digest(body.data(), body.size(), digest, &size, EVP_md5(), nullptr);
    return base64(digest, size);
}

// The form in which the ETag is expected: 16 digest bytes become 32 upper-case digits. hex has
// room for two digits and the closing zero that snprintf adds.
std::string md5UpperHex(const std::string &body) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    EVP_Digest(body.data(), body.size(), digest, &size, EVP_md5(), nullptr);
    std::string out;
    char hex[3];
    for (unsigned i = 0; i < size; ++i) {
        std::snprintf(hex, sizeof hex, "%02X", digest[i]);
        out += hex;
    }
    return out;
}

// HTTP dates are in GMT, hence gmtime_r and not local time. %a and %b follow the locale and give
// the English names as long as the program stays in the "C" locale.
std::string httpNow() {
    std::time_t now = std::time(nullptr);
    std::tm tm{};
    gmtime_r(&now, &tm);
    char text[64];
    std::strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S GMT", &tm);
    return text;
}

// What one send() brought back. If no response arrived, rc says why and status stays 0, so rc is
// the field to look at first.
struct Answer {
    CURLcode rc = CURLE_OK;
    long status = 0;
    std::string body;
    Headers headers;   // names lower-cased
    // Expects the name in lower case, as keepHeader stores it. The first match wins, and a missing
    // header looks the same as an empty one.
    std::string header(const std::string &name) const {
        for (const auto &[n, v] : headers)
            if (n == name) return v;
        return {};
    }
};

// libcurl may deliver a body in several pieces, so each is appended. Returning any other number
// than the bytes received would make it abort the transfer.
size_t keepBody(char *p, size_t size, size_t n, void *out) {
    static_cast<std::string *>(out)->append(p, size * n);
    return size * n;
}

// libcurl calls this once per header line, without a closing zero. "ETag: x\r\n" is stored as
// "etag" and "x". Cutting at the first colon keeps later colons, as in a date, within the value.
// The status line and the blank line at the end have no colon and are passed over.
size_t keepHeader(char *p, size_t size, size_t n, void *out) {
    std::string line(p, size * n);
    size_t colon = line.find(':');
    if (colon != std::string::npos) {
        std::string name = vrel::wire::asciiLowered(line.substr(0, colon)), value = line.substr(colon + 1);
        while (!value.empty() && (value.front() == ' ')) value.erase(0, 1);
        while (!value.empty() && (value.back() == '\r' || value.back() == '\n')) value.pop_back();
        static_cast<Headers *>(out)->emplace_back(name, value);
    }
    return size * n;
}

class TlsIndependentCheck : public ::testing::Test {
protected:
    // One TLS server serves all tests of the fixture, so objects stay from one test to the next;
    // each test writes the keys it reads.
    static void SetUpTestSuite() {
        const TestCertificates &certs = testCertificates();
        ServerOptions o;
        o.buckets = {"demo"};
        o.keys = {kKey};
        o.tlsCert = certs.server.cert;
        o.tlsKey = certs.server.key;
        o.domain = "oss.localhost";
        server_ = new TestServer(o);
    }
    static void TearDownTestSuite() {
        delete server_;
        server_ = nullptr;
    }
    void SetUp() override {
        ASSERT_NE(server_, nullptr);
        curl_ = curl_easy_init();
        ASSERT_NE(curl_, nullptr);
    }
    // Runs even when SetUp failed, which is fine because curl_easy_cleanup accepts a null handle.
    void TearDown() override { curl_easy_cleanup(curl_); }

    std::string port() const { return std::to_string(server_->port()); }

    // Signs (unless secret is empty) and sends one request to https://host:PORT/target.
    // resource is the canonical resource; ossHeaders are already in signing order.
    Answer send(const std::string &method, const std::string &host, const std::string &target,
                const std::string &resource, Headers ossHeaders = {}, const std::string &body = "",
                const std::string &secret = kKey.secret, long tlsVersion = CURL_SSLVERSION_DEFAULT) {
        // The date is taken once and used for both the signed text and the Date header. Two
        // readings of the clock could fall in different seconds and break the signature.
        std::string date = httpNow(), type, md5;
        // Only a PUT carries a type and an MD5. For other methods both stay empty and are signed
        // as empty lines, so neither header may be sent.
        if (method == "PUT") {
            type = "application/octet-stream";
            md5 = md5Base64(body);
        }
        // A listing of the bucket is signed as "GET\n\n\n", the date, a line end and "/demo/".
        std::string toSign = method + "\n" + md5 + "\n" + type + "\n" + date + "\n";
        // Takes only names that begin with "x-oss-"; others, such as Range, are sent unsigned. The
        // loop does not sort, so the caller's order is what gets signed. It must run before
        // ossHeaders is moved from below.
        for (const auto &[n, v] : ossHeaders)
            if (n.rfind("x-oss-", 0) == 0) toSign += n + ":" + v + "\n";
        toSign += resource;
        Headers headers = std::move(ossHeaders);
        headers.emplace_back("Date", date);
        if (!type.empty()) headers.emplace_back("Content-Type", type);
        if (!md5.empty()) headers.emplace_back("Content-MD5", md5);
        // The key id is the valid one whatever secret was passed, so a wrong secret is refused for
        // its signature and not as an unknown key.
        headers.emplace_back("Authorization", "OSS " + kKey.id + ":" + sign(secret, toSign));

        // A Host given in the list replaces the one libcurl takes from the URL. The connection and
        // the certificate check still follow the URL, so odd host names can be tried without a
        // certificate for them.
        if (!hostHeader_.empty()) headers.emplace_back("Host", hostHeader_);
        curl_slist *list = nullptr;
        for (const auto &[n, v] : headers) list = curl_slist_append(list, (n + ": " + v).c_str());
        // To libcurl a name with nothing after the colon means that this header is not to be sent.
        // This stops it from adding Expect, or a Content-Type that was not part of the signed
        // text.
        list = curl_slist_append(list, "Expect:");
        if (type.empty()) list = curl_slist_append(list, "Content-Type:");
        std::string url = "https://" + host + ":" + port() + target;
        Answer a;
        // Clears the options of the previous call, such as NOBODY after a HEAD and the pointers
        // into an Answer that has since been returned. Open connections are kept.
        curl_easy_reset(curl_);
        curl_easy_setopt(curl_, CURLOPT_URL, url.c_str());
        curl_easy_setopt(curl_, CURLOPT_HTTPHEADER, list);
        curl_easy_setopt(curl_, CURLOPT_CAINFO, testCertificates().authority.c_str());
        curl_easy_setopt(curl_, CURLOPT_SSLVERSION, tlsVersion);
        // Lets the client offer the old versions the server must refuse.
        if (tlsVersion != CURL_SSLVERSION_DEFAULT) curl_easy_setopt(curl_, CURLOPT_SSL_CIPHER_LIST, "DEFAULT:@SECLEVEL=0");
        curl_easy_setopt(curl_, CURLOPT_NOSIGNAL, 1L);
        // An empty proxy overrides the proxy variables of the environment, which could otherwise
        // send these local requests elsewhere.
        curl_easy_setopt(curl_, CURLOPT_PROXY, "");
        curl_easy_setopt(curl_, CURLOPT_TIMEOUT, 30L);
        curl_easy_setopt(curl_, CURLOPT_WRITEFUNCTION, keepBody);
        curl_easy_setopt(curl_, CURLOPT_WRITEDATA, &a.body);
        curl_easy_setopt(curl_, CURLOPT_HEADERFUNCTION, keepHeader);
        curl_easy_setopt(curl_, CURLOPT_HEADERDATA, &a.headers);
        // NOBODY makes libcurl expect no body. Setting only the method name to HEAD would leave it
        // waiting for the bytes that Content-Length announces.
        if (method == "HEAD") {
            curl_easy_setopt(curl_, CURLOPT_NOBODY, 1L);
        } else {
            curl_easy_setopt(curl_, CURLOPT_CUSTOMREQUEST, method.c_str());
            if (method == "PUT") {
                // POSTFIELDS by itself would make this a POST; the custom method above renames it.
                // libcurl does not copy the data, so body must live until the transfer ends. The
                // explicit size lets it contain zero bytes.
                curl_easy_setopt(curl_, CURLOPT_POSTFIELDS, body.data());
                curl_easy_setopt(curl_, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
            }
        }
        a.rc = curl_easy_perform(curl_);
        curl_easy_getinfo(curl_, CURLINFO_RESPONSE_CODE, &a.status);
        // libcurl keeps only a pointer to the list, so it may be freed only after the transfer.
        curl_slist_free_all(list);
        return a;
    }

    static TestServer *server_;
    CURL *curl_ = nullptr;
    std::string hostHeader_;   // sent instead of the URL's host when set
};

TestServer *TlsIndependentCheck::server_ = nullptr;

TEST_F(TlsIndependentCheck, VirtualHostedObjectCallsOverTls) {
    const std::string body = "hello over tls", host = "demo.oss.localhost";
    // The target is escaped and leaves the bucket to the host name, while the signed resource is
    // unescaped and begins with the bucket.
    Answer put = send("PUT", host, "/notes/a%20b.txt", "/demo/notes/a b.txt",
                      {{"x-oss-meta-checked", "independently"}}, body);
    ASSERT_EQ(put.rc, CURLE_OK) << curl_easy_strerror(put.rc);
    ASSERT_EQ(put.status, 200) << put.body;
    EXPECT_EQ(put.header("etag"), "\"" + md5UpperHex(body) + "\"");

    // In "hello over tls" offsets 6 to 9 are "over", and the whole is 14 bytes, so the header
    // reads "bytes 6-9/14".
    Answer ranged = send("GET", host, "/notes/a%20b.txt", "/demo/notes/a b.txt",
                         {{"x-oss-range-behavior", "standard"}, {"Range", "bytes=6-9"}});
    EXPECT_EQ(ranged.status, 206) << ranged.body;
    EXPECT_EQ(ranged.body, "over");
    EXPECT_EQ(ranged.header("content-range"), "bytes 6-9/" + std::to_string(body.size()));

    Answer head = send("HEAD", host, "/notes/a%20b.txt", "/demo/notes/a b.txt");
    EXPECT_EQ(head.status, 200);
    EXPECT_EQ(head.header("content-length"), std::to_string(body.size()));
    EXPECT_EQ(head.header("x-oss-meta-checked"), "independently");

    // prefix and max-keys are sent in the query but left out of the signed resource, which is only
    // "/demo/".
    Answer list = send("GET", host, "/?prefix=notes%2F&max-keys=10", "/demo/");
    EXPECT_EQ(list.status, 200) << list.body;
    EXPECT_NE(list.body.find("<Key>notes/a b.txt</Key>"), std::string::npos) << list.body;
    EXPECT_NE(list.body.find("<Size>" + std::to_string(body.size()) + "</Size>"), std::string::npos) << list.body;

    // The same object path-style, on the domain itself, signed the same way.
    Answer pathStyle = send("GET", "oss.localhost", "/demo/notes/a%20b.txt", "/demo/notes/a b.txt");
    EXPECT_EQ(pathStyle.status, 200);
    EXPECT_EQ(pathStyle.body, body);
}

TEST_F(TlsIndependentCheck, TheHostHeaderNamesTheBucketUnderTheDomain) {
    ASSERT_EQ(send("PUT", "demo.oss.localhost", "/addressed", "/demo/addressed", {}, "here").status, 200);
    const std::string p = ":" + port();
    // For status 200 the last field is the whole body, otherwise the error code. Host names are
    // matched without regard to case, and the domain, localhost and the bare address all take the
    // bucket from the path.
    struct Case {
        std::string host;
        const char *target;
        long status;
        const char *code;   // of the error, or the body
    } cases[] = {
        {"demo.oss.localhost" + p, "/addressed", 200, "here"},
        {"Demo.OSS.localhost" + p, "/addressed", 200, "here"},
        {"oss.localhost" + p, "/demo/addressed", 200, "here"},
        {"localhost" + p, "/demo/addressed", 200, "here"},
        {"127.0.0.1" + p, "/demo/addressed", 200, "here"},
        {"nosuch.oss.localhost" + p, "/addressed", 404, "NoSuchBucket"},
        // Everything before the domain is the bucket, not just the first label.
        {"a.demo.oss.localhost" + p, "/addressed", 400, "InvalidBucketName"},
        {"demo.elsewhere.localhost" + p, "/addressed", 400, "InvalidArgument"},
    };
    // Every row connects to the same URL host and signs "/demo/addressed"; only the Host header
    // changes. The error rows must therefore report the bad address itself and not a signature
    // that does not match.
    for (const auto &c : cases) {
        hostHeader_ = c.host;
        Answer a = send("GET", "oss.localhost", c.target, "/demo/addressed");
        EXPECT_EQ(a.status, c.status) << c.host << ": " << a.body;
        if (c.status == 200) EXPECT_EQ(a.body, c.code) << c.host;
        else EXPECT_NE(a.body.find(std::string("<Code>") + c.code + "</Code>"), std::string::npos) << c.host << ": " << a.body;
    }
}

TEST_F(TlsIndependentCheck, AWrongSignatureIsRefusedAndChangesNothing) {
    const std::string host = "demo.oss.localhost";
    ASSERT_EQ(send("PUT", host, "/kept", "/demo/kept", {}, "kept").status, 200);
    // Only the secret is wrong. The GET at the end of the test shows that the refused DELETE left
    // the object in place.
    Answer del = send("DELETE", host, "/kept", "/demo/kept", {}, "", "not-the-secret");
    EXPECT_EQ(del.status, 403);
    EXPECT_NE(del.body.find("<Code>SignatureDoesNotMatch</Code>"), std::string::npos) << del.body;
    // Signed for another bucket than the host names: refused as well.
    Answer other = send("GET", host, "/kept", "/other/kept");
    EXPECT_EQ(other.status, 403);
    EXPECT_EQ(send("GET", host, "/kept", "/demo/kept").body, "kept");
}

TEST_F(TlsIndependentCheck, OnlyTls12AndLaterAreSpoken) {
    // The lower bound and the MAX flag together pin the client to one version. TLS 1.1 alone must
    // fail, since with a higher maximum the two sides would simply agree on a newer one.
    struct Case {
        long version;
        bool accepted;
    } cases[] = {
        {long{CURL_SSLVERSION_TLSv1_1} | long{CURL_SSLVERSION_MAX_TLSv1_1}, false},
        {long{CURL_SSLVERSION_TLSv1_2} | long{CURL_SSLVERSION_MAX_TLSv1_2}, true},
        {CURL_SSLVERSION_TLSv1_3, true},
    };
    for (const auto &c : cases) {
        // The arguments before the last repeat the defaults, only to reach the TLS version.
        // libcurl reuses a connection only when its TLS settings match, so each row makes a
        // handshake of its own.
        Answer a = send("GET", "demo.oss.localhost", "/?max-keys=1", "/demo/", {}, "", kKey.secret, c.version);
        if (c.accepted) {
            EXPECT_EQ(a.rc, CURLE_OK) << c.version << ": " << curl_easy_strerror(a.rc);
            EXPECT_EQ(a.status, 200) << c.version;
        } else {
            // The refusal has to come in the handshake, before any HTTP, so there is no status to
            // look at.
            EXPECT_EQ(a.rc, CURLE_SSL_CONNECT_ERROR) << c.version << ": " << curl_easy_strerror(a.rc);
        }
    }
}

// Each port answers the other protocol at once, in plain HTTP, naming the scheme to use:
// a client is not left waiting for a head that never comes.
TEST_F(TlsIndependentCheck, TheWrongProtocolOnAPortIsAnsweredAtOnce) {
    std::string plainToTls = rawExchange(server_->port(), "GET /demo/x HTTP/1.1\r\nHost: oss.localhost\r\n\r\n");
    EXPECT_EQ(statusOf(plainToTls), 400) << plainToTls;
    EXPECT_NE(plainToTls.find("use https://"), std::string::npos) << plainToTls;

    // Without a certificate and key this server speaks plain HTTP, which gives the other half of
    // the check.
    ServerOptions o;
    o.keys = {kKey};
    TestServer plain(o);
    // The start of a ClientHello: a record header and no line end anywhere.
    std::string tlsToPlain = rawExchange(plain.port(), std::string("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03", 11));
    EXPECT_EQ(statusOf(tlsToPlain), 400) << tlsToPlain;
    EXPECT_NE(tlsToPlain.find("use http://"), std::string::npos) << tlsToPlain;
    // Even bytes that never formed a request are journalled, as one entry with the status that was
    // answered.
    auto journal = plain.control().journal();
    ASSERT_EQ(journal.size(), 1u);
    EXPECT_EQ(journal[0].status, 400);
}

// A ClientHello trickled a byte at a time, each sooner than a single wait's timeout
// would end: only a deadline on the whole handshake, counted from the accept, ends it, and
// the thread it held is free again.
TEST(TlsHandshake, ATrickledHandshakeIsCutAtTheHeadDeadline) {
    using Clock = std::chrono::steady_clock;
    const TestCertificates &certs = testCertificates();
    ServerOptions o;
    o.keys = {kKey};
    o.tlsCert = certs.server.cert;
    o.tlsKey = certs.server.key;
    o.domain = "oss.localhost";
    // The deadline is in milliseconds: the test expects the cut no sooner than one second after
    // its start.
    o.extraArgs = {"--head-timeout", "1000"};
    TestServer server(o);
    // A record header that announces 512 bytes of handshake, then those bytes one by one.
    const std::string header("\x16\x03\x01\x02\x00", 5);
    auto start = Clock::now();   // before the accept, so before the deadline begins
    int fd = connectTo(server.port());
    ASSERT_GE(fd, 0);
    bool closed = false;
    std::string answered;
    // The 30 seconds only keep the test from hanging. At up to 200 ms a byte, the 5 header bytes
    // and the 512 announced would take about 103 seconds, so the handshake cannot complete first.
    for (size_t i = 0; !closed && Clock::now() - start < std::chrono::seconds(30); ++i) {
        char byte = i < header.size() ? header[i] : '\x01';
        // Once the server has closed, send may fail. MSG_NOSIGNAL turns that into an error return
        // instead of a SIGPIPE that would end the test program.
        if (::send(fd, &byte, 1, MSG_NOSIGNAL) <= 0) closed = true;
        else closed = closesWithin(fd, 200, &answered);
    }
    auto cut = Clock::now() - start;
    ::close(fd);
    EXPECT_TRUE(closed) << "a trickled handshake was still held after 30 s";
    // The connection is dropped without a word: no HTTP error is sent to a client in the middle of
    // a handshake.
    EXPECT_EQ(answered, "");
    EXPECT_GE(cut, std::chrono::milliseconds(1000)) << "cut before its deadline";
    EXPECT_LT(cut, std::chrono::seconds(15));
    // The trickled connection is the only one counted, and no handshake was completed. That these
    // calls are answered also shows the server still at work.
    EXPECT_EQ(server.control().connections(), 1u);
    EXPECT_EQ(server.control().handshakes(), 0u);
}

}  // namespace
}  // namespace vrel::testing
