// Answers and headers of each object and bucket operation of the local server.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "helpers.h"
#include "server_harness.h"
#include "wire/crc64.h"
#include "wire/digest.h"
#include "wire/signature.h"

namespace vrel::testing {
namespace {

// The three helpers turn a body into the strings expected in headers. The same 16 MD5 bytes appear
// in two forms: base64 for the Content-MD5 request header, and upper-case hex inside double quotes
// for ETag, 34 characters in all. The CRC-64 starts from 0 and is written in decimal.
std::string md5Base64(std::string_view s) { return wire::base64Encode(wire::asBytes(wire::md5(s))); }
std::string etag(std::string_view s) { return "\"" + wire::hexUpper(wire::asBytes(wire::md5(s))) + "\""; }
std::string crc(std::string_view s) { return std::to_string(wire::crc64(0, s.data(), s.size())); }

// GoogleTest builds a new fixture object for each test, so each one gets its own server and
// client, and keys such as "k" can be reused between tests without clashing.
class Operations : public ::testing::Test {
protected:
    // Static because the constructor calls it in its initializer list, before any member exists.
    // The owner set here is the one the ACL test expects back.
    static ServerOptions options() {
        ServerOptions o;
        o.buckets = {"demo", "other"};
        o.owner = "tester";
        return o;
    }
    Operations() : server_(options()), client_(server_) {}
    // Must stay declared before client_: members are built in declaration order, and client_ is
    // constructed from server_. Destruction runs the other way, so the client goes first.
    TestServer server_;
    SignedClient client_;
};

TEST_F(Operations, PutThenGetAndHeadGiveBackDataAndMetadata) {
    const std::string body = "hello, object";
    // One metadata name is sent in mixed case and read back below in lower case, while its value
    // "Case" must come back with its capital.
    auto put = client_.put("demo", "dir/a.txt", body,
                           {{"Content-Type", "text/plain"}, {"x-oss-meta-author", "someone"}, {"X-Oss-Meta-Mixed", "Case"}});
    ASSERT_EQ(put.status, 200) << put.body;
    EXPECT_EQ(put.header("ETag"), etag(body));
    EXPECT_EQ(put.header("x-oss-hash-crc64ecma"), crc(body));
    EXPECT_FALSE(put.header("x-oss-request-id").empty());

    auto get = client_.get("demo", "dir/a.txt");
    ASSERT_EQ(get.status, 200);
    EXPECT_EQ(get.body, body);
    EXPECT_EQ(get.header("Content-Type"), "text/plain");
    EXPECT_EQ(get.header("Content-Length"), std::to_string(body.size()));
    EXPECT_EQ(get.header("ETag"), etag(body));
    EXPECT_EQ(get.header("x-oss-hash-crc64ecma"), crc(body));
    EXPECT_EQ(get.header("x-oss-meta-author"), "someone");
    EXPECT_EQ(get.header("x-oss-meta-mixed"), "Case");
    // The time itself can't be predicted, so the header only has to parse as an HTTP date.
    EXPECT_TRUE(wire::parseHttpDate(get.header("Last-Modified")).has_value());

    auto head = client_.head("demo", "dir/a.txt");
    ASSERT_EQ(head.status, 200);
    // HEAD carries no body, yet Content-Length must still give the object's size, 13 here, as GET
    // does.
    EXPECT_TRUE(head.body.empty());
    EXPECT_EQ(head.header("Content-Length"), std::to_string(body.size()));
    EXPECT_EQ(head.header("ETag"), etag(body));
    EXPECT_EQ(head.header("x-oss-hash-crc64ecma"), crc(body));
    EXPECT_EQ(head.header("x-oss-meta-author"), "someone");
}

TEST_F(Operations, PutOfAnEmptyObjectAndAnOverwrite) {
    ASSERT_EQ(client_.put("demo", "k", "first", {{"x-oss-meta-one", "1"}}).status, 200);
    // The overwrite changes both data and metadata names, so anything left of the first object
    // would show. Neither PUT names a Content-Type, which is why the default is expected below.
    ASSERT_EQ(client_.put("demo", "k", "", {{"x-oss-meta-two", "2"}}).status, 200);
    auto get = client_.get("demo", "k");
    ASSERT_EQ(get.status, 200);
    EXPECT_EQ(get.body, "");
    EXPECT_EQ(get.header("Content-Type"), "application/octet-stream");
    EXPECT_FALSE(get.hasHeader("x-oss-meta-one"));   // metadata is replaced, not merged
    EXPECT_EQ(get.header("x-oss-meta-two"), "2");
    // With no bytes to process, the CRC stays at its starting value of 0, and the header must be
    // sent even so.
    EXPECT_EQ(get.header("x-oss-hash-crc64ecma"), "0");
}

// All user metadata, names without the prefix and values, is at most 8 KiB: a PUT or a
// replacing copy past it is 400 InvalidArgument and stores nothing.
TEST_F(Operations, UserMetadataPastEightKibIsRefusedAndStoresNothing) {
    ASSERT_EQ(client_.put("demo", "mb", "old", {{"x-oss-meta-a", "1"}}).status, 200);
    const std::string most(8192 - 2, 'v');  // beside name "ab"
    // One byte over: the name "ab" counts 2 and the value 8191, together 8193.
    auto refused = client_.put("demo", "mb", "new", {{"x-oss-meta-ab", most + "v"}});
    EXPECT_EQ(refused.status, 400);
    EXPECT_NE(refused.body.find("<Code>InvalidArgument</Code>"), std::string::npos);
    // Also 8193 bytes, shared out differently: 1 for the name "a" and 8192 for the value. The
    // source exists, so the metadata is what gets the copy refused, and the 404 below shows that
    // no destination was created.
    auto copy = client_.put("demo", "mc", "",
                            {{"x-oss-copy-source", "/demo/mb"}, {"x-oss-metadata-directive", "REPLACE"},
                             {"x-oss-meta-a", most + "vv"}});
    EXPECT_EQ(copy.status, 400);
    EXPECT_EQ(client_.get("demo", "mc").status, 404);
    // The refused PUT must leave both the old body and the old metadata in place.
    auto get = client_.get("demo", "mb");
    EXPECT_EQ(get.body, "old");
    EXPECT_EQ(get.header("x-oss-meta-a"), "1");
    ASSERT_EQ(client_.put("demo", "mb", "new", {{"x-oss-meta-ab", most}}).status, 200) << "exactly the bound";
    EXPECT_EQ(client_.get("demo", "mb").header("x-oss-meta-ab"), most);
}

TEST_F(Operations, ContentMd5IsCheckedAndAWrongOneKeepsTheOldObject) {
    ASSERT_EQ(client_.put("demo", "k", "old").status, 200);
    struct Case {
        const char *md5;
        int status;
    } cases[] = {
        {"", 200},                                    // filled in below: the right digest
        {"kAFQmDzST7DWlj99KOF/cg==", 400},            // the MD5 of "abc"
        {"not base64!", 400},
        {"AAAA", 400},                                // valid base64, not 16 bytes
    };
    std::string right = md5Base64("new");
    // Row order matters. The first row replaces "old" with "new" under a matching digest; each
    // later row sends "bad" and must leave "new" readable.
    for (const auto &c : cases) {
        // An empty digest in the table marks the row that gets the computed one; the same test on
        // the next line picks its body.
        std::string md5 = *c.md5 ? c.md5 : right;
        auto put = client_.put("demo", "k", *c.md5 ? "bad" : "new", {{"Content-MD5", md5}});
        EXPECT_EQ(put.status, c.status) << md5;
        if (c.status == 400) {
            EXPECT_EQ(put.errorCode(), "InvalidDigest") << md5;
        }
        EXPECT_EQ(client_.get("demo", "k").body, "new") << md5;
    }
}

TEST_F(Operations, AclOfAnObjectAndOfAnAbsentOne) {
    ASSERT_EQ(client_.put("demo", "k", "x").status, 200);
    auto acl = client_.acl("demo", "k");
    ASSERT_EQ(acl.status, 200);
    EXPECT_EQ(acl.header("Content-Type"), "application/xml");
    // The match is one unbroken string, so whitespace between these elements would fail it.
    EXPECT_NE(acl.body.find("<AccessControlPolicy><Owner><ID>tester</ID><DisplayName>tester</DisplayName></Owner>"
                            "<AccessControlList><Grant>default</Grant></AccessControlList></AccessControlPolicy>"),
              std::string::npos)
        << acl.body;
    auto absent = client_.acl("demo", "nothing");
    EXPECT_EQ(absent.status, 404);
    EXPECT_EQ(absent.errorCode(), "NoSuchKey");
}

TEST_F(Operations, DeleteAnswers204WhetherOrNotTheObjectExisted) {
    ASSERT_EQ(client_.put("demo", "k", "x").status, 200);
    EXPECT_EQ(client_.del("demo", "k").status, 204);
    EXPECT_EQ(client_.get("demo", "k").status, 404);
    // Repeating the delete gives the same answer, although the GET before it has shown that the
    // object is gone.
    EXPECT_EQ(client_.del("demo", "k").status, 204);
    EXPECT_EQ(client_.del("demo", "never-there").status, 204);
}

TEST_F(Operations, CopyWithinAndAcrossBucketsTakesDataAndMetadata) {
    const std::string body = "copied bytes";
    // The source key holds a space and a plus sign, so a copy source that is encoded or decoded
    // wrongly, for instance with "+" read as a space, would miss the object.
    ASSERT_EQ(client_.put("demo", "src/a b+c.txt", body, {{"Content-Type", "text/x"}, {"x-oss-meta-tag", "v"}}).status,
              200);
    // The last row copies the object onto itself, which must keep its data and metadata.
    struct Case {
        const char *bucket, *key;
    } cases[] = {{"demo", "dst/one"}, {"other", "dst/two"}, {"demo", "src/a b+c.txt"}};
    for (const auto &c : cases) {
        auto copy = client_.copy("demo", "src/a b+c.txt", c.bucket, c.key);
        ASSERT_EQ(copy.status, 200) << c.key << copy.body;
        // substr(1, 32) drops the quotes around the 32 hex digits; in the XML text they are
        // expected as entities.
        EXPECT_EQ(copy.xmlText("ETag"), "&quot;" + etag(body).substr(1, 32) + "&quot;");
        EXPECT_TRUE(wellFormedXml(copy.body));
        EXPECT_NE(copy.body.find("<CopyObjectResult>"), std::string::npos);
        EXPECT_EQ(copy.header("x-oss-hash-crc64ecma"), crc(body));
        auto get = client_.get(c.bucket, c.key);
        EXPECT_EQ(get.body, body);
        EXPECT_EQ(get.header("x-oss-meta-tag"), "v");
        EXPECT_EQ(get.header("Content-Type"), "text/x");
    }
    auto absent = client_.copy("demo", "src/none", "demo", "dst/x");
    EXPECT_EQ(absent.status, 404);
    EXPECT_EQ(absent.errorCode(), "NoSuchKey");
    auto noBucket = client_.copy("missing-bucket", "src/a", "demo", "dst/x");
    EXPECT_EQ(noBucket.status, 404);
    EXPECT_EQ(noBucket.errorCode(), "NoSuchBucket");
    // Neither failed copy may leave a destination behind.
    EXPECT_EQ(client_.get("demo", "dst/x").status, 404);
}

TEST_F(Operations, VirtualHostedAndPathStyleAddressTheSameObjects) {
    HttpRequest put;
    put.method = "PUT";
    put.bucket = "other";
    put.key = "vh/key";
    put.body = "via host";
    put.virtualHosted = true;
    ASSERT_EQ(client_.send(put).status, 200);
    EXPECT_EQ(client_.get("other", "vh/key").body, "via host");
    // The same key in the other bucket must be absent, which shows that the bucket named in the
    // host was the one used.
    EXPECT_EQ(client_.get("demo", "vh/key").status, 404);

    HttpRequest list;
    list.bucket = "other";
    list.virtualHosted = true;
    auto listed = client_.send(list);
    ASSERT_EQ(listed.status, 200);
    EXPECT_EQ(listedKeys(listed), std::vector<std::string>{"vh/key"});

    // A second client with the same credentials, reaching the server by the name localhost, must
    // find the object stored through the virtual-hosted request.
    SignedClient byName("localhost:" + std::to_string(server_.port()), server_.key());
    EXPECT_EQ(byName.get("other", "vh/key").body, "via host");
}

TEST_F(Operations, DotSegmentsAndDoubledSlashesAreKeysOfTheirOwn) {
    const std::vector<std::string> keys = {"a/../b", "a/./b", "a//b", "..", "./x", "a/..", "a/b/."};
    for (const auto &k : keys) ASSERT_EQ(client_.put("demo", k, "body of " + k).status, 200) << k;
    // Each body names its own key, so two keys folded into one would show up as a wrong body.
    for (const auto &k : keys) EXPECT_EQ(client_.get("demo", k).body, "body of " + k) << k;
    // "b" is what "a/../b" would become if the path were normalized, and "a/b" what "a/./b" and
    // "a//b" would become. Neither may exist.
    EXPECT_EQ(client_.get("demo", "b").status, 404);
    EXPECT_EQ(client_.get("demo", "a/b").status, 404);
    auto listed = client_.list("demo", {{"encoding-type", "url"}});
    auto sorted = keys;
    // The listing must come in byte order. "." sorts before "/", so ".." precedes "./x", and
    // "a/../b" precedes "a/./b".
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(listedKeys(listed), sorted);
}

TEST_F(Operations, KeyLengthLimit) {
    // 1023 bytes is the longest key accepted; the extra "k" below makes 1024.
    std::string longest(1023, 'k');
    EXPECT_EQ(client_.put("demo", longest, "x").status, 200);
    EXPECT_EQ(client_.get("demo", longest).body, "x");
    auto tooLong = client_.put("demo", longest + "k", "x");
    EXPECT_EQ(tooLong.status, 400);
    EXPECT_EQ(tooLong.errorCode(), "InvalidObjectName");
}

TEST_F(Operations, ChunkedUploadIsStored) {
    HttpRequest signedAs;
    signedAs.method = "PUT";
    signedAs.bucket = "demo";
    signedAs.key = "chunked";
    // The date is signed and then sent from this same entry; a second call to the clock could give
    // another second and break the signature.
    HeaderPairs headers = {{"Date", wire::httpDate(std::time(nullptr))}};
    std::string auth = wire::authorization(server_.key().id, server_.key().secret, client_.stringToSign(signedAs, headers));
    // Written out by hand to control the chunk framing. The chunks hold 5 and 7 bytes, giving the
    // 12 of "hello, world"; the chunk extension and the trailer after the zero chunk must not end
    // up in the object.
    std::string req = "PUT /demo/chunked HTTP/1.1\r\nHost: 127.0.0.1\r\nDate: " + headers[0].second +
                      "\r\nAuthorization: " + auth +
                      "\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n"
                      "5\r\nhello\r\n7;ext=1\r\n, world\r\n0\r\nTrailer: x\r\n\r\n";
    std::string answer = rawExchange(server_.port(), req);
    EXPECT_EQ(statusOf(answer), 200) << answer;
    EXPECT_EQ(client_.get("demo", "chunked").body, "hello, world");
}

}  // namespace
}  // namespace vrel::testing
