// Reads over the service double: the ranges asked for, the decoding of the fetched
// container, continued reads of stored files, the end of a file and what a misbehaving
// service cannot make a read do.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "oss/backend.h"
#include "runtime/limits.h"
#include "support/backend_fixture.h"
#include "support/read_fixture.h"
#include "support/service_double.h"
#include "vrel.h"

namespace {

using vrel::testing::Answer;
using vrel::testing::containerOf;
using vrel::testing::pattern;
using vrel::testing::Call;
using vrel::testing::failing;
using vrel::testing::ServiceDouble;

Answer body(const std::string &bytes) {
    Answer a;
    a.body = {bytes};
    return a;
}

// The bytes a service that honours ranges sends for [first, last] of object, or 416.
Answer ranged(const std::string &object, int64_t first, int64_t last) {
    if (first >= static_cast<int64_t>(object.size())) return failing(416, "InvalidRange");
    return body(object.substr(static_cast<size_t>(first), static_cast<size_t>(last - first + 1)));
}

std::string rangeText(int64_t first, int64_t last) {
    return "bytes=" + std::to_string(first) + "-" + std::to_string(last);
}

// Every read test runs twice: with a layer that fills the pieces the read supplies (the
// payload lands in the caller's memory) and with one that leaves them empty and hands
// back every byte in pieces of its own.
class ReadTest : public vrel::testing::ReadHandleTest {
protected:
    std::string lastRange() const {
        const auto &calls = ServiceDouble::calls();
        if (calls.empty() || calls.back().call != Call::Get) return "<no get>";
        auto it = calls.back().headers.find("Range");
        return it == calls.back().headers.end() ? "<no range>" : it->second;
    }
};

// The first read of a handle asks for the header and capacity payload bytes and decodes
// what comes back, whatever it is.
TEST_P(ReadTest, FirstReadDecodesTheFetchedContainer) {
    const std::string file300 = pattern(300);
    const std::string file1000(1000, 'q');
    std::string badMagic = containerOf("abcdefgh", 0);
    badMagic[0] = 'X';
    std::string method3 = containerOf("abcdefgh", 0);
    method3[3] = 3;
    struct Case {
        const char *name;
        std::string object;
        uint32_t capacity;
        int32_t result;
        int32_t offset;
        std::string delivered;
        std::string message;
    } cases[] = {
        {"stored, shorter than the capacity", containerOf("abc", 0), 100, 3, 11, "abc", ""},
        {"stored, longer than the capacity", containerOf(file300, 0), 100, 100, 108, file300.substr(0, 100), ""},
        {"stored, exactly the capacity", containerOf(file300, 0), 300, 300, 308, file300, ""},
        {"stored, cut just past the capacity", containerOf(file300, 0).substr(0, 8 + 292), 292, 292, 300,
         file300.substr(0, 292), ""},
        {"LZ4, whole", containerOf(file1000, 1), 1000, 1000, static_cast<int32_t>(containerOf(file1000, 1).size()),
         file1000, ""},
        {"Zstandard, whole", containerOf(file1000, 2), 2000, 1000,
         static_cast<int32_t>(containerOf(file1000, 2).size()), file1000, ""},
        {"LZ4 longer than the capacity", containerOf(pattern(5000), 1), 100, 0, 108, "",
         "Input buffer is too short (100). Origin size is 5000"},
        {"Zstandard longer than the capacity", containerOf(pattern(5000), 2), 100, 0, 108, "",
         "Input buffer is too short (100). Origin size is 5000"},
        {"bad magic", badMagic, 100, 0, 16, "", "Invalid storage file by vrel"},
        {"unknown method", method3, 100, -1, 0, "", "Invalid storage file by vrel"},
        {"empty object", "", 100, 0, 0, "", "Invalid storage file by vrel"},
        {"shorter than a header", "\xD0\xCF\x01", 100, 0, 3, "", "Invalid storage file by vrel"},
        {"a header short of its last byte", containerOf(file300, 0).substr(0, 7), 100, 0, 7, "",
         "Invalid storage file by vrel"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ServiceDouble::reset();
        vrelResetError();
        OssFile *file = open();
        ServiceDouble::queue(Call::Get, ranged(c.object, 0, c.capacity + 7));
        std::vector<char> dest(c.capacity, '\x01');
        EXPECT_EQ(ossRead(file, dest.data(), c.capacity), c.result);
        EXPECT_EQ(std::string(dest.data(), c.delivered.size()), c.delivered);
        EXPECT_EQ(file->readOffset, c.offset);
        EXPECT_EQ(error(), c.message);
        auto gets = ServiceDouble::callsOf(Call::Get);
        ASSERT_EQ(gets.size(), 1u);
        EXPECT_EQ(gets[0].headers, (std::map<std::string, std::string>{{"Range", rangeText(0, c.capacity + 7)}}));
        EXPECT_EQ(gets[0].key, "data/file.bin");
        EXPECT_EQ(gets[0].bucket, "bucket");
    }
}

TEST_P(ReadTest, AnEmptyObjectAnswered2xxIsNoContainer) {
    OssFile *file = open();
    ServiceDouble::queue(Call::Get, body(""));
    char dest[16];
    EXPECT_EQ(ossRead(file, dest, sizeof dest), 0);
    EXPECT_EQ(error(), "Invalid storage file by vrel");
    EXPECT_EQ(file->readOffset, 0);
}

TEST_P(ReadTest, RangeOfCapacity100AtOffset0) {
    OssFile *file = open();
    char dest[100];
    ServiceDouble::queue(Call::Get, body(containerOf(pattern(300), 0).substr(0, 108)));
    EXPECT_EQ(ossRead(file, dest, 100), 100);
    EXPECT_EQ(lastRange(), "bytes=0-107");
    ServiceDouble::queue(Call::Get, body(containerOf(pattern(300), 0).substr(108, 100)));
    EXPECT_EQ(ossRead(file, dest, 100), 100);
    EXPECT_EQ(lastRange(), "bytes=108-207");
    EXPECT_EQ(std::string(dest, 100), pattern(300).substr(100, 100));
}

TEST_P(ReadTest, FailedFetchesLeaveTheOffset) {
    struct Case {
        const char *name;
        std::vector<Answer> answers;
        int32_t result;
        size_t gets;
        std::vector<int64_t> sleeps;
        std::string message;
    } cases[] = {
        {"404", {failing(404, "NoSuchKey")}, -1, 1, {}, "Error code 404 : NoSuchKey"},
        {"403", {failing(403, "AccessDenied")}, -1, 1, {}, "Error code 403 : AccessDenied"},
        {"503 every time", {failing(503, "a"), failing(503, "b"), failing(503, "c")}, -1, 3, {100, 200, 300},
         "Error code 503 : c"},
        {"-998 then success", {failing(-998, "reset"), body(containerOf("abc", 0))}, 3, 2, {100}, ""},
        {"no status at all, then success", {[] { Answer a; a.noStatus = true; return a; }(), body(containerOf("abc", 0))},
         3, 2, {100}, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ServiceDouble::reset();
        vrelResetError();
        OssFile *file = open();
        for (const Answer &a : c.answers) ServiceDouble::queue(Call::Get, a);
        char dest[100];
        EXPECT_EQ(ossRead(file, dest, sizeof dest), c.result);
        EXPECT_EQ(ServiceDouble::callsOf(Call::Get).size(), c.gets);
        EXPECT_EQ(ServiceDouble::sleeps(), c.sleeps);
        EXPECT_EQ(error(), c.message);
        EXPECT_EQ(file->readOffset, c.result > 0 ? 11 : 0);
    }
}

TEST_P(ReadTest, RefusedArgumentsSendNothing) {
    OssFile *file = open();
    char dest[8];
    struct Case {
        OssFile *file;
        void *dest;
        uint32_t capacity;
    } cases[] = {
        {nullptr, dest, 8},
        {file, nullptr, 8},
        {file, dest, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.capacity);
        vrelResetError();
        EXPECT_EQ(ossRead(c.file, c.dest, c.capacity), -1);
        EXPECT_EQ(error(), "Invalid Argument.");
    }
    EXPECT_TRUE(ServiceDouble::calls().empty());
    EXPECT_TRUE(ServiceDouble::sleeps().empty());
    EXPECT_EQ(file->readOffset, 0);

    VREL_RETRY_SIZE = 0;
    vrelResetError();
    EXPECT_EQ(ossRead(file, nullptr, 8), 0);
    EXPECT_EQ(error(), "");
    EXPECT_TRUE(ServiceDouble::calls().empty());
}

TEST_P(ReadTest, ACompressingFileSystemRefusesEveryReadAfterTheFirst) {
    const std::string text(1000, 'r');
    for (int32_t type : {1, 2}) {
        SCOPED_TRACE(type);
        ServiceDouble::reset();
        ossSetCompressType(fs_, type, 3);
        OssFile *file = open();
        std::vector<char> dest(1000);
        ServiceDouble::queue(Call::Get, body(containerOf(text, type)));
        EXPECT_EQ(ossRead(file, dest.data(), 1000), 1000);
        vrelResetError();
        EXPECT_EQ(ossRead(file, dest.data(), 1000), -1);
        EXPECT_EQ(error(), "Invalid Argument.");
        EXPECT_EQ(ServiceDouble::callsOf(Call::Get).size(), 1u);
        OssFile *again = open();  // a new handle starts over
        ServiceDouble::queue(Call::Get, body(containerOf(text, type)));
        EXPECT_EQ(ossRead(again, dest.data(), 1000), 1000);
    }
}

// Reading a stored file until a read returns 0 yields exactly its bytes, in order, once,
// from a service that honours ranges. The range of each read is checked against the
// one the handle's offset calls for.
TEST_P(ReadTest, LoopReadingAStoredFileYieldsItsBytesOnce) {
    for (size_t size : {size_t{0}, size_t{1}, size_t{3}, size_t{99}, size_t{100}, size_t{101}, size_t{108},
                        size_t{250}, size_t{1000}, size_t{20000}}) {
        for (uint32_t capacity : {1u, 7u, 8u, 100u, 333u, 5000u, 30000u}) {
            SCOPED_TRACE(testing::Message() << "size " << size << " capacity " << capacity);
            ServiceDouble::reset();
            vrelResetError();
            const std::string text = pattern(size);
            const std::string object = containerOf(text, 0);
            OssFile *file = open();
            std::string got;
            std::vector<char> dest(capacity);
            int reads = 0;
            for (;; ++reads) {
                ASSERT_LT(reads, 30000) << "the loop never ends";
                const int64_t first = file->readOffset;
                // Continued reads ask for no more than what is left of the file.
                const int64_t left = static_cast<int64_t>(object.size()) - first;
                const int64_t last = first == 0 ? capacity + 7 : first + std::min<int64_t>(capacity, left) - 1;
                const size_t gets = ServiceDouble::calls().size();  // gets only, in this test
                if (first == 0 || left > 0) ServiceDouble::queue(Call::Get, ranged(object, first, last));
                const int32_t n = ossRead(file, dest.data(), capacity);
                ASSERT_GE(n, 0) << error();
                if (first != 0 && left == 0) {
                    ASSERT_EQ(n, 0);
                    ASSERT_EQ(ServiceDouble::calls().size(), gets) << "the end needs no request";
                } else {
                    ASSERT_EQ(lastRange(), rangeText(first, last));
                }
                if (n == 0) break;
                got.append(dest.data(), static_cast<size_t>(n));
            }
            EXPECT_EQ(got, text);
            EXPECT_EQ(file->readOffset, static_cast<int32_t>(object.size()));
            EXPECT_EQ(error(), "");
            // Reading on at the end keeps giving 0, asks nothing and moves nothing.
            const size_t gets = ServiceDouble::callsOf(Call::Get).size();
            EXPECT_EQ(ossRead(file, dest.data(), capacity), 0);
            EXPECT_EQ(ServiceDouble::callsOf(Call::Get).size(), gets);
            EXPECT_EQ(file->readOffset, static_cast<int32_t>(object.size()));
            EXPECT_EQ(error(), "");
            ossCloseFile(file);
            open_.pop_back();
        }
    }
}

TEST_P(ReadTest, EndOfFileIsZeroWithoutAMessageOrARequest) {
    const std::string object = containerOf(pattern(50), 0);
    OssFile *file = open();
    char dest[20];
    ServiceDouble::queue(Call::Get, body(object.substr(0, 28)));
    ASSERT_EQ(ossRead(file, dest, 20), 20);
    ServiceDouble::queue(Call::Get, body(object.substr(28, 20)));
    ASSERT_EQ(ossRead(file, dest, 20), 20);
    ServiceDouble::queue(Call::Get, body(object.substr(48)));
    ASSERT_EQ(ossRead(file, dest, 20), 10);
    EXPECT_EQ(lastRange(), "bytes=48-57");
    EXPECT_EQ(file->readOffset, 58);
    for (int again = 0; again < 2; ++again) {
        EXPECT_EQ(ossRead(file, dest, 20), 0);
        EXPECT_EQ(file->readOffset, 58);
    }
    EXPECT_EQ(ServiceDouble::callsOf(Call::Get).size(), 3u);
    EXPECT_EQ(error(), "");
    EXPECT_TRUE(ServiceDouble::sleeps().empty());
}

// A header that declares fewer bytes than the object holds: the reads deliver exactly
// the declared file and then end, never the bytes behind it.
TEST_P(ReadTest, ContinuedReadsStopAtTheDeclaredLength) {
    const std::string object = containerOf("abc", 0) + "BEYOND-THE-FILE";
    struct Case {
        uint32_t capacity;
        std::vector<std::string> reads;   // what each read delivers, until 0
        std::vector<std::string> ranges;  // the ranges they ask for
    } cases[] = {
        {100, {"abc"}, {"bytes=0-107"}},
        {2, {"ab", "c"}, {"bytes=0-9", "bytes=10-10"}},
        {1, {"a", "b", "c"}, {"bytes=0-8", "bytes=9-9", "bytes=10-10"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.capacity);
        ServiceDouble::reset();
        OssFile *file = open();
        std::vector<char> dest(c.capacity);
        std::vector<std::string> ranges;
        for (const std::string &expected : c.reads) {
            const int64_t first = file->readOffset;
            // A service that sends the bytes asked for and then some.
            ServiceDouble::queue(Call::Get, body(object.substr(static_cast<size_t>(first))));
            ASSERT_EQ(ossRead(file, dest.data(), c.capacity), static_cast<int32_t>(expected.size())) << error();
            EXPECT_EQ(std::string(dest.data(), expected.size()), expected);
            ranges.push_back(lastRange());
        }
        EXPECT_EQ(ranges, c.ranges);
        ServiceDouble::queue(Call::Get, body(object.substr(static_cast<size_t>(file->readOffset))));
        EXPECT_EQ(ossRead(file, dest.data(), c.capacity), 0);
        EXPECT_EQ(ServiceDouble::callsOf(Call::Get).size(), c.reads.size()) << "nothing is asked past the file";
        EXPECT_EQ(error(), "");
    }
}

// The header says 300 bytes and the object holds fewer: the read that finds out fails,
// and the bytes delivered before stay the only ones delivered. Objects one byte short
// and one header's length short catch a first read that counts the header as payload;
// one cut at the end of its header holds no payload at all.
TEST_P(ReadTest, AStoredObjectThatEndsEarlyFailsTheReadThatFindsIt) {
    const std::string object = containerOf(pattern(300), 0);
    struct Case {
        const char *name;
        uint32_t holds;     // payload bytes the object holds
        uint32_t capacity;
        int delivered;      // reads of capacity bytes that succeed first
        bool refusedRange;  // the read that finds the cut is answered 416, not with the bytes left
    } cases[] = {
        {"first read asks past the cut", 150, 1000, 0, false},
        {"a continued read gets fewer bytes", 150, 100, 1, false},
        {"a continued read starts at the cut", 150, 75, 2, true},
        {"a continued read gets nothing", 150, 75, 2, false},
        {"one byte short, first read asks past it", 299, 1000, 0, false},
        {"one byte short, first read asks for the whole file", 299, 300, 0, false},
        {"one byte short, a continued read gets fewer bytes", 299, 100, 2, false},
        {"a header short, first read asks past it", 292, 1000, 0, false},
        {"a header short, first read asks for the whole file", 292, 300, 0, false},
        {"a header short, first read asks for one byte more than it holds", 292, 293, 0, false},
        {"a header short, a continued read gets fewer bytes", 292, 100, 2, false},
        {"only the header, first read asks past it", 0, 1000, 0, false},
        {"only the header, first read asks for one byte", 0, 1, 0, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ServiceDouble::reset();
        vrelResetError();
        const std::string cut = object.substr(0, 8 + c.holds);
        OssFile *file = open();
        std::vector<char> dest(c.capacity);
        for (int i = 0; i < c.delivered; ++i) {
            const int64_t first = file->readOffset;
            ServiceDouble::queue(Call::Get, ranged(cut, first, first == 0 ? c.capacity + 7 : first + c.capacity - 1));
            ASSERT_EQ(ossRead(file, dest.data(), c.capacity), static_cast<int32_t>(c.capacity));
        }
        const int32_t offset = file->readOffset;
        ServiceDouble::queue(Call::Get, c.refusedRange ? failing(416, "InvalidRange")
                                                       : body(cut.substr(std::min<size_t>(offset, cut.size()))));
        EXPECT_EQ(ossRead(file, dest.data(), c.capacity), -1);
        EXPECT_EQ(error(), "Stored object ends early: its header declares 300 bytes, it holds " +
                               std::to_string(c.holds));
        EXPECT_EQ(file->readOffset, offset);
        EXPECT_TRUE(ServiceDouble::sleeps().empty()) << "a cut object is not tried again";
    }
}

// Continued reads name the object the first answer came from; a replaced object is a
// failed read, never bytes of two objects.
TEST_P(ReadTest, ContinuedReadsArePinnedToTheFirstAnswersETag) {
    const std::string object = containerOf(pattern(300), 0);
    Answer first = ranged(object, 0, 107);
    first.responseHeaders = {{"ETag", "\"5d41402abc4b2a76\""}};

    OssFile *file = open();
    char dest[100];
    ServiceDouble::queue(Call::Get, first);
    ASSERT_EQ(ossRead(file, dest, 100), 100);
    Answer second = ranged(object, 108, 207);
    second.responseHeaders = {{"ETag", "\"another\""}};  // only the first answer pins
    ServiceDouble::queue(Call::Get, second);
    ASSERT_EQ(ossRead(file, dest, 100), 100);
    ServiceDouble::queue(Call::Get, failing(412, "At least one of the pre-conditions you specified did not hold."));
    EXPECT_EQ(ossRead(file, dest, 100), -1);
    EXPECT_EQ(error(), "Error code 412 : At least one of the pre-conditions you specified did not hold.");
    EXPECT_EQ(file->readOffset, 208);
    EXPECT_TRUE(ServiceDouble::sleeps().empty()) << "412 is final";

    const auto gets = ServiceDouble::callsOf(Call::Get);
    ASSERT_EQ(gets.size(), 3u);
    EXPECT_EQ(gets[0].headers.count("If-Match"), 0u);
    EXPECT_EQ(gets[1].headers.at("If-Match"), "\"5d41402abc4b2a76\"");
    EXPECT_EQ(gets[2].headers.at("If-Match"), "\"5d41402abc4b2a76\"");
    EXPECT_EQ(gets[2].headers.at("Range"), "bytes=208-307");

    // Without an ETag in the first answer nothing is pinned.
    ServiceDouble::reset();
    OssFile *unpinned = open();
    ServiceDouble::queue(Call::Get, ranged(object, 0, 107));
    ASSERT_EQ(ossRead(unpinned, dest, 100), 100);
    ServiceDouble::queue(Call::Get, ranged(object, 108, 207));
    ASSERT_EQ(ossRead(unpinned, dest, 100), 100);
    for (const auto &get : ServiceDouble::callsOf(Call::Get)) EXPECT_EQ(get.headers.count("If-Match"), 0u);
}

// A read never asks for more than the largest object (2^31 - 1 bytes), whatever its
// capacity, and a compressed file is read whole with any capacity that holds it.
TEST_P(ReadTest, ACapacityBeyondTheLargestObjectIsServedNotRefused) {
    const std::string text = pattern(5000);
    struct Case {
        int32_t type;
        uint32_t capacity;
        const char *range;
    } cases[] = {
        {0, 0xFFFFFFFFu, "bytes=0-2147483646"},
        {0, VREL_MAX_FILE_SIZE, "bytes=0-2147483646"},
        {2, 0x80000000u, "bytes=0-2147483646"},
        {1, (1u << 30), "bytes=0-1073741831"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.capacity);
        ServiceDouble::reset();
        OssFile *file = open();
        // Memory the read may use up to the capacity; only the file's bytes are touched.
        std::unique_ptr<char[]> dest(new char[c.capacity]);
        ServiceDouble::queue(Call::Get, body(containerOf(text, c.type)));
        EXPECT_EQ(ossRead(file, dest.get(), c.capacity), 5000) << error();
        EXPECT_EQ(std::string(dest.get(), 5000), text);
        EXPECT_EQ(lastRange(), c.range);
    }
}

// A compressed file comes whole in the first read; nothing follows it, and nothing is
// asked for it.
// The read hands the layer a header piece and the caller's memory, so a stored payload
// can land where it is to go; continued reads hand it the caller's memory alone.
TEST_P(ReadTest, TheCallersMemoryIsOfferedForThePayload) {
    const std::string text = pattern(300);
    const std::string object = containerOf(text, 0);
    OssFile *file = open();
    std::vector<char> dest(120);
    ServiceDouble::queue(Call::Get, ranged(object, 0, 127));
    ASSERT_EQ(ossRead(file, dest.data(), 120), 120);
    ServiceDouble::queue(Call::Get, ranged(object, 128, 247));
    ASSERT_EQ(ossRead(file, dest.data(), 120), 120);
    ServiceDouble::queue(Call::Get, ranged(object, 248, 307));
    ASSERT_EQ(ossRead(file, dest.data(), 120), 60);
    EXPECT_EQ(std::string(dest.data(), 60), text.substr(240));
    const auto gets = ServiceDouble::callsOf(Call::Get);
    ASSERT_EQ(gets.size(), 3u);
    EXPECT_EQ(gets[0].supplied, (std::vector<size_t>{8, 120}));
    EXPECT_EQ(gets[1].supplied, (std::vector<size_t>{120}));
    EXPECT_EQ(gets[2].supplied, (std::vector<size_t>{60}));
}

// Blocks obtained through the hooks since the last reset, and the largest of them.
struct CountingHooks {
    static inline size_t blocks = 0;
    static inline size_t largest = 0;
    static void *alloc(size_t n) {
        ++blocks;
        largest = std::max(largest, n);
        return std::malloc(n);
    }
    static void *realloc(void *p, size_t n) {
        ++blocks;
        largest = std::max(largest, n);
        return std::realloc(p, n);
    }
};

// Once a container's header has arrived, a compressed payload is sent to the scratch
// the file system keeps, behind a copy of the header, and decodes from there: a read
// after the first obtains no memory of the file's size again (neither a new scratch nor
// one to gather into). A stored payload still lands in the caller's memory and makes no
// scratch. With a layer that fills no supplied piece, nothing is routed and the bytes
// still decode.
TEST_P(ReadTest, ACompressedPayloadLandsInTheScratchTheFileSystemKeeps) {
    const std::string text = pattern(200000);
    std::vector<char> dest(text.size());
    const int32_t types[] = {VREL_COMPRESS_NONE, VREL_COMPRESS_LZ4, VREL_COMPRESS_ZSTD, VREL_COMPRESS_LZ4,
                             VREL_COMPRESS_NONE};
    for (size_t i = 0; i < std::size(types); ++i) {
        const int32_t type = types[i];
        SCOPED_TRACE(::testing::Message() << "read " << i << ", type " << type);
        const std::string object = containerOf(text, type);
        ASSERT_EQ(static_cast<uint8_t>(object[3]), type);
        ServiceDouble::queue(Call::Get, body(object));
        OssFile *file = open();
        CountingHooks::blocks = CountingHooks::largest = 0;
        ASSERT_EQ(vrelSetMemoryHandle(CountingHooks::alloc, CountingHooks::realloc, std::free), 0);
        std::fill(dest.begin(), dest.end(), '\0');
        EXPECT_EQ(ossRead(file, dest.data(), static_cast<uint32_t>(dest.size())), 200000) << error();
        vrelSetMemoryHandle(std::malloc, std::realloc, std::free);
        EXPECT_TRUE(std::string(dest.data(), dest.size()) == text);
        EXPECT_EQ(ServiceDouble::callsOf(Call::Get).back().supplied, (std::vector<size_t>{8, text.size()}));
        EXPECT_EQ(fs_->keptReadScratch != nullptr, GetParam() && i > 0);
        if (i > 1) {
            EXPECT_LT(CountingHooks::largest, text.size() / 2) << "memory of the file's size was obtained again";
        }
    }
}

// A read of a compressing file system that may fetch more than the kept scratch holds
// has the answer land as a stored file's does, keeps no scratch, and still decodes.
TEST_P(ReadTest, AReadBeyondTheKeptScratchLimitKeepsNone) {
    const std::string text = pattern(5000);
    ossSetCompressType(fs_, VREL_COMPRESS_ZSTD, 1);
    OssFile *file = open();
    const uint32_t capacity = vrel::kKeptReadScratchLimit;  // one over the limit with the header
    std::unique_ptr<char[]> dest(new char[capacity]);
    ServiceDouble::queue(Call::Get, body(containerOf(text, VREL_COMPRESS_ZSTD)));
    EXPECT_EQ(ossRead(file, dest.get(), capacity), 5000) << error();
    EXPECT_EQ(std::string(dest.get(), 5000), text);
    EXPECT_EQ(ServiceDouble::callsOf(Call::Get).back().supplied, (std::vector<size_t>{8, capacity}));
    EXPECT_EQ(fs_->keptReadScratch, nullptr);
}

TEST_P(ReadTest, AfterACompressedFileIsReadWholeTheNextReadIsItsEnd) {
    const std::string text = pattern(3000);
    for (int32_t type : {1, 2}) {
        SCOPED_TRACE(type);
        ServiceDouble::reset();
        OssFile *file = open();
        std::vector<char> dest(5000);
        ServiceDouble::queue(Call::Get, body(containerOf(text, type)));
        ASSERT_EQ(ossRead(file, dest.data(), 5000), 3000) << error();
        EXPECT_EQ(ossRead(file, dest.data(), 5000), 0);
        EXPECT_EQ(ServiceDouble::callsOf(Call::Get).size(), 1u);
        EXPECT_EQ(error(), "");
    }
}

TEST_P(ReadTest, AfterACompressedOrRefusedContainerAContinuedReadDecodesAContainer) {
    std::string badMagic = containerOf(pattern(300), 0);
    badMagic[1] = 'X';
    struct Case {
        const char *name;
        std::string object;
        std::string firstMessage;
    } cases[] = {
        {"LZ4 too long for the capacity", containerOf(pattern(5000), 1),
         "Input buffer is too short (100). Origin size is 5000"},
        {"bad magic", badMagic, "Invalid storage file by vrel"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ServiceDouble::reset();
        vrelResetError();
        OssFile *file = open();
        std::vector<char> dest(100, '\x01');
        ServiceDouble::queue(Call::Get, ranged(c.object, 0, 107));
        EXPECT_EQ(ossRead(file, dest.data(), 100), 0);
        EXPECT_EQ(error(), c.firstMessage);
        vrelResetError();
        ServiceDouble::queue(Call::Get, ranged(c.object, 108, 215));
        EXPECT_EQ(ossRead(file, dest.data(), 100), 0);
        EXPECT_EQ(lastRange(), "bytes=108-215");
        EXPECT_EQ(error(), "Invalid storage file by vrel");
        EXPECT_EQ(file->readOffset, 216);
    }
}

// More bytes than were asked for, in many pieces: the read uses the range it asked for
// and writes nowhere else (the destination is exactly the capacity, so an overrun would
// show under the sanitizers).
TEST_P(ReadTest, ABodyLongerThanAskedForIsCutToTheRange) {
    const std::string text = pattern(30000);
    const std::string object = containerOf(text, 0);
    OssFile *file = open();
    Answer whole;
    for (size_t at = 0; at < object.size(); at += 4096) whole.body.push_back(object.substr(at, 4096));
    ServiceDouble::queue(Call::Get, whole);
    std::vector<char> dest(100);
    EXPECT_EQ(ossRead(file, dest.data(), 100), 100);
    EXPECT_EQ(std::string(dest.data(), 100), text.substr(0, 100));
    EXPECT_EQ(file->readOffset, 108);
    ServiceDouble::queue(Call::Get, whole);  // the whole object again, from its first byte
    EXPECT_EQ(ossRead(file, dest.data(), 100), 100);
    EXPECT_EQ(file->readOffset, 208);
}

TEST_P(ReadTest, TheOffsetNeverPassesTheLargestSignedValue) {
    OssFile *file = open();
    char dest[100];
    ServiceDouble::queue(Call::Get, body(containerOf(pattern(300), 0).substr(0, 108)));
    ASSERT_EQ(ossRead(file, dest, 100), 100);
    file->readOffset = INT32_MAX - 10;
    ServiceDouble::queue(Call::Get, body(pattern(10)));
    EXPECT_EQ(ossRead(file, dest, 100), 10);
    EXPECT_EQ(lastRange(), "bytes=2147483637-2147483646");
    EXPECT_EQ(file->readOffset, INT32_MAX);
    EXPECT_EQ(ossRead(file, dest, 100), -1);
    EXPECT_EQ(error(), "Invalid Argument.");
    EXPECT_EQ(ServiceDouble::callsOf(Call::Get).size(), 2u);
}

void *noMemory(size_t) { return nullptr; }

// Without memory for the scratch buffer the fetched bytes are dropped unread and the
// offset stays, so the same read can be made again.
// A compressed container is gathered into a scratch buffer before it is decoded; a
// stored one goes straight from the body into the caller's memory and needs none.
TEST_P(ReadTest, NoMemoryForTheScratchBufferFailsTheReadAndKeepsTheOffset) {
    OssFile *file = open();
    char dest[256];
    const std::string file200(200, 'a');
    const std::string lz4 = containerOf(file200, VREL_COMPRESS_LZ4);
    const std::string stored = containerOf("abc", 0);
    ASSERT_EQ(static_cast<uint8_t>(lz4[3]), VREL_COMPRESS_LZ4);
    // In two pieces, so the container must be gathered whichever memory the layer uses.
    Answer split;
    split.body = {lz4.substr(0, 10), lz4.substr(10)};
    ServiceDouble::queue(Call::Get, split);
    ASSERT_EQ(vrelSetMemoryHandle(noMemory, std::realloc, std::free), 0);
    EXPECT_EQ(ossRead(file, dest, sizeof dest), -1);
    EXPECT_EQ(error(), "Out of memory");
    EXPECT_EQ(file->readOffset, 0);
    ServiceDouble::queue(Call::Get, body(stored));
    EXPECT_EQ(ossRead(file, dest, sizeof dest), 3);
    vrelSetMemoryHandle(std::malloc, std::realloc, std::free);
    EXPECT_EQ(std::string(dest, 3), "abc");
    EXPECT_EQ(ServiceDouble::callsOf(Call::Get).size(), 2u);
    ServiceDouble::queue(Call::Get, body(lz4));
    OssFile *again = open();
    EXPECT_EQ(ossRead(again, dest, sizeof dest), 200);
    EXPECT_EQ(std::string(dest, 200), file200);
}

TEST_P(ReadTest, AWriteModeHandleReadsWhatTheServiceHolds) {
    OssFile *file = open(0x201);
    ASSERT_EQ(ossWrite(file, "new", 3), 3);
    ServiceDouble::queue(Call::Get, body(containerOf("old", 0)));
    char dest[10];
    EXPECT_EQ(ossRead(file, dest, sizeof dest), 3);
    EXPECT_EQ(std::string(dest, 3), "old");
}

INSTANTIATE_TEST_SUITE_P(Layers, ReadTest, ::testing::Bool(), vrel::testing::layerName);

}  // namespace
