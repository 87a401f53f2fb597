// Reading the service's XML answers and writing the multi-delete body.
#include <gtest/gtest.h>

#include "http/xml.h"
#include "http/xml_scan.h"

namespace vrel::http {
namespace {

// Feeds XML texts written out in the tests to parseListing, parseError, parseAcl and isDocument,
// and checks the decoded fields or the refusal; deleteBody is tested the other way, from keys to
// XML. Each reader answers with something that tests false when the text is refused, so the tests
// assert on the result before looking inside it. Good input is compared field by field, while bad
// input needs only the refusal. The tests share no changing state and can run in any order; this
// page serves the first of them.
constexpr const char *kPage = R"(<?xml version="1.0" encoding="UTF-8"?>
<ListBucketResult>
  <Name>demo</Name><Prefix>a%20b%2F</Prefix><Marker></Marker><MaxKeys>2</MaxKeys>
  <Delimiter></Delimiter><EncodingType>url</EncodingType>
  <IsTruncated>true</IsTruncated><NextMarker>a%20b/%26%C3%A9</NextMarker>
  <Contents><Key>a%20b/x%2By</Key><LastModified>2026-12-22T17:30:00.000Z</LastModified>
    <ETag>"5D41402ABC4B2A76B9719D911017C592"</ETag><Type>Normal</Type><Size>5</Size>
    <StorageClass>Standard</StorageClass><Owner><ID>1</ID><DisplayName>alice &amp; bob</DisplayName></Owner></Contents>
  <Contents><Key>a%20b/%26%C3%A9</Key><Size>1234567890123</Size></Contents>
  <CommonPrefixes><Prefix>a%20b/sub/</Prefix></CommonPrefixes>
</ListBucketResult>)";

// The page declares url encoding, so keys, the marker and common prefixes are percent-decoded,
// while the owner name only has its XML entity resolved.
TEST(Listing, DecodesKeysMarkersAndOwners) {
    auto page = parseListing(kPage);
    // Stops the test when the page was refused, since reading through an empty result would be
    // undefined; the size check below guards the indexing in the same way.
    ASSERT_TRUE(page);
    EXPECT_TRUE(page->truncated);
    // %26 becomes a plain ampersand and %C3%A9 the two bytes of one UTF-8 character, while the
    // slash, sent unencoded, passes through unchanged.
    EXPECT_EQ(page->nextMarker, "a b/&\xC3\xA9");
    ASSERT_EQ(page->objects.size(), 2u);
    EXPECT_EQ(page->objects[0].key, "a b/x+y");
    EXPECT_EQ(page->objects[0].size, 5);
    EXPECT_EQ(page->objects[0].ownerName, "alice & bob");
    EXPECT_EQ(page->objects[1].key, "a b/&\xC3\xA9");
    // Needs more than 32 bits, so a size kept in a narrower integer would fail here.
    EXPECT_EQ(page->objects[1].size, 1234567890123);
    // The second entry has no Owner element: the name must be empty, not carried over from the
    // entry before it.
    EXPECT_EQ(page->objects[1].ownerName, "");
    ASSERT_EQ(page->commonPrefixes.size(), 1u);
    EXPECT_EQ(page->commonPrefixes[0], "a b/sub/");
}

// Without an EncodingType element the percent sign and the plus are ordinary characters of the
// key. Decoding anyway would turn 100%25 into 100% and so name a different object.
TEST(Listing, KeepsKeysAsTheyAreWithoutUrlEncoding) {
    auto page = parseListing(
        "<ListBucketResult><IsTruncated>false</IsTruncated>"
        "<Contents><Key>100%25 a+b</Key><Size>0</Size></Contents></ListBucketResult>");
    ASSERT_TRUE(page);
    EXPECT_FALSE(page->truncated);
    ASSERT_EQ(page->objects.size(), 1u);
    EXPECT_EQ(page->objects[0].key, "100%25 a+b");
}

// One key is pieced together from named entities, a hexadecimal reference (x41 is A), a decimal
// one (66 is B) and a CDATA section whose angle brackets are plain text. IsTruncated comes after
// the entries here, so the reader can't depend on it coming first.
TEST(Listing, ReadsEntitiesCdataCommentsAndAttributes) {
    auto page = parseListing(
        "<?xml version=\"1.0\"?><!-- page --><ListBucketResult xmlns=\"urn:x\">"
        "<Contents><Key>&lt;a&gt;&amp;&#x41;&#66;<![CDATA[<c>]]></Key><Size>7</Size>"
        "<Owner><DisplayName>o&apos;k</DisplayName></Owner></Contents>"
        "<IsTruncated>false</IsTruncated></ListBucketResult>");
    ASSERT_TRUE(page);
    ASSERT_EQ(page->objects.size(), 1u);
    EXPECT_EQ(page->objects[0].key, "<a>&AB<c>");
    EXPECT_EQ(page->objects[0].ownerName, "o'k");
    EXPECT_EQ(page->objects[0].size, 7);
}

// No entries is a valid answer, distinct from a refused page.
TEST(Listing, EmptyPage) {
    auto page = parseListing("<ListBucketResult><IsTruncated>false</IsTruncated></ListBucketResult>");
    ASSERT_TRUE(page);
    EXPECT_TRUE(page->objects.empty());
    EXPECT_FALSE(page->truncated);
}

// Every text here must be refused as a whole, even where an entry could have been read before the
// fault. The faults are of two kinds: broken XML, and sound XML whose content is unusable, such as
// another root, a size of 12x or an entry without a key. The a%zz key fails because its page
// declares url encoding and zz is not hexadecimal.
TEST(Listing, RefusesWhatCannotBeRead) {
    const char *bad[] = {
        "",
        "not xml at all",
        "<ListBucketResult><Contents><Key>a</Key>",  // cut short
        "<ListBucketResult><Contents><Key>a</Key><Size>1</Size></Contents></ListBucket>",
        "<Error><Code>NoSuchBucket</Code></Error>",
        "<ListBucketResult><IsTruncated>maybe</IsTruncated></ListBucketResult>",
        "<ListBucketResult><Contents><Key>a</Key><Size>-1</Size></Contents></ListBucketResult>",
        "<ListBucketResult><Contents><Key>a</Key><Size>12x</Size></Contents></ListBucketResult>",
        "<ListBucketResult><Contents><Size>1</Size></Contents></ListBucketResult>",
        "<ListBucketResult><EncodingType>url</EncodingType>"
        "<Contents><Key>a%zz</Key><Size>1</Size></Contents></ListBucketResult>",
        // Not well-formed in ways a lenient reader would let pass.
        "<ListBucketResult><Contents><Key>a</Size></Key></Contents></ListBucketResult>",
        "<ListBucketResult></ListBucketResult><ListBucketResult></ListBucketResult>",
        "<ListBucketResult></ListBucketResult>trailing",
        "<ListBucketResult><Contents><Key>a &bogus; b</Key><Size>1</Size></Contents></ListBucketResult>",
        "<ListBucketResult><Contents><Key>a &#0; b</Key><Size>1</Size></Contents></ListBucketResult>",
        "<ListBucketResult><Contents><Key>a</Key><Size>1</Size></Contents>",
        "<ListBucketResult><Contents a=1><Key>a</Key><Size>1</Size></Contents></ListBucketResult>",
        "<!DOCTYPE x><ListBucketResult></ListBucketResult>",
        // Control characters, raw or as references, are no XML.
        "<ListBucketResult><Contents><Key>a\x01</Key><Size>1</Size></Contents></ListBucketResult>",
        "<ListBucketResult><Contents><Key>a&#x1b;</Key><Size>1</Size></Contents></ListBucketResult>",
        "<ListBucketResult><Contents><Key><![CDATA[a\x02]]></Key><Size>1</Size></Contents></ListBucketResult>",
    };
    // The text is streamed into the message so that a failure shows which entry was accepted.
    for (const char *xml : bad) EXPECT_FALSE(parseListing(xml)) << xml;
    // Given with its length, 18 + 1 + 19 = 38 bytes, because a plain C string would end at the NUL
    // and test only the opening tag.
    EXPECT_FALSE(parseListing(std::string_view("<ListBucketResult>\0</ListBucketResult>", 38)));
}

// The root counts as the first level, so nested(n) adds n - 1 inner elements and is exactly n
// deep. The deepest page allowed must pass and one level more must fail, which catches a limit
// that is off by one in either direction.
TEST(Listing, NestingStopsAtTheDepthLimit) {
    auto nested = [](int depth) {
        std::string xml = "<ListBucketResult>";
        for (int i = 1; i < depth; ++i) xml += "<a>";
        for (int i = 1; i < depth; ++i) xml += "</a>";
        return xml + "</ListBucketResult>";
    };
    EXPECT_TRUE(parseListing(nested(kMaxXmlDepth)));
    EXPECT_FALSE(parseListing(nested(kMaxXmlDepth + 1)));
}

// HostId stands for an element the result is not checked for: its presence must not upset the
// reading of the others.
TEST(ErrorBody, ReadsCodeMessageAndRequestId) {
    auto e = parseError(
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Error><Code>NoSuchKey</Code>"
        "<Message>The specified key does not exist.</Message><RequestId>R1</RequestId>"
        "<HostId>h</HostId></Error>");
    ASSERT_TRUE(e);
    EXPECT_EQ(e->code, "NoSuchKey");
    EXPECT_EQ(e->message, "The specified key does not exist.");
    EXPECT_EQ(e->requestId, "R1");
    // A body cut before its root closes is refused although the code was complete, and so is an
    // HTML page, which has another root. The last text needs its length, 7 + 1 + 8 = 16, to carry
    // the NUL.
    EXPECT_FALSE(parseError("<Error><Code>X</Code>"));
    EXPECT_FALSE(parseError("<html>Service Unavailable</html>"));
    EXPECT_FALSE(parseError(std::string_view("<Error>\0</Error>", 16)));
}

// The grant lies two levels below the root, after an owner whose fields are self-closing, so empty
// elements must not throw off the nesting.
TEST(Acl, ReadsTheGrant) {
    auto grant = parseAcl(
        "<AccessControlPolicy><Owner><ID/><DisplayName/></Owner><AccessControlList>"
        "<Grant>default</Grant></AccessControlList></AccessControlPolicy>");
    ASSERT_TRUE(grant);
    EXPECT_EQ(*grant, "default");
    EXPECT_FALSE(parseAcl("<AccessControlPolicy><Owner>"));
}

// A declaration, a trailing newline and a self-closed root are all accepted. Refused are a root
// left open, an inner element left open when the root closes, and a well-formed document with
// another root name.
TEST(Document, NeedsItsRootClosedAtTheEnd) {
    EXPECT_TRUE(isDocument("<?xml version=\"1.0\"?>\n<DeleteResult/>\n", "DeleteResult"));
    EXPECT_TRUE(isDocument("<CopyObjectResult><ETag>x</ETag></CopyObjectResult>", "CopyObjectResult"));
    EXPECT_FALSE(isDocument("<CopyObjectResult><ETag>x</ETag>", "CopyObjectResult"));
    EXPECT_FALSE(isDocument("<CopyObjectResult><ETag>x</CopyObjectResult>", "CopyObjectResult"));
    EXPECT_FALSE(isDocument("<Error/>", "CopyObjectResult"));
}

// Keys must appear in the order given, with all five special characters escaped.
TEST(DeleteBody, EscapesKeysAndRefusesWhatXmlCannotCarry) {
    auto body = deleteBody({"a&b", "<x>", "q\"'"});
    ASSERT_TRUE(body);
    EXPECT_EQ(*body,
              "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Delete><Quiet>true</Quiet>"
              "<Object><Key>a&amp;b</Key></Object><Object><Key>&lt;x&gt;</Key></Object>"
              "<Object><Key>q&quot;&apos;</Key></Object></Delete>");
    // One key with a control character refuses the whole body, though the first key is fine: XML
    // 1.0 has no way to write that character, not even as a reference.
    EXPECT_FALSE(deleteBody({"ok", std::string("bell\x07")}));
}

}  // namespace
}  // namespace vrel::http
