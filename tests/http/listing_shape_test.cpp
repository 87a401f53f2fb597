// The usual-shape listing reader held to the general one: every page it reads, it reads
// as the general reader does, and every page of another shape it leaves to it.
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "http/listing_shape.h"
#include "http/xml.h"
#include "support/listing_compare.h"

namespace vrel::http {
namespace {

using vrel::testing::samePage;

// Whether the usual reader took the page; when it did, the general reader must have
// taken it too, with the same result. Read for fewer texts, both readers take the same
// pages and leave the texts not asked for empty.
bool agrees(const std::string &xml, bool &usual) {
    ListPage fast, general;
    bool fastEncoded = false, generalEncoded = false;
    usual = readUsualListing(xml, fast, fastEncoded);
    if (usual && !(scanListing(xml, general, generalEncoded) && fastEncoded == generalEncoded && samePage(fast, general)))
        return false;
    for (unsigned texts : {0u, unsigned{kListedLastModified}, unsigned{kListedOwnerName}}) {
        ListPage some, generalSome;
        bool encoded = false;
        if (readUsualListing(xml, some, encoded, texts) != usual) return false;
        if (!usual) continue;
        if (!scanListing(xml, generalSome, encoded, texts) || !samePage(some, generalSome) ||
            some.objects.size() != fast.objects.size())
            return false;
        for (size_t i = 0; i < some.objects.size(); ++i) {
            const ListedObject &o = some.objects[i], &all = fast.objects[i];
            if (o.key != all.key || o.size != all.size) return false;
            if (o.lastModified != ((texts & kListedLastModified) ? all.lastModified : std::string_view())) return false;
            if (o.ownerName != ((texts & kListedOwnerName) ? all.ownerName : std::string_view())) return false;
        }
    }
    return true;
}

// A page as the local server writes it: one element per line.
std::string serverPage(int entries, bool truncated) {
    std::string x = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<ListBucketResult>\n<Name>demo</Name>\n"
                    "<Prefix>p%2F</Prefix>\n<Marker></Marker>\n<MaxKeys>999</MaxKeys>\n<Delimiter></Delimiter>\n"
                    "<EncodingType>url</EncodingType>\n<IsTruncated>";
    x += truncated ? "true" : "false";
    x += "</IsTruncated>\n";
    if (truncated) x += "<NextMarker>p%2F" + std::to_string(entries - 1) + "</NextMarker>\n";
    for (int i = 0; i < entries; ++i) {
        x += "<Contents>\n<Key>p%2F" + std::to_string(i) +
             "</Key>\n<LastModified>2026-12-23T13:00:00.000Z</LastModified>\n"
             "<ETag>&quot;D41D8CD98F00B204E9800998ECF8427E&quot;</ETag>\n<Type>Normal</Type>\n<Size>" +
             std::to_string(i * 7) +
             "</Size>\n<StorageClass>Standard</StorageClass>\n<Owner>\n<ID>o&amp;1</ID>\n"
             "<DisplayName>owner &lt;1&gt;</DisplayName>\n</Owner>\n</Contents>\n";
    }
    x += "<CommonPrefixes>\n<Prefix>p%2Fsub%2F</Prefix>\n</CommonPrefixes>\n</ListBucketResult>\n";
    return x;
}

TEST(UsualListing, ReadsPagesOfTheUsualShapeAsTheGeneralReaderDoes) {
    const std::string cases[] = {
        serverPage(3, true),
        serverPage(0, false),
        // Several elements to a line, blanks around them, no declaration.
        "  <ListBucketResult><Name>d</Name><IsTruncated>false</IsTruncated>\r\n"
        "  <Contents><Key> a b </Key><Size>5</Size></Contents>\t</ListBucketResult>  ",
        "<ListBucketResult><Contents><Key>k</Key><Size>1</Size><Key>k2</Key></Contents></ListBucketResult>",
        "<ListBucketResult><IsTruncated></IsTruncated><Unknown>x</Unknown></ListBucketResult>",
    };
    for (const std::string &xml : cases) {
        bool usual = false;
        EXPECT_TRUE(agrees(xml, usual)) << xml;
        EXPECT_TRUE(usual) << xml;
    }
    const std::string xml = serverPage(3, true);
    auto page = parseListing(xml);
    ASSERT_TRUE(page);
    ASSERT_EQ(page->objects.size(), 3u);
    EXPECT_EQ(page->objects[2].key, "p/2");
    EXPECT_EQ(page->objects[2].size, 14);
    EXPECT_EQ(page->objects[2].ownerName, "owner <1>");
    EXPECT_EQ(page->nextMarker, "p/2");
    EXPECT_EQ(page->commonPrefixes, std::vector<std::string_view>{"p/sub/"});
}

// Each reference XML has, in every text a page carries: the five predefined entities
// are decoded by the usual reader itself, numeric ones leave the page to the general
// reader. Either way the page reads as the character the reference stands for, so a
// reader that decodes one entity as another fails here even where both readers agree.
TEST(UsualListing, DecodesEveryReferenceInKeysOwnersAndMarkers) {
    const struct {
        const char *reference;
        const char *character;
        bool usual;  // read by the usual reader itself
    } cases[] = {
        {"&amp;", "&", true},      {"&lt;", "<", true},       {"&gt;", ">", true},
        {"&quot;", "\"", true},    {"&apos;", "'", true},     {"&#39;", "'", false},
        {"&#x27;", "'", false},    {"&#x22;", "\"", false},   {"&#38;", "&", false},
        {"&#x263A;", "\xE2\x98\xBA", false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.reference);
        const std::string r = c.reference, ch = c.character;
        const std::string xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<ListBucketResult>\n<IsTruncated>true"
                                "</IsTruncated>\n<NextMarker>" + r + "m</NextMarker>\n<Contents>\n<Key>" + r + "a" + r +
                                "b" + r + r + "</Key>\n<ETag>" + r + "e" + r + "</ETag>\n<Size>3</Size>\n<Owner>\n<ID>" +
                                r + "</ID>\n<DisplayName>owner " + r + "</DisplayName>\n</Owner>\n</Contents>\n"
                                "<CommonPrefixes>\n<Prefix>p" + r + "/</Prefix>\n</CommonPrefixes>\n</ListBucketResult>\n";
        bool usual = false;
        EXPECT_TRUE(agrees(xml, usual));
        EXPECT_EQ(usual, c.usual);
        auto page = parseListing(xml);
        ASSERT_TRUE(page);
        ASSERT_EQ(page->objects.size(), 1u);
        const ListedObject &o = page->objects[0];
        EXPECT_EQ(o.key, ch + "a" + ch + "b" + ch + ch);
        EXPECT_EQ(o.ownerName, "owner " + ch);
        EXPECT_EQ(page->nextMarker, ch + "m");
        const std::string prefix = "p" + ch + "/";
        EXPECT_EQ(page->commonPrefixes, std::vector<std::string_view>{prefix});
    }
}

TEST(UsualListing, LeavesEveryOtherShapeToTheGeneralReader) {
    const struct {
        const char *xml;
        bool wellFormed;  // what the general reader, and so parseListing, makes of it
    } cases[] = {
        {"<ListBucketResult a=\"1\"><IsTruncated>false</IsTruncated></ListBucketResult>", true},
        {"<ListBucketResult><!-- c --><IsTruncated>false</IsTruncated></ListBucketResult>", true},
        {"<ListBucketResult><Contents><Key><![CDATA[k]]></Key><Size>1</Size></Contents></ListBucketResult>", true},
        {"<ListBucketResult><Contents><Key>&#107;</Key><Size>1</Size></Contents></ListBucketResult>", true},
        {"<ListBucketResult><Marker/></ListBucketResult>", true},
        {"<ListBucketResult>text<IsTruncated>false</IsTruncated></ListBucketResult>", true},
        {"<ListBucketResult><Name>a</Name ></ListBucketResult>", true},
        {"<ListBucketResult><Name><x/></Name></ListBucketResult>", true},
        {"<ListBucketResult><Name>a\x01</Name></ListBucketResult>", false},
        {"<ListBucketResult><Name>a&bogus;</Name></ListBucketResult>", false},
        {"<ListBucketResult><IsTruncated>maybe</IsTruncated></ListBucketResult>", false},
        {"<ListBucketResult><Contents><Size>1</Size></Contents></ListBucketResult>", false},
        {"<ListBucketResult><Contents><Key>k</Key><Size>-1</Size></Contents></ListBucketResult>", false},
        {"<ListBucketResult><Name>a</Name>", false},
        {"<ListBucketResult></ListBucketResult><x/>", false},
        {"<Other></Other>", false},
    };
    for (const auto &c : cases) {
        ListPage page;
        bool encoded = false;
        EXPECT_FALSE(readUsualListing(c.xml, page, encoded)) << c.xml;
        EXPECT_EQ(parseListing(c.xml).has_value(), c.wellFormed) << c.xml;
    }
}

// Pages of the usual shape with bytes dropped, doubled, swapped or replaced by the
// characters XML gives meaning to: whatever the usual reader takes from them, the general
// reader takes the same way.
TEST(UsualListing, NeverDisagreesWithTheGeneralReaderOnDamagedPages) {
    // A flat page, and a page of one level: several common prefixes, one with an entity.
    std::string level = serverPage(1, true);
    level.insert(level.rfind("</ListBucketResult>"),
                 "<CommonPrefixes>\n<Prefix>p%2Fu&amp;v%2F</Prefix>\n</CommonPrefixes>\n"
                 "<CommonPrefixes>\n<Prefix>p%2Fw%2F</Prefix>\n</CommonPrefixes>\n");
    bool levelIsUsual = false;
    ASSERT_TRUE(agrees(level, levelIsUsual));
    EXPECT_TRUE(levelIsUsual);
    const auto levelPage = parseListing(level);
    ASSERT_TRUE(levelPage);
    EXPECT_EQ(levelPage->commonPrefixes, (std::vector<std::string_view>{"p/sub/", "p/u&v/", "p/w/"}));
    const std::string bases[] = {serverPage(2, true), level};
    const char inserts[] = "<>/&;\"' \n\t\x01#xK";
    std::mt19937 rng(20261223);
    int taken = 0;
    for (int round = 0; round < 30000; ++round) {
        std::string xml = bases[round < 20000 ? 0 : 1];
        for (int edits = 1 + static_cast<int>(rng() % 3); edits > 0; --edits) {
            size_t at = rng() % xml.size();
            switch (rng() % 4) {
                case 0: xml.erase(at, 1); break;
                case 1: xml.insert(at, 1, xml[at]); break;
                case 2: std::swap(xml[at], xml[(at + 1) % xml.size()]); break;
                default: xml[at] = inserts[rng() % (sizeof inserts - 1)]; break;
            }
        }
        bool usual = false;
        ASSERT_TRUE(agrees(xml, usual)) << xml;
        taken += usual;
    }
    // Many damaged pages are still of the usual shape (a changed text, a dropped blank).
    EXPECT_GT(taken, 1000);
}

}  // namespace
}  // namespace vrel::http
