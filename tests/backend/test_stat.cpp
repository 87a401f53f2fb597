// What a stored object is, over the service double: the one ranged get of its header
// that vrelStatFile sends, the record built from the answer's bytes and facts, the
// sound readings of a service that ignores the range, of short, empty, foreign and
// absent objects, and the attempts and texts of failures.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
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

// The same instant as kDate, in seconds since the epoch: the service sends the text and the record
// must hold this number. Change the two together.
constexpr int64_t kWhen = 1797960600;  // Tue, 22 Dec 2026 17:30:00 GMT
const char *const kDate = "Tue, 22 Dec 2026 17:30:00 GMT";

// Builds the eight header bytes: two fixed ones, version, method, then the length with its lowest
// byte first. A length of 5000 is 0x1388 and is written as 88 13 00 00.
std::string header(uint8_t version, uint8_t method, uint32_t length) {
    const char bytes[] = {'\xD0', '\xCF', static_cast<char>(version), static_cast<char>(method),
                          static_cast<char>(length & 0xFF), static_cast<char>(length >> 8 & 0xFF),
                          static_cast<char>(length >> 16 & 0xFF), static_cast<char>(length >> 24 & 0xFF)};
    // Passing the size keeps the zero bytes, which a string built from the pointer alone would end
    // at.
    return std::string(bytes, sizeof bytes);
}

// An answer of the service: status, body pieces, the object's whole size and the facts.
Answer answer(int code, std::vector<std::string> body, int64_t size, std::string etag = "\"E1\"",
              std::string date = kDate) {
    Answer a;
    a.code = code;
    a.body = std::move(body);
    a.objectSize = size;
    // An empty tag or date leaves its header out altogether, which is how the cases describe an
    // answer without that fact.
    if (!etag.empty()) a.responseHeaders["ETag"] = etag;
    if (!date.empty()) a.responseHeaders["Last-Modified"] = date;
    return a;
}

Answer noStatus() {
    Answer a;
    a.noStatus = true;
    return a;
}

struct Expected {
    int32_t exists;
    int32_t method;
    uint64_t storedSize;
    uint64_t length;
    int64_t mtime;
    std::string etag;
};

// The tag is compared as a C string, so its terminator is tested as well. The callers fill the
// record with 0x5A first, and a tag left without its zero byte would run on into that filling.
void expectRecord(const VrelFileStat &stat, const Expected &e) {
    EXPECT_EQ(stat.exists, e.exists);
    EXPECT_EQ(stat.method, e.method);
    EXPECT_EQ(stat.stored_size, e.storedSize);
    EXPECT_EQ(stat.length, e.length);
    EXPECT_EQ(stat.mtime, e.mtime);
    EXPECT_EQ(std::string(stat.etag), e.etag);
}

// Goes with exists set to 1: the object is there, but its bytes are not a header this code
// accepts. Its stored size is still reported, and its length is 0.
constexpr int32_t kNot = VREL_METHOD_NOT_CONTAINER;
// Expected for an absent key and for each failure alike; only the result code tells the two apart,
// 0 for the absent key.
const Expected kZeroed{0, 0, 0, 0, 0, ""};

class StatTest : public BackendTest {};

