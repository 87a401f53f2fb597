// User metadata over the service double: the items a write file carries to every put
// beside the library's own, the bounds refused with nothing sent, and what the extended
// stat tells from its one ranged get: the CRC-64 and the items, in memory the caller frees.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "oss/backend.h"
#include "support/backend_fixture.h"
#include "support/service_double.h"
#include "vrel.h"

namespace {

using vrel::testing::Answer;
using vrel::testing::BackendTest;
using vrel::testing::Call;
using vrel::testing::failing;
using vrel::testing::ServiceDouble;

class MetadataTest : public BackendTest {
protected:
    // The x-oss-meta-* headers of a put.
    static std::map<std::string, std::string> metaOf(const vrel::testing::Recorded &put) {
        std::map<std::string, std::string> meta;
        for (const auto &[name, value] : put.headers)
            if (name.rfind("x-oss-meta-", 0) == 0) meta[name] = value;
        return meta;
    }
};

// Items go with every flush of the handle by the same put, names lower-case, beside the
// author item; the same name replaces, an empty value removes.
TEST_F(MetadataTest, ItemsGoWithEveryPutOfTheHandle) {
    OssFile *file = vrelOpenFileEx(fs_, "m/file", VREL_WRITE_FLAGS, 0);
    ASSERT_NE(file, nullptr);
    ASSERT_EQ(vrelSetFileMetadata(file, "Mtime-NS", "1767225600123456789"), 0);
    ASSERT_EQ(vrelSetFileMetadata(file, VREL_META_MODE, "493"), 0);
    ASSERT_EQ(vrelSetFileMetadata(file, "gone", "soon"), 0);
    ASSERT_EQ(vrelSetFileMetadata(file, "MODE", "420"), 0);
    ASSERT_EQ(vrelSetFileMetadata(file, "GONE", ""), 0);
    ASSERT_EQ(vrelSetFileMetadata(file, "never-set", ""), 0);
    EXPECT_TRUE(ServiceDouble::calls().empty()) << "setting sends nothing";
    ASSERT_EQ(vrelWrite(file, "abc", 3), 3);
    ASSERT_EQ(vrelFlush(file), 0);
    ASSERT_EQ(vrelWrite(file, "defg", 4), 4);
    ASSERT_EQ(vrelCloseFile(file), 0);

    const std::map<std::string, std::string> expected = {
        {"x-oss-meta-author", "oss"}, {"x-oss-meta-mtime-ns", "1767225600123456789"}, {"x-oss-meta-mode", "420"}};
    const auto puts = ServiceDouble::callsOf(Call::Put);
    ASSERT_EQ(puts.size(), 2u);
    EXPECT_EQ(metaOf(puts[0]), expected);
    EXPECT_EQ(metaOf(puts[1]), expected);
    EXPECT_EQ(ServiceDouble::calls().size(), 2u);
}

// Every refusal is 22 with its reason, sends nothing and keeps the items as they were;
// the bound counts names and values, the author item included, up to exactly 8 KiB.
TEST_F(MetadataTest, RefusedItemsSendNothingAndKeepTheOthers) {
    OssFile *file = vrelOpenFileEx(fs_, "m/file", VREL_WRITE_FLAGS, 0);
    ASSERT_NE(file, nullptr);
    ASSERT_EQ(vrelSetFileMetadata(file, "kept", "1"), 0);
    // author (9 bytes) + kept (5) + big: the most a name "big" can carry.
    const std::string most(VREL_METADATA_LIMIT - 9 - 5 - 3, '7');
    struct Case {
        const char *name;
        std::string value;
        const char *message;
    };
    const Case cases[] = {
        {"", "1", "Invalid metadata name \"\": ASCII letters, digits and '-' only, and not \"author\""},
        {"under_score", "1", "Invalid metadata name \"under_score\": ASCII letters, digits and '-' only, and not \"author\""},
        {"sp ace", "1", "Invalid metadata name \"sp ace\": ASCII letters, digits and '-' only, and not \"author\""},
        {"Author", "me", "Invalid metadata name \"Author\": ASCII letters, digits and '-' only, and not \"author\""},
        {"line", "a\r\nx-oss-meta-evil: 1", "Invalid metadata value of \"line\": printable ASCII only, no space at either end"},
        {"pad", " 1", "Invalid metadata value of \"pad\": printable ASCII only, no space at either end"},
        {"pad", "1 ", "Invalid metadata value of \"pad\": printable ASCII only, no space at either end"},
        {"utf", "caf\xc3\xa9", "Invalid metadata value of \"utf\": printable ASCII only, no space at either end"},
        {"big", most + "7", "User metadata of 8193 bytes passes the limit of 8192 bytes"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(vrelSetFileMetadata(file, c.name, c.value.c_str()), 22);
        EXPECT_STREQ(vrelGetLastError(), c.message);
    }
    EXPECT_EQ(vrelSetFileMetadata(file, nullptr, "1"), 22);
    EXPECT_EQ(vrelSetFileMetadata(file, "a", nullptr), 22);
    EXPECT_EQ(vrelSetFileMetadata(nullptr, "a", "1"), 22);
    OssFile *reader = vrelOpenFileEx(fs_, "m/file", 0, 0);
    EXPECT_EQ(vrelSetFileMetadata(reader, "a", "1"), 22);
    EXPECT_STREQ(vrelGetLastError(), "File is not open for write.");
    EXPECT_EQ(vrelCloseFile(reader), 0);
    EXPECT_TRUE(ServiceDouble::calls().empty());

    ASSERT_EQ(vrelSetFileMetadata(file, "big", most.c_str()), 0) << "exactly the limit is accepted";
    ASSERT_EQ(vrelWrite(file, "x", 1), 1);
    ASSERT_EQ(vrelCloseFile(file), 0);
    const auto puts = ServiceDouble::callsOf(Call::Put);
    ASSERT_EQ(puts.size(), 1u);
    const std::map<std::string, std::string> expected = {
        {"x-oss-meta-author", "oss"}, {"x-oss-meta-kept", "1"}, {"x-oss-meta-big", most}};
    EXPECT_EQ(metaOf(puts[0]), expected);
}

// The extended stat: one ranged get, its record as vrelStatFile's, the answer's CRC-64
// and its items sorted by name, in one block the caller releases.
TEST_F(MetadataTest, TheExtendedStatTellsCrcAndItemsFromItsOneGet) {
    Answer a;
    a.code = 206;
    a.body = {std::string("\xD0\xCF\x01\x00\x05\x00\x00\x00", 8)};
    a.objectSize = 13;
    a.responseHeaders = {{"ETag", "\"E1\""},
                         {"x-oss-hash-crc64ecma", "18446744073709551615"},
                         {"x-oss-meta-mode", "420"},
                         {"x-oss-meta-author", "oss"},
                         {"x-oss-meta-mtime-ns", "1767225600123456789"},
                         {"x-oss-request-id", "not metadata"}};
    ServiceDouble::queue(Call::Get, a);
    VrelFileStatEx st;
    std::memset(&st, 0xab, sizeof st);
    ASSERT_EQ(vrelStatFileEx(fs_, "m/file", &st), 0) << vrelGetLastError();
    EXPECT_EQ(st.stat.exists, 1);
    EXPECT_EQ(st.stat.method, VREL_COMPRESS_NONE);
    EXPECT_EQ(st.stat.length, 5u);
    EXPECT_EQ(st.stat.stored_size, 13u);
    EXPECT_STREQ(st.stat.etag, "\"E1\"");
    EXPECT_EQ(st.has_crc64, 1);
    EXPECT_EQ(st.crc64, UINT64_MAX);
    ASSERT_EQ(st.metadata_count, 3);
    const std::vector<std::pair<std::string, std::string>> items = {
        {"author", "oss"}, {"mode", "420"}, {"mtime-ns", "1767225600123456789"}};
    for (size_t i = 0; i < items.size(); ++i) {
        EXPECT_EQ(st.metadata[i].name, items[i].first);
        EXPECT_EQ(st.metadata[i].value, items[i].second);
    }
    vrelFreeFileStatEx(&st);
    EXPECT_EQ(st.metadata, nullptr);
    EXPECT_EQ(st.metadata_count, 0);
    vrelFreeFileStatEx(&st);  // released twice is harmless
    vrelFreeFileStatEx(nullptr);
    const auto gets = ServiceDouble::callsOf(Call::Get);
    ASSERT_EQ(gets.size(), 1u);
    EXPECT_EQ(gets[0].headers.at("Range"), "bytes=0-7");

    // An answer without either: no CRC-64, no items.
    Answer bare;
    bare.code = 206;
    bare.body = {std::string("\xD0\xCF\x01\x00\x00\x00\x00\x00", 8)};
    bare.objectSize = 8;
    ServiceDouble::queue(Call::Get, bare);
    ASSERT_EQ(vrelStatFileEx(fs_, "m/file", &st), 0);
    EXPECT_EQ(st.has_crc64, 0);
    EXPECT_EQ(st.crc64, 0u);
    EXPECT_EQ(st.metadata_count, 0);
    EXPECT_EQ(st.metadata, nullptr);
}

// Failures zero the whole record, as vrelStatFile's; no memory for the items is 12.
TEST_F(MetadataTest, TheExtendedStatsFailuresZeroTheRecord) {
    VrelFileStatEx st;
    std::memset(&st, 0xab, sizeof st);
    EXPECT_EQ(vrelStatFileEx(fs_, nullptr, &st), 22);
    EXPECT_EQ(st.metadata, nullptr);
    EXPECT_EQ(st.stat.exists, 0);
    EXPECT_EQ(vrelStatFileEx(fs_, "k", nullptr), 22);
    EXPECT_EQ(vrelStatFileEx(nullptr, "k", &st), 22);
    EXPECT_TRUE(ServiceDouble::calls().empty());

    ServiceDouble::queue(Call::Get, failing(403, "denied"));
    std::memset(&st, 0xab, sizeof st);
    EXPECT_EQ(vrelStatFileEx(fs_, "k", &st), 403);
    EXPECT_STREQ(vrelGetLastError(), "Error code 403 : denied");
    EXPECT_EQ(st.metadata, nullptr);
    EXPECT_EQ(st.has_crc64, 0);

    Answer a;
    a.code = 206;
    a.body = {std::string("\xD0\xCF\x01\x00\x00\x00\x00\x00", 8)};
    a.objectSize = 8;
    a.responseHeaders = {{"x-oss-meta-mode", "420"}, {"x-oss-hash-crc64ecma", "5"}};
    ServiceDouble::queue(Call::Get, a);
    VREL_ALLOC = [](size_t) -> void * { return nullptr; };  // the fixture puts malloc back
    EXPECT_EQ(vrelStatFileEx(fs_, "k", &st), 12);
    VREL_ALLOC = std::malloc;
    EXPECT_STREQ(vrelGetLastError(), "Out of memory");
    EXPECT_EQ(ServiceDouble::callsOf(Call::Get).size(), 2u) << "the get was answered; copying the items failed";
    EXPECT_EQ(st.metadata, nullptr);
    EXPECT_EQ(st.stat.exists, 0);
    EXPECT_EQ(st.has_crc64, 0);
}

}  // namespace
