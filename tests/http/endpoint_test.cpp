// Endpoint parsing and addressing: what may stand in an endpoint, which scheme and
// addressing style it gets, and how keys and buckets land in the URL and Host header.
#include <gtest/gtest.h>

#include "http/endpoint.h"

namespace vrel::http {
namespace {

// One endpoint text with the parts it must parse into. An empty port means that the text named
// none.
struct Accepted {
    const char *text;
    const char *scheme;
    const char *host;
    const char *port;
    bool pathStyle;
};

TEST(Endpoint, AcceptsHostsWithOptionalSchemeAndPort) {
    // A scheme in the text wins, whatever its letter case. Without one, localhost and loopback
    // addresses get http and other hosts https. Names go virtual-hosted, while localhost and IP
    // literals go path-style, since a bucket label cannot stand before an IP address.
    const Accepted cases[] = {
        {"oss-example.com", "https", "oss-example.com", "", false},
        {"OSS-Example.COM", "https", "oss-example.com", "", false},
        {"https://oss-example.com", "https", "oss-example.com", "", false},
        {"http://oss-example.com:8080", "http", "oss-example.com", "8080", false},
        {"HTTP://oss-example.com", "http", "oss-example.com", "", false},
        {"127.0.0.1:9000", "http", "127.0.0.1", "9000", true},
        {"127.1.2.3", "http", "127.1.2.3", "", true},
        {"localhost:9000", "http", "localhost", "9000", true},
        {"[::1]:9000", "http", "[::1]", "9000", true},
        {"https://127.0.0.1:9443", "https", "127.0.0.1", "9443", true},
        // Not loopback: https unless told otherwise, and an IP literal goes path-style.
        {"10.0.0.5:9000", "https", "10.0.0.5", "9000", true},
        {"http://10.0.0.5", "http", "10.0.0.5", "", true},
    };
    for (const Accepted &c : cases) {
        auto ep = parseEndpoint(c.text);
        // ep is dereferenced below, so a refused text has to end the test here.
        ASSERT_TRUE(ep) << c.text;
        EXPECT_EQ(ep->scheme, c.scheme) << c.text;
        EXPECT_EQ(ep->host, c.host) << c.text;
        EXPECT_EQ(ep->port, c.port) << c.text;
        EXPECT_EQ(ep->pathStyle, c.pathStyle) << c.text;
    }
}

TEST(Endpoint, RefusesAnythingBeyondHostAndPort) {
    // Ports 0 and 65536 sit just outside the range 1 to 65535. The text with a line break would
    // add a header of its own to the request if it reached the Host header unchanged.
    const char *refused[] = {
        "",
        "http://",
        "oss-example.com/",
        "oss-example.com/path",
        "oss-example.com?x=1",
        "oss-example.com#frag",
        "user@oss-example.com",
        "user:pw@oss-example.com",
        "oss example.com",
        "oss-example.com\r\nX-Evil: 1",
        "oss-example.com\t",
        "ftp://oss-example.com",
        "oss-example.com:",
        "oss-example.com:0",
        "oss-example.com:65536",
        "oss-example.com:80a",
        "oss-example.com:80:81",
        ".oss-example.com",
        "oss..example.com",
        "[::1",
        "[zz::1]",
        "[::1]x",
        "[0:.0...]",                 // IPv6 characters, but no IPv6 address
        "[1:2:3:4:5:6:7:8:9]",
        "2",                         // numbers libcurl would read as another IPv4 address
        "127.1",
        "0x7f.0.0.1:9000",
        "010.0.0.1",
        "https://https://oss-example.com",
    };
    for (const char *text : refused) EXPECT_FALSE(parseEndpoint(text)) << text;
}

TEST(Address, VirtualHostedPutsTheBucketIntoTheHost) {
    auto ep = parseEndpoint("oss-example.com");
    ASSERT_TRUE(ep);
    // The final false says that the endpoint is not the bucket's own host name, so the bucket
    // becomes a label before it. In the key the slash survives, the space becomes %20 and the plus
    // %2B.
    Address a = addressOf(*ep, "demo-bucket", "logs/a b+c.txt", "", false);
    EXPECT_EQ(a.host, "demo-bucket.oss-example.com");
    EXPECT_EQ(a.url, "https://demo-bucket.oss-example.com/logs/a%20b%2Bc.txt");
}

TEST(Address, PathStyleKeepsTheHostAndPrefixesTheBucket) {
    auto ep = parseEndpoint("127.0.0.1:9000");
    ASSERT_TRUE(ep);
    Address a = addressOf(*ep, "demo", "a/../b", "acl", false);
    EXPECT_EQ(a.host, "127.0.0.1:9000");
    // Dot segments stay: the key a/../b is its own object, never b.
    EXPECT_EQ(a.url, "http://127.0.0.1:9000/demo/a/../b?acl");
    // An empty key still leaves the slash after the bucket. The query is appended as given, with
    // its = and & unencoded.
    Address bucket = addressOf(*ep, "demo", "", "prefix=x&encoding-type=url", false);
    EXPECT_EQ(bucket.url, "http://127.0.0.1:9000/demo/?prefix=x&encoding-type=url");
}

TEST(Address, EncodesEveryByteOutsideTheUnreservedSet) {
    auto ep = parseEndpoint("http://[::1]:9000");
    ASSERT_TRUE(ep);
    // Bytes are encoded one at a time, so the UTF-8 pair C3 A9 gives %C3%A9. The slash after \xA9
    // also ends that escape; a hex digit there would be read as part of it.
    Address a = addressOf(*ep, "demo", "%?#&\xC3\xA9/./x//y~_-.", "", false);
    EXPECT_EQ(a.host, "[::1]:9000");
    EXPECT_EQ(a.url, "http://[::1]:9000/demo/%25%3F%23%26%C3%A9/./x//y~_-.");
}

TEST(Address, CnameUsesTheEndpointAsTheBucketsHost) {
    auto ep = parseEndpoint("files.example.org");
    ASSERT_TRUE(ep);
    // With true the bucket appears in neither host nor path, and key k sits right below the root.
    Address a = addressOf(*ep, "demo", "k", "", true);
    EXPECT_EQ(a.host, "files.example.org");
    EXPECT_EQ(a.url, "https://files.example.org/k");
}

}  // namespace
}  // namespace vrel::http