TEST_F(StatTest, OneRangedGetOfTheHeaderTellsWhatTheObjectIs) {
    const std::string longTag = "\"" + std::string(200, 'a') + "\"";
    // Two quotes and VREL_ETAG_SIZE - 3 letters make VREL_ETAG_SIZE - 1 bytes, the longest tag
    // that leaves room for the terminator. The 202 bytes of longTag do not fit, and such a tag is
    // dropped whole, not cut short.
    const std::string fullTag = "\"" + std::string(VREL_ETAG_SIZE - 3, 'b') + "\"";  // 127 bytes
    struct Case {
        const char *name;
        // Answers for successive attempts. Their number is also the number of gets expected, so a
        // case must list exactly as many as the loop will use.
        std::vector<Answer> answers;
        // 0 whenever the question was answered, which includes absent, empty and foreign objects.
        int32_t result;
        // The stored size comes from the size the answer tells and the length from the header
        // bytes, so they differ: the LZ4 case stores 300 bytes for a length of 5000.
        Expected record;
        std::vector<int64_t> sleeps;
        std::string message;
    } cases[] = {
        {"a stored file", {answer(206, {header(1, 0, 3)}, 11)}, 0, {1, 0, 11, 3, kWhen, "\"E1\""}, {}, ""},
        {"an LZ4 file", {answer(206, {header(1, 1, 5000)}, 300)}, 0, {1, 1, 300, 5000, kWhen, "\"E1\""}, {}, ""},
        {"a Zstandard file", {answer(206, {header(1, 2, 70000)}, 900)}, 0, {1, 2, 900, 70000, kWhen, "\"E1\""}, {}, ""},
        {"the header in two pieces", {answer(206, {header(1, 0, 3).substr(0, 3), header(1, 0, 3).substr(3)}, 11)},
         0, {1, 0, 11, 3, kWhen, "\"E1\""}, {}, ""},
        {"a service that ignores the range sends the whole object",
         {answer(200, {header(1, 0, 2) + "xy"}, 10)}, 0, {1, 0, 10, 2, kWhen, "\"E1\""}, {}, ""},
        {"a size past 32 bits", {answer(206, {header(1, 2, 100)}, 5000000000LL)}, 0,
         {1, 2, 5000000000ULL, 100, kWhen, "\"E1\""}, {}, ""},
        {"a foreign object", {answer(206, {std::string("PK\x03\x04\x14\x00\x00\x00", 8)}, 4096)}, 0,
         {1, kNot, 4096, 0, kWhen, "\"E1\""}, {}, ""},
        {"an object shorter than a header", {answer(206, {std::string("\xD0\xCF\x01", 3)}, 3)}, 0,
         {1, kNot, 3, 0, kWhen, "\"E1\""}, {}, ""},
        {"an empty object: the range starts at its end", {answer(416, {}, 0, "", "")}, 0, {1, kNot, 0, 0, 0, ""}, {},
         ""},
        {"an unknown version", {answer(206, {header(2, 0, 3)}, 11)}, 0, {1, kNot, 11, 0, kWhen, "\"E1\""}, {}, ""},
        {"an unknown method", {answer(206, {header(1, 3, 3)}, 11)}, 0, {1, kNot, 11, 0, kWhen, "\"E1\""}, {}, ""},
        {"a length past the largest file", {answer(206, {header(1, 0, VREL_MAX_FILE_SIZE + 1)}, 11)}, 0,
         {1, kNot, 11, 0, kWhen, "\"E1\""}, {}, ""},
        {"no tag, no time", {answer(206, {header(1, 0, 3)}, 11, "", "")}, 0, {1, 0, 11, 3, 0, ""}, {}, ""},
        {"a time that cannot be read", {answer(206, {header(1, 0, 3)}, 11, "\"E1\"", "yesterday")}, 0,
         {1, 0, 11, 3, 0, "\"E1\""}, {}, ""},
        {"a tag too long for the room", {answer(206, {header(1, 0, 3)}, 11, longTag)}, 0, {1, 0, 11, 3, kWhen, ""},
         {}, ""},
        {"a tag that fills the room", {answer(206, {header(1, 0, 3)}, 11, fullTag)}, 0, {1, 0, 11, 3, kWhen, fullTag},
         {}, ""},
        {"an absent key", {failing(404, "no such key")}, 0, kZeroed, {}, ""},
        {"a 503 is tried again", {failing(503, "busy"), answer(206, {header(1, 0, 3)}, 11)}, 0,
         {1, 0, 11, 3, kWhen, "\"E1\""}, {100}, ""},
        {"attempts run out", {failing(503, "busy 1"), failing(503, "busy 2"), failing(503, "busy 3")}, 503, kZeroed,
         {100, 200, 300}, "Error code 503 : busy 3"},
        {"a refusal is final", {failing(403, "denied")}, 403, kZeroed, {}, "Error code 403 : denied"},
        {"no status at all is tried again", {noStatus(), answer(206, {header(1, 0, 3)}, 11)}, 0,
         {1, 0, 11, 3, kWhen, "\"E1\""}, {100}, ""},
        {"an answer that tells no size", {answer(206, {header(1, 0, 3)}, -1), answer(206, {header(1, 0, 3)}, -1),
                                          answer(206, {header(1, 0, 3)}, -1)},
         -986, kZeroed, {100, 200, 300}, "Error code -986 : the service's answer does not tell the object's size"},
    };
    for (bool fill : {true, false}) {
        // With true the double writes into the buffer the caller supplied; with false the bytes
        // arrive in pieces of its own. Both ways must lead to the same records.
        ServiceDouble::fillSuppliedPieces(fill);
        for (const Case &c : cases) {
            SCOPED_TRACE(std::string(c.name) + (fill ? "" : ", the layer's own pieces"));
            ServiceDouble::reset();
            vrelResetError();
            for (const Answer &a : c.answers) ServiceDouble::queue(Call::Get, a);
            VrelFileStat stat;
            // Filled with a value no case expects, so a field the call forgets to write cannot
            // pass as zero.
            std::memset(&stat, 0x5A, sizeof stat);
            EXPECT_EQ(ossStatFile(fs_, "dir/k", &stat), c.result);
            expectRecord(stat, c.record);
            EXPECT_EQ(error(), c.message);
            EXPECT_EQ(ServiceDouble::sleeps(), c.sleeps);
            const auto gets = ServiceDouble::callsOf(Call::Get);
            EXPECT_EQ(gets.size(), c.answers.size());
            // No other kind of request may be sent, so existence, size, tag and time all have to
            // come from the get itself.
            EXPECT_EQ(ServiceDouble::calls().size(), gets.size());
            for (const auto &get : gets) {
                EXPECT_EQ(get.bucket, "bucket");
                EXPECT_EQ(get.key, "dir/k");
                // Both ends of a byte range are inclusive, so 0-7 asks for eight bytes, as many as
                // header() builds.
                EXPECT_EQ(get.headers, (std::map<std::string, std::string>{{"Range", "bytes=0-7"}}));
                EXPECT_EQ(get.supplied, std::vector<size_t>{VREL_CONTAINER_HEADER_SIZE});
            }
        }
    }
}

