// The signature vectors of the protocol: each request, signed as the vector says, is
// accepted by the server; the same request with one byte changed is refused.
#include <gtest/gtest.h>

#include <string>

#include "helpers.h"
#include "server_harness.h"

namespace vrel::testing {
namespace {

// Both credentials have the same id and secret and differ only in the third field, so one server
// cannot hold both under that id. start() therefore gives each a server of its own.
const Credential kVectorKey = {"LTAIexampleKeyId0001", "exampleSecretKey/+=0123456789abcdefXYZ", ""};
const Credential kVectorKeyWithToken = {"LTAIexampleKeyId0001", "exampleSecretKey/+=0123456789abcdefXYZ",
                                        "STS.exampleToken"};

// One row is one signed request. stringToSign and authorization are written out in full rather
// than computed, so a mistake shared by the client's signer and the server cannot hide itself.
struct Vector {
    const char *name;
    bool withToken;
    std::string method, bucket, key;
    HeaderPairs query;
    HeaderPairs headers;      // signed and unsigned headers, Date included
    std::string body;
    std::string stringToSign;
    std::string authorization;
    int status;               // the answer once the signature is accepted
};

// GoogleTest finds this overload through the namespace of Vector and prints the case name on
// failure. Without it the report would show the raw bytes of the struct.
void PrintTo(const Vector &v, std::ostream *os) { *os << v.name; }

// Has to stand above kVectors: objects at namespace scope are initialised in the order they
// appear, and the rows below build their strings from D.
const std::string D = kVectorDate;

// The signed text is method, Content-MD5, Content-Type and date, one per line, then the x-oss-
// headers, then the resource. An absent header leaves an empty line: ranged_get has neither MD5
// nor type, so it begins "GET\n\n\n", and its Range header is sent but not signed. The resource
// holds the key unescaped. With x-oss-date the date is signed twice, in the date line and as a
// header.
const Vector kVectors[] = {
    {"put_object", false, "PUT", "demo-bucket", "logs/a b+c.txt", {},
     {{"Date", D}, {"Content-MD5", "kAFQmDzST7DWlj99KOF/cg=="}, {"Content-Type", "application/octet-stream"},
      {"x-oss-meta-author", "oss"}},
     "abc",
     "PUT\nkAFQmDzST7DWlj99KOF/cg==\napplication/octet-stream\n" + D + "\nx-oss-meta-author:oss\n/demo-bucket/logs/a b+c.txt",
     "OSS LTAIexampleKeyId0001:Y5rE+WfCUWA2qRUKwWK0AhAquPg=", 200},
    {"ranged_get", false, "GET", "demo-bucket", "logs/a.txt", {},
     {{"Date", D}, {"x-oss-range-behavior", "standard"}, {"Range", "bytes=0-2"}}, "",
     "GET\n\n\n" + D + "\nx-oss-range-behavior:standard\n/demo-bucket/logs/a.txt",
     "OSS LTAIexampleKeyId0001:zWoo3leg9ATZf5K2n4jucsMgE6I=", 206},
    {"acl_with_token", true, "GET", "demo-bucket", "logs/a.txt", {{"acl", ""}},
     {{"Date", D}, {"x-oss-security-token", "STS.exampleToken"}}, "",
     "GET\n\n\n" + D + "\nx-oss-security-token:STS.exampleToken\n/demo-bucket/logs/a.txt?acl",
     "OSS LTAIexampleKeyId0001:mhG6QdFBJhpQURic9v9cSvRs+TY=", 200},
    {"list_bucket", false, "GET", "demo-bucket", "", {}, {{"Date", D}}, "", "GET\n\n\n" + D + "\n/demo-bucket/",
     "OSS LTAIexampleKeyId0001:ns7KlJOZuPyXeioo/cijqSJt0n0=", 200},
    // An empty body: the signature is accepted, the body then refused as not XML.
    {"multi_delete", false, "POST", "demo-bucket", "", {{"delete", ""}},
     {{"Date", D}, {"Content-MD5", "1B2M2Y8AsgTpgAmY7PhCfg=="}, {"Content-Type", "application/xml"}}, "",
     "POST\n1B2M2Y8AsgTpgAmY7PhCfg==\napplication/xml\n" + D + "\n/demo-bucket/?delete",
     "OSS LTAIexampleKeyId0001:X4HmzNn3HrcIcHy04Q04rD9reE8=", 400},
    {"copy", false, "PUT", "dst-bucket", "backup/a.txt", {}, {{"Date", D}, {"x-oss-copy-source", "/demo-bucket/logs/a.txt"}},
     "", "PUT\n\n\n" + D + "\nx-oss-copy-source:/demo-bucket/logs/a.txt\n/dst-bucket/backup/a.txt",
     "OSS LTAIexampleKeyId0001:GP0BcSBHG89cnyedXFXFF20yD6w=", 200},
    {"list_with_x_oss_date", false, "GET", "demo-bucket", "", {}, {{"x-oss-date", D}}, "",
     "GET\n\n\n" + D + "\nx-oss-date:" + D + "\n/demo-bucket/",
     "OSS LTAIexampleKeyId0001:YnRcAgiwKECbsayeU8Yx0MQDKuc=", 200},
};

class SignatureVectors : public ::testing::TestWithParam<Vector> {
protected:
    // Returns a server with a single key, holding the object that the ranged_get, acl_with_token
    // and copy rows read. The caller owns it.
    static TestServer *start(const Credential &key) {
        ServerOptions options;
        options.buckets = {"demo-bucket", "dst-bucket"};
        options.keys = {key};
        auto *server = new TestServer(options);
        // The vectors carry a fixed date, so the server's clock is moved to it first. The PUT
        // below bears the same date and needs the clock already set.
        server->control().setClock(vectorTime());
        HttpRequest put;
        put.method = "PUT";
        put.bucket = "demo-bucket";
        put.key = "logs/a.txt";
        put.body = "vector object";
        put.date = kVectorDate;
        // EXPECT rather than ASSERT, because ASSERT returns from the function without a value and
        // does not compile where a pointer must be returned.
        EXPECT_EQ(SignedClient(*server).send(put).status, 200);
        return server;
    }
    // Runs once for the suite, so seven vectors times two tests share these two servers.
    static void SetUpTestSuite() {
        plain_ = start(kVectorKey);
        withToken_ = start(kVectorKeyWithToken);
    }
    static void TearDownTestSuite() {
        delete plain_;
        delete withToken_;
    }
    // Builds a fresh request at each call, so a test may change its copy freely. The date field is
    // left alone, since the date is already among the vector's headers.
    HttpRequest request(const Vector &v) {
        HttpRequest r;
        r.method = v.method;
        r.bucket = v.bucket;
        r.key = v.key;
        r.query = v.query;
        r.headers = v.headers;
        r.body = v.body;
        r.authorization = v.authorization;
        return r;
    }
    TestServer &server(const Vector &v) { return v.withToken ? *withToken_ : *plain_; }
    static TestServer *plain_, *withToken_;
};
TestServer *SignatureVectors::plain_ = nullptr;
TestServer *SignatureVectors::withToken_ = nullptr;

TEST_P(SignatureVectors, SignedAsTheVectorIsAccepted) {
    const Vector &v = GetParam();
    SignedClient client(server(v));
    // The request sent is the one the vector describes.
    EXPECT_EQ(client.stringToSign(request(v), v.headers), v.stringToSign);
    auto r = client.send(request(v));
    EXPECT_EQ(r.status, v.status) << r.body;
    EXPECT_NE(r.errorCode(), "SignatureDoesNotMatch");
    // The last journal entry must be the request just sent, so nothing else may be sent in
    // between. It proves that the vector's own Authorization went out, not one the client worked
    // out itself.
    auto journal = server(v).control().journal();
    ASSERT_FALSE(journal.empty());
    EXPECT_EQ(journal.back().header("Authorization"), v.authorization);
}

TEST_P(SignatureVectors, OneByteChangedIsRefused) {
    const Vector &v = GetParam();
    SignedClient client(server(v));
    // A byte of the signature.
    HttpRequest tampered = request(v);
    // A SHA-1 MAC is 20 bytes, 28 base64 characters ending in one "=". The third from the end
    // carries six real bits, whereas the one after it also holds padding bits. For put_object "P"
    // becomes "Q", still valid base64.
    tampered.authorization[tampered.authorization.size() - 3] ^= 1;
    auto r = client.send(tampered);
    EXPECT_EQ(r.status, 403);
    EXPECT_EQ(r.errorCode(), "SignatureDoesNotMatch");
    // A byte of the signed date (still inside the allowed skew).
    HttpRequest redated = request(v);
    // An HTTP date ends in "SS GMT", so the fifth character from the end is the last digit of the
    // seconds. The date moves by nine seconds at most, and the digit must not be "1" already or
    // nothing would change.
    for (auto &[name, value] : redated.headers)
        if (name == "Date" || name == "x-oss-date") value[value.size() - 5] = '1';
    r = client.send(redated);
    EXPECT_EQ(r.status, 403);
    EXPECT_EQ(r.errorCode(), "SignatureDoesNotMatch");
    // A byte of the key or bucket in the resource.
    HttpRequest moved = request(v);
    // Turns "logs/a.txt" into "logs/a.txu". Rows without a key have no such byte to change and get
    // an additional signed header instead.
    if (!moved.key.empty()) moved.key.back() ^= 1;
    else moved.headers.emplace_back("x-oss-meta-extra", "1");   // a signed header the vector lacks
    r = client.send(moved);
    EXPECT_EQ(r.status, 403);
    EXPECT_EQ(r.errorCode(), "SignatureDoesNotMatch");
}

// The case name becomes the end of the test's name, so it must be unique and made of letters,
// digits and underscores only.
INSTANTIATE_TEST_SUITE_P(Vectors, SignatureVectors, ::testing::ValuesIn(kVectors),
                         [](const auto &info) { return std::string(info.param.name); });

}  // namespace
}  // namespace vrel::testing
