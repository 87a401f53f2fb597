// Listing version 1 (order, pagination, delimiter, url encoding, limits) and multi-delete.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "helpers.h"
#include "server_harness.h"
#include "wire/digest.h"

namespace vrel::testing {
namespace {

// Stores keys on a live test server, then lists or multi-deletes them through a signed client and
// compares the parsed XML answers with literal expectations. Most tests go through putAll for
// their keys, and walk follows the marker chain where a whole listing has to be collected page by
// page. The fixture is built anew for each test, and the expected lists hold just the keys that
// the test itself stored, so they count on a bucket that starts empty. The client is built from
// the server, so the server member has to stay declared first.
class Listing : public ::testing::Test {
protected:
    Listing() : client_(server_) {}
    // ASSERT_EQ needs a void function and leaves only this helper when it fails: the remaining
    // keys are skipped while the calling test runs on. The body "data:" plus the key makes sizes
    // predictable, so "B" gives 6 bytes.
    void putAll(const std::vector<std::string> &keys) {
        for (const auto &k : keys) ASSERT_EQ(client_.put("demo", k, "data:" + k).status, 200) << k;
    }
    // Every entry (keys and common prefixes) over all pages of maxKeys.
    std::vector<std::string> walk(HeaderPairs query, int maxKeys, int *pages) {
        std::vector<std::string> all;
        std::string marker;
        *pages = 0;
        for (;;) {
            // A fresh copy per page, or the marker of the previous page would still be in the
            // query beside the new one.
            HeaderPairs q = query;
            q.emplace_back("max-keys", std::to_string(maxKeys));
            // Markers then come back percent-encoded, which is why NextMarker is decoded before it
            // is sent again.
            q.emplace_back("encoding-type", "url");
            if (!marker.empty()) q.emplace_back("marker", marker);
            auto r = client_.list("demo", q);
            EXPECT_EQ(r.status, 200) << r.body;
            // The cap of 100 pages ends the loop if the marker never advances. A failed answer
            // stops before the counter is raised, and what was collected so far is returned.
            if (r.status != 200 || ++*pages > 100) break;
            auto keys = listedKeys(r), prefixes = listedPrefixes(r);
            // Keys and common prefixes share one limit, so max-keys bounds their sum.
            EXPECT_LE(keys.size() + prefixes.size(), static_cast<size_t>(maxKeys));
            std::vector<std::string> page = keys;
            page.insert(page.end(), prefixes.begin(), prefixes.end());
            // The answer gives keys and prefixes as two groups, and sorting merges them into byte
            // order. Only the single page is sorted, so pages that arrive in the wrong order still
            // show up in the caller's comparison.
            std::sort(page.begin(), page.end());
            all.insert(all.end(), page.begin(), page.end());
            if (r.xmlText("IsTruncated") != "true") {
                // The last page must not offer a marker to continue from.
                EXPECT_TRUE(r.xmlText("NextMarker").empty());
                break;
            }
            marker = *wire::percentDecode(r.xmlText("NextMarker"));
            // The marker names the last entry of the page, which can be a common prefix such as
            // "a/" as well as a key.
            EXPECT_EQ(marker, page.back());
        }
        return all;
    }
    TestServer server_;
    SignedClient client_;
};

TEST_F(Listing, EntriesComeInByteOrderWithTheirDetails) {
    // Stored out of order on purpose. By byte value "B" (0x42) precedes "a" (0x61), space (0x20)
    // precedes "-" (0x2d) and "/" (0x2f), and the UTF-8 key, starting with 0xc3, follows "~"
    // (0x7e).
    putAll({"b", "a", "B", "a/b", "\xc3\xa9t\xc3\xa9", "a-b", "~", "a b"});
    auto r = client_.list("demo");
    ASSERT_EQ(r.status, 200);
    EXPECT_TRUE(wellFormedXml(r.body));
    EXPECT_EQ(r.xmlText("Name"), "demo");
    // No max-keys was sent, so this is the default page size.
    EXPECT_EQ(r.xmlText("MaxKeys"), "100");
    EXPECT_EQ(r.xmlText("IsTruncated"), "false");
    EXPECT_EQ(listedKeys(r), (std::vector<std::string>{"B", "a", "a b", "a-b", "a/b", "b", "~", "\xc3\xa9t\xc3\xa9"}));
    auto first = allTexts(r.body, "Contents").at(0);
    EXPECT_EQ(allTexts(first, "Size").at(0), "6");   // "data:B"
    // The element text is compared unparsed, so the quotes around the ETag appear as entities.
    EXPECT_EQ(allTexts(first, "ETag").at(0),
              "&quot;" + wire::hexUpper(wire::asBytes(wire::md5("data:B"))) + "&quot;");
    EXPECT_EQ(allTexts(first, "Type").at(0), "Normal");
    EXPECT_EQ(allTexts(first, "StorageClass").at(0), "Standard");
    EXPECT_EQ(allTexts(first, "ID").at(0), "vrel-local");
    EXPECT_EQ(allTexts(first, "DisplayName").at(0), "vrel-local");
    // The time itself varies from run to run, so only the length of its form is compared: 24
    // characters with milliseconds.
    EXPECT_EQ(allTexts(first, "LastModified").at(0).size(), std::string("2026-12-22T17:30:00.000Z").size());
}

TEST_F(Listing, PrefixAndMarkerSelectKeysStrictlyAfterTheMarker) {
    putAll({"a/1", "a/2", "a/3", "ab", "b/1"});
    // The marker is exclusive: "a/1" itself is left out, and the prefix keeps "ab" and "b/1" away.
    auto r = client_.list("demo", {{"prefix", "a/"}, {"marker", "a/1"}});
    EXPECT_EQ(listedKeys(r), (std::vector<std::string>{"a/2", "a/3"}));
    EXPECT_EQ(r.xmlText("Prefix"), "a/");
    EXPECT_EQ(r.xmlText("Marker"), "a/1");
    // A marker that sorts before the whole prefix range cuts nothing off.
    auto before = client_.list("demo", {{"prefix", "b"}, {"marker", "a"}});
    EXPECT_EQ(listedKeys(before), (std::vector<std::string>{"b/1"}));
    auto none = client_.list("demo", {{"prefix", "zzz"}});
    EXPECT_TRUE(listedKeys(none).empty());
}

TEST_F(Listing, PagesJoinUpToEveryKeyOnce) {
    std::vector<std::string> keys;
    // Counting from 1000 gives every number four digits, so the order of creation, k1000 to k1022,
    // is also byte order and the vector can be compared directly.
    for (int i = 0; i < 23; ++i) keys.push_back(std::string("k").append(std::to_string(1000 + i)));
    putAll(keys);
    int pages = 0;
    EXPECT_EQ(walk({}, 5, &pages), keys);
    // 23 keys by fives make pages of 5, 5, 5, 5 and 3.
    EXPECT_EQ(pages, 5);
    EXPECT_EQ(walk({}, 23, &pages), keys);
    // A page filled exactly by the last key must not claim to be truncated, or an empty second
    // page would follow.
    EXPECT_EQ(pages, 1);
}

TEST_F(Listing, DelimiterFoldsCommonPrefixesAlsoAcrossPages) {
    // "d/" is a key that equals its own common prefix. It is folded together with "d/e" and does
    // not appear among the keys.
    putAll({"a/1", "a/2", "a/x/3", "b/1", "c", "d/", "d/e"});
    auto r = client_.list("demo", {{"delimiter", "/"}});
    EXPECT_EQ(listedKeys(r), std::vector<std::string>{"c"});
    EXPECT_EQ(listedPrefixes(r), (std::vector<std::string>{"a/", "b/", "d/"}));
    EXPECT_EQ(r.xmlText("Delimiter"), "/");
    // The delimiter is looked for after the prefix, so "a/1" stays a key while "a/x/3" folds to
    // "a/x/".
    auto inner = client_.list("demo", {{"delimiter", "/"}, {"prefix", "a/"}});
    EXPECT_EQ(listedKeys(inner), (std::vector<std::string>{"a/1", "a/2"}));
    EXPECT_EQ(listedPrefixes(inner), std::vector<std::string>{"a/x/"});
    int pages = 0;
    // With one entry per page, the page after marker "a/" has to skip all keys below "a/",
    // otherwise the same prefix would be returned again. Four entries therefore take four pages.
    EXPECT_EQ(walk({{"delimiter", "/"}}, 1, &pages), (std::vector<std::string>{"a/", "b/", "c", "d/"}));
    EXPECT_EQ(pages, 4);
}

TEST_F(Listing, UrlEncodingCarriesKeysXmlCannot) {
    // XML 1.0 has no way to write the characters 0x01 and 0x1f, not even as character references,
    // so only url encoding can carry them.
    const std::string odd = std::string("ctl\x01\x1f") + "&<>\"' %+/end";
    putAll({odd});
    // The delimiter is itself the escape character of the encoding. Folding has to work on the raw
    // key, where the first "%" ends the prefix, and not on its encoded form.
    auto encoded = client_.list("demo", {{"encoding-type", "url"}, {"prefix", "ctl"}, {"delimiter", "%"}});
    ASSERT_EQ(encoded.status, 200);
    EXPECT_TRUE(wellFormedXml(encoded.body)) << encoded.body;
    EXPECT_EQ(encoded.xmlText("EncodingType"), "url");
    EXPECT_EQ(encoded.xmlText("Delimiter"), "%25");
    EXPECT_EQ(listedPrefixes(encoded), std::vector<std::string>{std::string("ctl\x01\x1f") + "&<>\"' %"});
    auto whole = client_.list("demo", {{"encoding-type", "url"}});
    EXPECT_EQ(listedKeys(whole), std::vector<std::string>{odd});
    auto plain = client_.list("demo", {{"prefix", "ctl"}});
    EXPECT_EQ(plain.xmlText("EncodingType"), "");
    // Without url encoding the markup characters are still escaped as entities.
    EXPECT_NE(plain.body.find("&amp;&lt;&gt;"), std::string::npos);
}

TEST_F(Listing, ParameterLimits) {
    struct Case {
        HeaderPairs query;
        int status;
    } cases[] = {
        {{{"max-keys", "1"}}, 200},     {{{"max-keys", "1000"}}, 200}, {{{"max-keys", "0"}}, 400},
        {{{"max-keys", "1001"}}, 400},  {{{"max-keys", "-5"}}, 400},   {{{"max-keys", "ten"}}, 400},
        {{{"encoding-type", "base64"}}, 400},
    };
    for (const auto &c : cases) {
        auto r = client_.list("demo", c.query);
        EXPECT_EQ(r.status, c.status) << c.query[0].first << "=" << c.query[0].second;
        if (c.status == 400) {
            EXPECT_EQ(r.errorCode(), "InvalidArgument");
        }
    }
}

TEST_F(Listing, MultiDeleteVerboseAndQuiet) {
    putAll({"d/1", "d/a&b<c>", "d/3", "keep"});
    // "d/never" was not stored, yet the verbose answer lists it as deleted like the others.
    auto verbose = client_.deleteMany("demo", {"d/1", "d/a&b<c>", "d/never"}, false);
    ASSERT_EQ(verbose.status, 200) << verbose.body;
    EXPECT_TRUE(wellFormedXml(verbose.body));
    EXPECT_EQ(allTexts(verbose.body, "Key"), (std::vector<std::string>{"d/1", "d/a&amp;b&lt;c&gt;", "d/never"}));
    auto quiet = client_.deleteMany("demo", {"d/3"}, true);
    ASSERT_EQ(quiet.status, 200);
    // Quiet mode names no key, so the listing below is what shows that "d/3" is gone.
    EXPECT_NE(quiet.body.find("<DeleteResult/>"), std::string::npos);
    EXPECT_TRUE(allTexts(quiet.body, "Key").empty());
    EXPECT_EQ(listedKeys(client_.list("demo")), std::vector<std::string>{"keep"});
}

TEST_F(Listing, MultiDeleteTakesAThousandKeysAndNoMore) {
    std::vector<std::string> keys;
    // 1001 names from m/0 to m/1000. Three stored ones are enough to see whether anything was
    // deleted.
    for (int i = 0; i < 1001; ++i) keys.push_back("m/" + std::to_string(i));
    putAll({"m/0", "m/999", "m/1000"});
    auto tooMany = client_.deleteMany("demo", keys, true);
    EXPECT_EQ(tooMany.status, 400);
    EXPECT_EQ(tooMany.errorCode(), "MalformedXML");
    EXPECT_EQ(listedKeys(client_.list("demo")).size(), 3u);   // nothing deleted
    // Drops "m/1000", which leaves exactly 1000 names and makes that key the survivor.
    keys.pop_back();
    EXPECT_EQ(client_.deleteMany("demo", keys, true).status, 200);
    EXPECT_EQ(listedKeys(client_.list("demo")), std::vector<std::string>{"m/1000"});
}

TEST_F(Listing, MultiDeleteRefusesBadDigestsAndBadXml) {
    putAll({"x"});
    HttpRequest base;
    base.method = "POST";
    base.bucket = "demo";
    base.query = {{"delete", ""}};
    base.headers = {{"Content-Type", "application/xml"}};
    base.body = deleteBody({"x"}, true);
    {
        auto r = client_.send(base);   // no Content-MD5
        EXPECT_EQ(r.status, 400);
        EXPECT_EQ(r.errorCode(), "InvalidDigest");
        // A digest that does not match the body gets the same error code as an absent one.
        HttpRequest wrong = base;
        wrong.headers.emplace_back("Content-MD5", "1B2M2Y8AsgTpgAmY7PhCfg==");
        EXPECT_EQ(client_.send(wrong).errorCode(), "InvalidDigest");
    }
    const char *bad[] = {
        "",
        "not xml at all",
        "<Delete><Quiet>true</Quiet><Object><Key>x</Key></Object>",        // not closed
        "<Remove><Object><Key>x</Key></Object></Remove>",                  // wrong root
        "<Delete><Quiet>true</Quiet></Delete>",                            // no object
        "<Delete><Object></Object></Delete>",                              // object without key
        "<Delete><Object><Key>x</Key><Key>y</Key></Object></Delete>",      // two keys
        "<Delete><Quiet>maybe</Quiet><Object><Key>x</Key></Object></Delete>",
        "<Delete><Object><Key>x</Key></Object><Extra/></Delete>",
        "<Delete><Object><Key>x&bogus;</Key></Object></Delete>",
        "<Delete><Object><Key>x</Key></Object></Delete><Delete/>",
        "text first<Delete><Object><Key>x</Key></Object></Delete>",        // several top-level nodes
        "<Delete><Object><Key>x</Key></Object></Delete>trailing text",
    };
    for (const char *body : bad) {
        HttpRequest r = base;
        r.body = body;
        // The digest has to be right here, or the request would be refused for it before the XML
        // is looked at.
        r.withContentMd5 = true;
        auto answer = client_.send(r);
        EXPECT_EQ(answer.status, 400) << body;
        EXPECT_EQ(answer.errorCode(), "MalformedXML") << body;
    }
    // Many of the refused bodies name "x" in a complete Object element, so its survival shows that
    // nothing was deleted before the whole document had been accepted.
    EXPECT_EQ(client_.get("demo", "x").status, 200);
}

}  // namespace
}  // namespace vrel::testing