TEST_F(StatTest, RefusalsAndNoAttemptsSendNothingAndZeroTheRecord) {
    struct Case {
        const char *name;
        OssFileSystem *fs;
        const char *key;
        // False passes NULL for the record, and there is then nothing to compare.
        bool record;
        // The refusals keep three attempts, so their 22 comes from the arguments. The last case
        // has valid arguments and no attempts, and returns 0 with no message.
        int32_t attempts;
        int32_t result;
        const char *message;
    } cases[] = {
        {"a NULL key", fs_, nullptr, true, 3, 22, "Invalid Argument."},
        {"a NULL record", fs_, "k", false, 3, 22, "Invalid Argument."},
        {"a NULL handle", nullptr, "k", true, 3, 22, "Invalid Argument."},
        {"no attempts", fs_, "k", true, 0, 0, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        vrelResetError();
        VREL_RETRY_SIZE = c.attempts;
        VrelFileStat stat;
        std::memset(&stat, 0x5A, sizeof stat);
        EXPECT_EQ(ossStatFile(c.fs, c.key, c.record ? &stat : nullptr), c.result);
        // The record is zeroed even when the call is refused or makes no attempt, so a caller that
        // reads it without looking at the result finds exists at 0 and not leftover memory.
        if (c.record) expectRecord(stat, kZeroed);
        EXPECT_EQ(error(), c.message);
    }
    // Looked at after the loop, so one check covers the four cases.
    EXPECT_TRUE(ServiceDouble::calls().empty());
    EXPECT_TRUE(ServiceDouble::sleeps().empty());
}

}  // namespace
