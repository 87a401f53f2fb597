// Error answers (status, code, XML body, request id) and the checks of signature
// version 1: key id, signature, security token and the 15-minute clock skew.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "helpers.h"
#include "server_harness.h"
#include "wire/signature.h"

namespace vrel::testing {
namespace {

// Sends requests that a server must refuse and checks the status and error code of its answers,
// mostly with an accepted request beside them to show that only the fault mattered. Tests on the
// fixture each get a fresh server holding one object, "exists". The tests of the clock, tokens and
// sizes start their own server, because they change its time, keys or limit. Requests go out
// through a signing client, which can also carry an authorization computed beforehand; one request
// is written straight to a socket.
class Errors : public ::testing::Test {
protected:
    Errors() : client_(server_) { client_.put("demo", "exists", "x"); }
    // Must stay declared before client_: members are constructed in declaration order, and client_
    // is built from server_.
    TestServer server_;
    SignedClient client_;
};

// The request is a function so that a row can change fields after req() has built it, such as
// sign, authorization or rawTarget.
struct ErrorCase {
    const char *name;
    std::function<HttpRequest()> request;
    int status;
    const char *code;
};

// Only fills in the fields and sends nothing. An empty key addresses the bucket itself, and an
// empty bucket and key the service. Body, headers and date keep their defaults until the caller
// sets them.
HttpRequest req(std::string method, std::string bucket, std::string key, HeaderPairs query = {}) {
    HttpRequest r;
    r.method = std::move(method);
    r.bucket = std::move(bucket);
    r.key = std::move(key);
    r.query = std::move(query);
    return r;
}

TEST_F(Errors, EachRefusalAnswersItsCodeInAnXmlBody) {
    // All rows run against one server, so none may succeed in changing "exists", which is read
    // again at the end. HEAD does not belong here, since each row needs an XML body. Of the bad
    // keys, bytes ff and fe never occur in UTF-8, and ed a0 80 would decode to U+D800, half of a
    // surrogate pair.
    const ErrorCase cases[] = {
        {"absent key", [] { return req("GET", "demo", "absent"); }, 404, "NoSuchKey"},
        {"absent bucket", [] { return req("GET", "nobucket", "k"); }, 404, "NoSuchBucket"},
        {"absent bucket list", [] { return req("GET", "nobucket", ""); }, 404, "NoSuchBucket"},
        {"bad bucket name", [] { return req("GET", "Bad_Bucket", "k"); }, 400, "InvalidBucketName"},
        {"create bucket", [] { return req("PUT", "demo", ""); }, 403, "AccessDenied"},
        {"delete bucket", [] { return req("DELETE", "demo", ""); }, 403, "AccessDenied"},
        {"bucket acl", [] { return req("GET", "demo", "", {{"acl", ""}}); }, 403, "AccessDenied"},
        {"service level", [] { return req("GET", "", ""); }, 403, "AccessDenied"},
        {"put object acl", [] { return req("PUT", "demo", "exists", {{"acl", ""}}); }, 403, "AccessDenied"},
        {"post object", [] { return req("POST", "demo", "exists"); }, 403, "AccessDenied"},
        {"key with leading slash", [] { auto r = req("GET", "demo", "/x"); return r; }, 400, "InvalidObjectName"},
        {"key with leading backslash", [] { return req("PUT", "demo", "\\x"); }, 400, "InvalidObjectName"},
        {"key not utf-8", [] { return req("PUT", "demo", "bad\xff\xfe"); }, 400, "InvalidObjectName"},
        {"key with a lone surrogate", [] { return req("PUT", "demo", "s\xed\xa0\x80"); }, 400, "InvalidObjectName"},
        {"key of 1024 bytes", [] { return req("PUT", "demo", std::string(1024, 'k')); }, 400, "InvalidObjectName"},
        {"unsigned", [] { auto r = req("GET", "demo", "exists"); r.sign = false; return r; }, 403, "AccessDenied"},
        {"unknown key id",
         [] { auto r = req("GET", "demo", "exists"); r.authorization = "OSS nobody:AAAAAAAAAAAAAAAAAAAAAAAAAAA="; return r; },
         403, "InvalidAccessKeyId"},
        {"malformed authorization",
         [] { auto r = req("GET", "demo", "exists"); r.authorization = "Bearer abc"; return r; }, 400, "InvalidArgument"},
        {"bad percent escape", [] { auto r = req("GET", "demo", ""); r.rawTarget = "/demo/a%zz"; return r; }, 400,
         "InvalidArgument"},
    };
    for (const auto &c : cases) {
        auto r = client_.send(c.request());
        EXPECT_EQ(r.status, c.status) << c.name << "\n" << r.body;
        EXPECT_EQ(r.errorCode(), c.code) << c.name;
        EXPECT_EQ(r.header("Content-Type"), "application/xml") << c.name;
        EXPECT_TRUE(wellFormedXml(r.body)) << c.name;
        EXPECT_FALSE(r.xmlText("Message").empty()) << c.name;
        EXPECT_FALSE(r.header("x-oss-request-id").empty()) << c.name;
        // Two empty ids would be equal too, so this check counts only together with the one above
        // it.
        EXPECT_EQ(r.xmlText("RequestId"), r.header("x-oss-request-id")) << c.name;
    }
    EXPECT_EQ(client_.get("demo", "exists").body, "x");   // nothing above changed it
}

// An answer to HEAD has no body in HTTP, so there is no XML code to compare: the status and the
// headers are all a client gets.
TEST_F(Errors, HeadRefusalsCarryNoBody) {
    auto r = client_.head("demo", "absent");
    EXPECT_EQ(r.status, 404);
    EXPECT_TRUE(r.body.empty());
    EXPECT_FALSE(r.header("x-oss-request-id").empty());
}

// The two requests ask for the same thing, so an id made from the method and key alone would fail
// here.
TEST_F(Errors, RequestIdsDiffer) {
    auto a = client_.get("demo", "exists"), b = client_.get("demo", "exists");
    EXPECT_NE(a.header("x-oss-request-id"), b.header("x-oss-request-id"));
}

TEST_F(Errors, ASignatureOverAnotherRequestDoesNotMatch) {
    // Signed for one key, sent for another: everything in the resource is signed.
    HttpRequest signedFor = req("GET", "demo", "exists");
    // The date is part of what is signed. These same headers go with every request below, so that
    // a mismatch comes from the altered part and not from a clock that moved on a second.
    HeaderPairs headers = {{"Date", wire::httpDate(std::time(nullptr))}};
    std::string auth = wire::authorization(server_.key().id, server_.key().secret, client_.stringToSign(signedFor, headers));
    struct Case {
        const char *name;
        HttpRequest request;
    } cases[] = {
        {"other key", req("GET", "demo", "exists2")},
        {"other verb", req("HEAD", "demo", "exists")},
        {"other bucket", req("GET", "other", "exists")},
        {"added sub-resource", req("GET", "demo", "exists", {{"acl", ""}})},
    };
    for (auto &c : cases) {
        c.request.headers = headers;
        c.request.authorization = auth;
        auto r = client_.send(c.request);
        if (std::string(c.name) == "other bucket") {
            EXPECT_EQ(r.errorCode(), "NoSuchBucket");   // the bucket is checked first
            continue;
        }
        EXPECT_EQ(r.status, 403) << c.name;
        // The refusal of a HEAD has no body to read a code from, so its status has to do.
        if (c.request.method != "HEAD") {
            EXPECT_EQ(r.errorCode(), "SignatureDoesNotMatch") << c.name;
        }
    }
    // The same authorization on the unaltered request must pass; otherwise the refusals above
    // could just mean that the signature was computed wrongly.
    HttpRequest same = signedFor;
    same.headers = headers;
    same.authorization = auth;
    EXPECT_EQ(client_.send(same).status, 200);
    HttpRequest secretWrong = signedFor;
    // The key id is known and only the secret differs, so the answer is SignatureDoesNotMatch and
    // not InvalidAccessKeyId.
    SignedClient wrongSecret(server_.hostPort(), {server_.key().id, "not-the-secret", ""});
    EXPECT_EQ(wrongSecret.send(secretWrong).errorCode(), "SignatureDoesNotMatch");
}

TEST(ClockSkew, FifteenMinutesEitherWayAndXOssDateWins) {
    TestServer server;
    SignedClient client(server);
    const std::time_t now = vectorTime();
    // With the server's clock set to a given time the limit can be tested to the second: at
    // 17:30:00 a date of 17:45:00 (900) passes and 17:45:01 (901) is refused.
    server.control().setClock(now);
    struct Case {
        long offset;
        bool viaXOssDate;
        int status;
    } cases[] = {
        {0, false, 200}, {900, false, 200}, {-900, false, 200}, {901, false, 403}, {-901, false, 403},
        {-86400, false, 403}, {0, true, 200}, {901, true, 403},
    };
    for (const auto &c : cases) {
        HttpRequest r = req("PUT", "demo", "k");
        r.body = "x";
        std::string when = wire::httpDate(now + c.offset);
        // A Date one day off is refused by itself, as the -86400 row shows. So the 200 for offset
        // 0 proves that x-oss-date was used, and the 403 for 901 that it is held to the same
        // limit.
        if (c.viaXOssDate) {
            // The Date header is far off; x-oss-date is what counts.
            r.headers = {{"x-oss-date", when}, {"Date", wire::httpDate(now - 86400)}};
        } else {
            r.date = when;
        }
        auto answer = client.send(r);
        EXPECT_EQ(answer.status, c.status) << c.offset << " " << c.viaXOssDate << answer.body;
        if (c.status == 403) {
            EXPECT_EQ(answer.errorCode(), "RequestTimeTooSkewed");
        }
    }
    HttpRequest noDate = req("GET", "demo", "k");
    // A date that cannot be parsed has a code of its own, unlike one that is readable but too far
    // off.
    noDate.headers = {{"Date", "yesterday"}};
    EXPECT_EQ(client.send(noDate).errorCode(), "AccessDenied");
    // Offsets move the clock too; a request dated now is then too old.
    server.control().setClockOffset(3600);
    EXPECT_EQ(client.get("demo", "k").errorCode(), "RequestTimeTooSkewed");
    server.control().realClock();
    // The 200 also needs the object, which the accepted PUTs of the loop stored.
    EXPECT_EQ(client.get("demo", "k").status, 200);
}

TEST(SecurityToken, RequiredWhenTheKeyHasOneAndRefusedOtherwise) {
    ServerOptions options;
    options.keys = {{"with-token", "secret-1", "STS.token-value"}, {"without", "secret-2", ""}};
    TestServer server(options);
    SignedClient right(server.hostPort(), {"with-token", "secret-1", "STS.token-value"});
    SignedClient missing(server.hostPort(), {"with-token", "secret-1", ""});
    // Differs from the real token in the last character only, so comparing lengths or a prefix
    // would not catch it.
    SignedClient wrong(server.hostPort(), {"with-token", "secret-1", "STS.token-valuf"});
    SignedClient unexpected(server.hostPort(), {"without", "secret-2", "STS.token-value"});
    SignedClient plain(server.hostPort(), {"without", "secret-2", ""});
    EXPECT_EQ(right.put("demo", "k", "x").status, 200);
    EXPECT_EQ(plain.get("demo", "k").status, 200);
    // These three sign with the right secret for their key id, which leaves the token as the only
    // fault.
    for (SignedClient *c : {&missing, &wrong, &unexpected}) {
        auto r = c->get("demo", "k");
        EXPECT_EQ(r.status, 403) << c->credential().id;
        EXPECT_EQ(r.errorCode(), "InvalidSecurityToken") << c->credential().id;
    }
    // The journal never shows the token itself.
    int withToken = 0;
    for (const auto &e : server.control().journal()) {
        if (!e.hasHeader("x-oss-security-token")) continue;
        ++withToken;
        EXPECT_EQ(e.header("x-oss-security-token"), "(redacted)");
    }
    // The put by right and the gets by wrong and unexpected carry the header; missing and plain
    // send none. The count also shows that the loop did find tokens to check, and that refused
    // requests are in the journal.
    EXPECT_EQ(withToken, 3);
}

TEST(MaxObjectSize, LargerUploadsAreRefusedBeforeTheBodyIsRead) {
    ServerOptions options;
    options.maxObjectSize = 1000;
    TestServer server(options);
    SignedClient client(server);
    // The limit is inclusive: 1000 bytes are stored and 1001 refused.
    EXPECT_EQ(client.put("demo", "fits", std::string(1000, 'a')).status, 200);
    auto big = client.put("demo", "big", std::string(1001, 'a'));
    EXPECT_EQ(big.status, 400);
    EXPECT_EQ(big.errorCode(), "EntityTooLarge");
    EXPECT_EQ(client.get("demo", "big").status, 404);

    // With Expect: 100-continue the refusal comes instead of the 100, no body sent at all.
    int fd = connectTo(server.port());
    ASSERT_GE(fd, 0);
    // There is no Date or Authorization here, so getting EntityTooLarge means the size is checked
    // before the signature.
    sendText(fd, "PUT /demo/huge HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 5000000000\r\n"
                 "Expect: 100-continue\r\n\r\n");
    // Returns when the server closes the connection, or after five seconds with whatever has come
    // by then.
    std::string answer = receive(fd, 5000);
    ::close(fd);
    // Reads the first status line of the answer, so a 100 Continue sent ahead of the refusal would
    // fail here.
    EXPECT_EQ(statusOf(answer), 400) << answer;
    EXPECT_NE(answer.find("EntityTooLarge"), std::string::npos);
}

}  // namespace
}  // namespace vrel::testing
