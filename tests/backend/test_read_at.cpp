// Reads at an offset over the service double: one ranged get per read of exactly the
// bytes delivered, pinned by If-Match to the version the handle's first request learned,
// cut at the declared length, and the refusals of compressed, foreign and short objects.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "oss/backend.h"
#include "support/read_fixture.h"
#include "support/service_double.h"
#include "vrel.h"

namespace {

using vrel::testing::Answer;
using vrel::testing::Call;
using vrel::testing::containerOf;
using vrel::testing::failing;
using vrel::testing::pattern;
using vrel::testing::ServiceDouble;

const char *const kTag = "\"0CC175B9C0F1B6A831C399E269772661\"";
const char *const kPreconditionText = "At least one of the pre-conditions you specified did not hold.";

// What a service that honours ranges and tags answers for [first, last] of object.
Answer ranged(const std::string &object, uint64_t first, uint64_t last, const char *etag = kTag) {
    Answer a;
    a.code = 206;
    a.objectSize = static_cast<int64_t>(object.size());
    if (etag != nullptr) a.responseHeaders["ETag"] = etag;
    if (first >= object.size()) {
        a.code = 416;
        a.errorMsg = "InvalidRange";
        return a;
    }
    a.body = {object.substr(first, last - first + 1)};
    return a;
}

// Over both layers of the seam.
using ReadAtTest = vrel::testing::ReadHandleTest;

// The handle's first read at 0 learns header and tag from its own range; every later read
// is one get of the file bytes it delivers, from offset + 8, with If-Match, cut at the
// declared length, and nothing is asked at or past that length.
TEST_P(ReadAtTest, EachReadIsOneRangedGetOfTheBytesItDelivers) {
    const std::string file = pattern(300);
    const std::string object = containerOf(file, VREL_COMPRESS_NONE);
    struct Case {
        uint64_t offset;
        uint32_t capacity;
        const char *range;  // nullptr: no request
        uint32_t delivered;
    };
    const Case cases[] = {
        {0, 100, "bytes=0-107", 100},      // first: header and the bytes in one
        {200, 50, "bytes=208-257", 50},    // anywhere after it, in any order
        {10, 20, "bytes=18-37", 20},
        {250, 100, "bytes=258-307", 50},   // crossing the end: cut to it
        {299, 1, "bytes=307-307", 1},
        {300, 10, nullptr, 0},             // at the end and past it: nothing asked
        {1u << 31, 10, nullptr, 0},
    };
    OssFile *handle = open();
    size_t gets = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.offset);
        if (c.range != nullptr) {
            const uint64_t first = c.offset == 0 ? 0 : c.offset + 8;
            const uint64_t last = c.offset == 0 ? 8 + c.capacity - 1 : c.offset + 8 + c.delivered - 1;
            ServiceDouble::queue(Call::Get, ranged(object, first, last));
        }
        std::vector<char> dest(c.capacity, '\x7f');
        uint32_t delivered = 12345;
        ASSERT_EQ(vrelReadAt(handle, c.offset, dest.data(), c.capacity, &delivered), 0) << vrelGetLastError();
        EXPECT_EQ(delivered, c.delivered);
        EXPECT_EQ(std::string(dest.data(), delivered), file.substr(std::min<size_t>(c.offset, 300), delivered));
        EXPECT_STREQ(vrelGetLastError(), "");
        const auto calls = ServiceDouble::callsOf(Call::Get);
        if (c.range == nullptr) {
            EXPECT_EQ(calls.size(), gets);
            continue;
        }
        ASSERT_EQ(calls.size(), ++gets);
        EXPECT_EQ(calls.back().headers.at("Range"), c.range);
        if (c.offset == 0) {
            EXPECT_EQ(calls.back().headers.count("If-Match"), 0u) << "the first request learns the tag";
        } else {
            EXPECT_EQ(calls.back().headers.at("If-Match"), kTag);
        }
    }
    EXPECT_EQ(handle->readOffset, 0) << "vrelRead's position is its own";
}

// A first read elsewhere asks for the header alone first; a replaced object then fails
// the read with 412, once, and delivers nothing of the new version.
TEST_P(ReadAtTest, AReplacedObjectFailsTheReadWith412) {
    const std::string object = containerOf(pattern(5000), VREL_COMPRESS_NONE);
    OssFile *handle = open();
    ServiceDouble::queue(Call::Get, ranged(object, 0, 7));
    ServiceDouble::queue(Call::Get, ranged(object, 4008, 4107));
    char dest[100];
    uint32_t delivered = 0;
    ASSERT_EQ(vrelReadAt(handle, 4000, dest, 100, &delivered), 0);
    EXPECT_EQ(std::string(dest, 100), pattern(5000).substr(4000, 100));

    ServiceDouble::queue(Call::Get, failing(412, kPreconditionText));
    std::memset(dest, 0, sizeof dest);
    EXPECT_EQ(vrelReadAt(handle, 0, dest, 100, &delivered), 412);
    EXPECT_EQ(delivered, 0u);
    EXPECT_EQ(std::string(vrelGetLastError()), std::string("Error code 412 : ") + kPreconditionText);
    EXPECT_TRUE(ServiceDouble::sleeps().empty()) << "412 is final";

    const auto gets = ServiceDouble::callsOf(Call::Get);
    ASSERT_EQ(gets.size(), 3u);
    EXPECT_EQ(gets[0].headers.at("Range"), "bytes=0-7");
    EXPECT_EQ(gets[0].headers.count("If-Match"), 0u);
    EXPECT_EQ(gets[1].headers.at("Range"), "bytes=4008-4107");
    EXPECT_EQ(gets[1].headers.at("If-Match"), kTag);
    EXPECT_EQ(gets[2].headers.at("Range"), "bytes=8-107");
    EXPECT_EQ(gets[2].headers.at("If-Match"), kTag);

    // An answer without a tag pins nothing.
    ServiceDouble::reset();
    OssFile *untagged = open();
    ServiceDouble::queue(Call::Get, ranged(object, 0, 107, nullptr));
    ServiceDouble::queue(Call::Get, ranged(object, 108, 207, nullptr));
    ASSERT_EQ(vrelReadAt(untagged, 0, dest, 100, &delivered), 0);
    ASSERT_EQ(vrelReadAt(untagged, 100, dest, 100, &delivered), 0);
    for (const auto &get : ServiceDouble::callsOf(Call::Get)) EXPECT_EQ(get.headers.count("If-Match"), 0u);
}

// The object's method decides, not the file system's compression setting: a compressed
// container is refused with a result of its own whatever the setting, a stored one read.
TEST_P(ReadAtTest, TheObjectsMethodDecidesNotTheCompressionSetting) {
    const std::string file = pattern(400);
    struct Case {
        int32_t setting;
        int32_t method;
        int32_t result;
        const char *message;
    };
    const Case cases[] = {
        {VREL_COMPRESS_ZSTD, VREL_COMPRESS_NONE, 0, ""},
        {VREL_COMPRESS_LZ4, VREL_COMPRESS_NONE, 0, ""},
        {VREL_COMPRESS_NONE, VREL_COMPRESS_LZ4, VREL_READ_COMPRESSED,
         "A compressed file (method 1) cannot be read at an offset; read it whole with vrelRead"},
        {VREL_COMPRESS_ZSTD, VREL_COMPRESS_ZSTD, VREL_READ_COMPRESSED,
         "A compressed file (method 2) cannot be read at an offset; read it whole with vrelRead"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.method);
        ServiceDouble::reset();
        ossSetCompressType(fs_, c.setting, 3);
        const std::string object = containerOf(file, c.method);
        OssFile *handle = open();
        char dest[50];
        uint32_t delivered = 9;
        ServiceDouble::queue(Call::Get, ranged(object, 0, 7));
        if (c.result == 0) ServiceDouble::queue(Call::Get, ranged(object, 108, 157));
        EXPECT_EQ(vrelReadAt(handle, 100, dest, 50, &delivered), c.result);
        EXPECT_STREQ(vrelGetLastError(), c.message);
        EXPECT_EQ(delivered, c.result == 0 ? 50u : 0u);
        if (c.result == 0) {
            EXPECT_EQ(std::string(dest, 50), file.substr(100, 50));
        }
        // Refused again without a request: the header is known.
        const size_t asked = ServiceDouble::callsOf(Call::Get).size();
        if (c.result != 0) {
            EXPECT_EQ(vrelReadAt(handle, 0, dest, 50, &delivered), c.result);
            EXPECT_EQ(ServiceDouble::callsOf(Call::Get).size(), asked);
        }
    }
}

// Objects no reader of this library can read at an offset: not a container, empty, and a
// stored one shorter than its header declares (found by a short answer or a 416).
TEST_P(ReadAtTest, ForeignEmptyAndShortObjectsAreRefused) {
    const std::string object = containerOf(pattern(300), VREL_COMPRESS_NONE);
    const std::string cut = object.substr(0, 8 + 120);  // declares 300, holds 120
    struct Case {
        const char *name;
        std::vector<Answer> answers;
        uint64_t offset;
        const char *message;
    };
    Answer empty = failing(416, "InvalidRange");
    const Case cases[] = {
        {"foreign", {ranged("plain text, not ours", 0, 107)}, 0, "Invalid storage file by vrel"},
        {"empty", {empty}, 0, "Invalid storage file by vrel"},
        {"short at 0", {ranged(cut, 0, 107 + 100)}, 0,
         "Stored object ends early: its header declares 300 bytes, it holds 120"},
        {"short answer", {ranged(cut, 0, 7), ranged(cut, 108, 207)}, 100,
         "Stored object ends early: its header declares 300 bytes, it holds 120"},
        {"416 past the object", {ranged(cut, 0, 7), ranged(cut, 208, 307)}, 200,
         "Stored object ends early: its header declares 300 bytes, it holds 120"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ServiceDouble::reset();
        for (const Answer &a : c.answers) ServiceDouble::queue(Call::Get, a);
        OssFile *handle = open();
        std::vector<char> dest(200);
        uint32_t delivered = 7;
        EXPECT_EQ(vrelReadAt(handle, c.offset, dest.data(), 200, &delivered), VREL_READ_DAMAGED);
        EXPECT_EQ(delivered, 0u);
        EXPECT_STREQ(vrelGetLastError(), c.message);
        EXPECT_EQ(ServiceDouble::callsOf(Call::Get).size(), c.answers.size());
        EXPECT_TRUE(ServiceDouble::sleeps().empty()) << "a damaged object is not tried again";
    }
}

// A transient failure is tried again; the header learned before it is not asked again.
TEST_P(ReadAtTest, ATransientFailureIsRetriedWithoutLearningAgain) {
    const std::string object = containerOf(pattern(300), VREL_COMPRESS_NONE);
    OssFile *handle = open();
    ServiceDouble::queue(Call::Get, ranged(object, 0, 7));
    ServiceDouble::queue(Call::Get, failing(503, "slow down"));
    ServiceDouble::queue(Call::Get, ranged(object, 58, 67));
    char dest[10];
    uint32_t delivered = 0;
    ASSERT_EQ(vrelReadAt(handle, 50, dest, 10, &delivered), 0);
    EXPECT_EQ(delivered, 10u);
    EXPECT_STREQ(vrelGetLastError(), "") << "a success after a retry leaves no text";
    const auto gets = ServiceDouble::callsOf(Call::Get);
    ASSERT_EQ(gets.size(), 3u);
    EXPECT_EQ(gets[1].headers.at("Range"), "bytes=58-67");
    EXPECT_EQ(gets[2].headers.at("Range"), "bytes=58-67");
    EXPECT_EQ(ServiceDouble::sleeps().size(), 1u);

    // A 404 is final, with the service's words.
    ServiceDouble::reset();
    OssFile *absent = open();
    ServiceDouble::queue(Call::Get, failing(404, "The specified key does not exist."));
    EXPECT_EQ(vrelReadAt(absent, 50, dest, 10, &delivered), 404);
    EXPECT_STREQ(vrelGetLastError(), "Error code 404 : The specified key does not exist.");
    EXPECT_EQ(ServiceDouble::calls().size(), 1u);
}

TEST_P(ReadAtTest, RefusalsSendNothing) {
    OssFile *reader = open();
    OssFile *writer = open(VREL_WRITE_FLAGS);
    char dest[10];
    uint32_t delivered = 5;
    EXPECT_EQ(vrelReadAt(nullptr, 0, dest, 10, &delivered), 22);
    EXPECT_EQ(delivered, 0u);
    EXPECT_EQ(vrelReadAt(reader, 0, nullptr, 10, &delivered), 22);
    EXPECT_EQ(vrelReadAt(reader, 0, dest, 0, &delivered), 22);
    EXPECT_EQ(vrelReadAt(reader, 0, dest, 10, nullptr), 22);
    EXPECT_STREQ(vrelGetLastError(), "Invalid Argument.");
    EXPECT_EQ(vrelReadAt(writer, 0, dest, 10, &delivered), 22);
    EXPECT_STREQ(vrelGetLastError(), "File is not open for read.");
    char tag[VREL_ETAG_SIZE];
    EXPECT_EQ(vrelFileEtag(writer, tag, sizeof tag), 22);
    EXPECT_EQ(vrelFileEtag(reader, nullptr, 10), 22);
    EXPECT_EQ(vrelFileEtag(nullptr, tag, sizeof tag), 22);
    vrelSetRetryTimes(0);
    EXPECT_EQ(vrelReadAt(reader, 0, dest, 10, &delivered), 0);
    EXPECT_EQ(delivered, 0u);
    EXPECT_TRUE(ServiceDouble::calls().empty());
}

// The handle's version: learned once by a header request when nothing learned it, copied
// into the caller's room, and from then on sent with every read, vrelRead's first too.
TEST_P(ReadAtTest, TheVersionIsLearnedOnceAndPinsEveryRead) {
    const std::string object = containerOf(pattern(300), VREL_COMPRESS_NONE);
    OssFile *handle = open();
    ServiceDouble::queue(Call::Get, ranged(object, 0, 7));
    char tag[VREL_ETAG_SIZE];
    ASSERT_EQ(vrelFileEtag(handle, tag, sizeof tag), 0);
    EXPECT_STREQ(tag, kTag);
    ASSERT_EQ(vrelFileEtag(handle, tag, sizeof tag), 0);
    char small[10] = "junk";
    EXPECT_EQ(vrelFileEtag(handle, small, sizeof small), 22);
    EXPECT_STREQ(small, "");
    EXPECT_STREQ(vrelGetLastError(), "The ETag (34 bytes) does not fit in 10 bytes");
    ServiceDouble::queue(Call::Get, ranged(object, 0, 107));
    char dest[100];
    ASSERT_EQ(vrelRead(handle, dest, 100), 100);
    auto gets = ServiceDouble::callsOf(Call::Get);
    ASSERT_EQ(gets.size(), 2u);
    EXPECT_EQ(gets[0].headers.at("Range"), "bytes=0-7");
    EXPECT_EQ(gets[1].headers.at("If-Match"), kTag) << "vrelRead keeps to the learned version";

    // A version vrelRead pinned is the handle's: the header request sends it.
    ServiceDouble::reset();
    OssFile *reader = open();
    ServiceDouble::queue(Call::Get, ranged(object, 0, 107));
    ASSERT_EQ(vrelRead(reader, dest, 100), 100);
    ASSERT_EQ(vrelFileEtag(reader, tag, sizeof tag), 0);
    EXPECT_STREQ(tag, kTag);
    ServiceDouble::queue(Call::Get, ranged(object, 0, 7));
    ServiceDouble::queue(Call::Get, ranged(object, 18, 27));
    uint32_t delivered = 0;
    ASSERT_EQ(vrelReadAt(reader, 10, dest, 10, &delivered), 0);
    gets = ServiceDouble::callsOf(Call::Get);
    ASSERT_EQ(gets.size(), 3u) << "the version query sent nothing";
    EXPECT_EQ(gets[1].headers.at("If-Match"), kTag);
    EXPECT_EQ(gets[2].headers.at("If-Match"), kTag);
}

INSTANTIATE_TEST_SUITE_P(Layers, ReadAtTest, ::testing::Bool(), vrel::testing::layerName);

}  // namespace
