// File handles over the service double: opening, writing into memory, flushing one
// container per put, and closing, with the exact requests each step sends.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "oss/backend.h"
#include "runtime/buffer_internal.h"
#include "support/backend_fixture.h"
#include "support/service_double.h"
#include "vrel.h"

namespace {

using vrel::testing::Answer;
using vrel::testing::BackendTest;
using vrel::testing::Call;
using vrel::testing::CountingHooks;
using vrel::testing::failing;
using vrel::testing::ServiceDouble;

// O_WRONLY with O_TRUNC as numbered on Linux. The open test shows that neither flag is accepted
// without the other.
constexpr int32_t kWrite = 0x201;

// Decodes a put body the way a reader would, whatever method it was stored with.
std::string decodedPut(const std::string &body) {
    // A view over the string's own bytes, without a copy. Length and capacity are both the body
    // size. The cast is there because the data field is not const, and this buffer must not be
    // given to vrelBufferFree.
    VrelBuffer in{static_cast<uint32_t>(body.size()), static_cast<uint32_t>(body.size()),
                  reinterpret_cast<uint8_t *>(const_cast<char *>(body.data()))};
    VrelBuffer *out = vrelBufferDecompress(&in, nullptr);
    // A readable placeholder instead of a crash: the comparison in the calling test then fails and
    // prints it.
    if (out == nullptr) return "<undecodable>";
    // The text is copied out before the buffer is freed, and with its length, so payloads holding
    // zero bytes come through whole.
    std::string text(reinterpret_cast<char *>(out->data), out->len);
    vrelBufferFree(out);
    return text;
}

// The base supplies fs_, an open file system on the bucket named "bucket", and error(), which
// gives the last error text.
class FileTest : public BackendTest {};

// Adding O_CREAT is refused too: 0x241 is 577 in the message. The rows with a NULL key show the
// order of checks, since flags 0x2 would have a message of their own but the argument error wins.
TEST_F(FileTest, OpenRefusesFlagsAndKeysWithTheirMessages) {
    struct Case {
        const char *key;
        int32_t flags;
        const char *message;
    } cases[] = {
        {"k", 0x1, "O_WRONLY must with O_TRUNC"},
        {"k", 0x41, "O_WRONLY must with O_TRUNC"},
        {"k", 0x241, "invalid flags : 577"},
        {"k", 0x2, "invalid flags : 2"},
        {"k", 0x200, "invalid flags : 512"},
        {"k", -1, "invalid flags : -1"},
        {nullptr, 0x2, "Invalid Argument."},
        {nullptr, 0x0, "Invalid Argument."},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.flags);
        vrelResetError();
        EXPECT_EQ(ossOpenFile(fs_, c.key, c.flags, 1), nullptr);
        EXPECT_EQ(error(), c.message);
    }
    EXPECT_EQ(ossOpenFile(nullptr, "k", 0, 0), nullptr);
    EXPECT_EQ(error(), "Invalid Argument.");
    // A refused open must not raise the count, or the file system could no longer be closed.
    EXPECT_EQ(fs_->openFiles, 0);
    EXPECT_TRUE(ServiceDouble::calls().empty());
}

// The three read rows with the switch tell the outcomes apart: 200 opens, 404 gives no file and no
// message because absence is not an error, and 403 gives no file but leaves its message.
TEST_F(FileTest, OpenAsksForExistenceOnlyInReadModeWithTheSwitch) {
    struct Case {
        int32_t flags;
        int32_t check;
        int aclCode;
        bool opened;
        size_t aclCalls;
        const char *message;
    } cases[] = {
        {0, 1, 200, true, 1, ""},
        {0, 1, 404, false, 1, ""},
        {0, 1, 403, false, 1, "Error code 403 : denied"},
        {0, 0, 404, true, 0, ""},
        {kWrite, 1, 404, true, 0, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.flags << "/" << c.check << "/" << c.aclCode);
        ServiceDouble::reset();
        vrelResetError();
        // Queued in each round, even for rows that send nothing; the reset at the start of the
        // next round drops an unused answer.
        ServiceDouble::queue(Call::Acl, failing(c.aclCode, "denied"));
        OssFile *file = ossOpenFile(fs_, "dir/obj", c.flags, c.check);
        EXPECT_EQ(file != nullptr, c.opened);
        EXPECT_EQ(ServiceDouble::callsOf(Call::Acl).size(), c.aclCalls);
        // Equal to the number of ACL calls, so opening sends no other kind of request.
        EXPECT_EQ(ServiceDouble::calls().size(), c.aclCalls);
        EXPECT_EQ(error(), c.message);
        if (file != nullptr) {
            EXPECT_EQ(file->kind, 0);
            EXPECT_EQ(file->fs, fs_);
            EXPECT_STREQ(file->key, "dir/obj");
            EXPECT_EQ(file->flags, c.flags);
            EXPECT_EQ(file->readOffset, 0);
            EXPECT_EQ(fs_->openFiles, 1);
            EXPECT_EQ(ossCloseFile(file), 0);
        }
        // Outside the branch on purpose: the count is 0 both after a close and after an open that
        // failed.
        EXPECT_EQ(fs_->openFiles, 0);
    }
}

// With zero attempts the question is not asked at all. The result looks like a missing object, a
// null file without a message, although the double would have answered that it exists.
TEST_F(FileTest, OpenWithTheCheckAndNoAttemptsFindsNothing) {
    VREL_RETRY_SIZE = 0;
    EXPECT_EQ(ossOpenFile(fs_, "present", 0, 1), nullptr);
    EXPECT_TRUE(ServiceDouble::calls().empty());
    EXPECT_EQ(error(), "");
}

// Closing the file system is tried with two files open and again with one, and both are refused
// with -1; the handle stays usable after a refusal. Neither file has bytes, so closing them sends
// nothing.
TEST_F(FileTest, OpenFilesAreCountedUntilClosed) {
    OssFile *a = ossOpenFile(fs_, "a", kWrite, 0);
    OssFile *b = ossOpenFile(fs_, "b", 0, 0);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(fs_->openFiles, 2);
    EXPECT_EQ(ossCloseFS(fs_), -1);
    EXPECT_EQ(ossCloseFile(a), 0);
    EXPECT_EQ(ossCloseFS(fs_), -1);
    EXPECT_EQ(ossCloseFile(b), 0);
    EXPECT_EQ(fs_->openFiles, 0);
    EXPECT_EQ(ossCloseFile(nullptr), 22);
    EXPECT_TRUE(ServiceDouble::calls().empty());
}

// A zero count, a NULL source, a NULL file and a read-mode file are refused with -1. The accepted
// write returns its count.
TEST_F(FileTest, WriteRefusalsAndAcceptedWritesSendNothing) {
    OssFile *w = ossOpenFile(fs_, "w", kWrite, 0);
    OssFile *r = ossOpenFile(fs_, "r", 0, 0);
    ASSERT_NE(w, nullptr);
    ASSERT_NE(r, nullptr);
    struct Case {
        OssFile *file;
        const char *source;
        uint32_t count;
        int32_t result;
        const char *message;
    } cases[] = {
        {w, "hello", 0, -1, "Invalid Argument."},
        {w, nullptr, 5, -1, "Invalid Argument."},
        {nullptr, "hello", 5, -1, "Invalid Argument."},
        {r, "hello", 5, -1, "File is not open for write."},
        {w, "hello", 5, 5, ""},
    };
    for (const Case &c : cases) {
        vrelResetError();
        EXPECT_EQ(ossWrite(c.file, c.source, c.count), c.result);
        EXPECT_EQ(error(), c.message);
    }
    // Exactly the 5 bytes of the last row, so the refused writes left nothing behind. A read-mode
    // file has a write buffer as well, and it stays empty.
    EXPECT_EQ(w->writeBuffer->len, 5u);
    EXPECT_EQ(r->writeBuffer->len, 0u);
    EXPECT_TRUE(ServiceDouble::calls().empty());
    EXPECT_EQ(ossCloseFile(r), 0);
    EXPECT_TRUE(ServiceDouble::calls().empty());
    // This close does send: the 5 accepted bytes go out in one put, while closing the reader
    // before it sent nothing.
    EXPECT_EQ(ossCloseFile(w), 0);
    EXPECT_EQ(ServiceDouble::callsOf(Call::Put).size(), 1u);
}

// The stored container goes as its header and the write buffer itself: the file is
// never copied for a flush.
TEST_F(FileTest, FlushSendsTheStoredContainerAsHeaderAndWriteBufferWithTheAuthorHeader) {
    OssFile *file = ossOpenFile(fs_, "docs/abc.txt", kWrite, 0);
    ASSERT_NE(file, nullptr);
    ASSERT_EQ(ossWrite(file, "abc", 3), 3);
    // Taken before the flush to be compared with the address of the second piece sent. Equal
    // addresses prove more than equal bytes would: the payload was not copied.
    const uint8_t *written = file->writeBuffer->data;
    EXPECT_EQ(ossFlush(file), 0);
    auto puts = ServiceDouble::callsOf(Call::Put);
    ASSERT_EQ(puts.size(), 1u);
    const std::string expected("\xD0\xCF\x01\x00\x03\x00\x00\x00" "abc", 11);
    EXPECT_EQ(puts[0].body, expected);
    ASSERT_EQ(puts[0].bodyPieces, 2u);
    EXPECT_EQ(puts[0].pieceStarts[1], written);
    EXPECT_EQ(puts[0].bucket, "bucket");
    EXPECT_EQ(puts[0].key, "docs/abc.txt");
    // Compares the whole map, so an extra header would fail as well as a missing one.
    EXPECT_EQ(puts[0].headers, (std::map<std::string, std::string>{{"x-oss-meta-author", "oss"}}));
    EXPECT_EQ(puts[0].endpoint, "oss.example.test");
    // A successful flush empties the buffer, and that is why the close below adds no second put.
    EXPECT_EQ(file->writeBuffer->len, 0u);
    EXPECT_EQ(ossCloseFile(file), 0);
    EXPECT_EQ(ServiceDouble::callsOf(Call::Put).size(), 1u);  // nothing left to store
}

// Sequences of writes, flushes and a close, with the put answers scripted in order: each
// step's result, the payloads the service was sent, the pauses and the last message.
TEST_F(FileTest, WriteFlushCloseSequences) {
    enum Op { Write, Flush, Close };
    struct Step {
        Op op;
        // Null for Flush and Close, which carry no data.
        const char *data;  // for Write
        int32_t result;
    };
    struct Case {
        const char *name;
        std::vector<Answer> putAnswers;
        std::vector<Step> steps;
        // Counts attempts, not successes: a put that was refused or retried appears here with its
        // payload too.
        std::vector<std::string> stored;  // decoded payload of each put, in order
        // The pause grows with the attempt: 100 after the first failure, 200 after the second, 300
        // after the third. A 403 is final and adds none.
        std::vector<int64_t> sleeps;
        // The text after the last step. The oss functions do not clear it as the vrel ones do, so
        // in the refused-put row the 403 text is still there after the later flush returned 0.
        const char *message;
    } cases[] = {
        {"a later flush replaces the object", {},
         {{Write, "A", 1}, {Flush, nullptr, 0}, {Write, "B", 1}, {Close, nullptr, 0}},
         {"A", "B"}, {}, ""},
        {"pieces collect in order", {},
         {{Write, "he", 2}, {Write, "llo", 3}, {Close, nullptr, 0}}, {"hello"}, {}, ""},
        {"an empty flush sends nothing", {},
         {{Flush, nullptr, 0}, {Write, "x", 1}, {Flush, nullptr, 0}, {Flush, nullptr, 0}, {Close, nullptr, 0}},
         {"x"}, {}, ""},
        {"a refused put keeps the bytes for the next flush", {failing(403, "denied")},
         {{Write, "keep", 4}, {Flush, nullptr, 403}, {Write, "!", 1}, {Flush, nullptr, 0}},
         {"keep", "keep!"}, {}, "Error code 403 : denied"},
        {"close releases after a failed flush and returns its code", {failing(403, "denied")},
         {{Write, "lost", 4}, {Close, nullptr, 403}}, {"lost"}, {}, "Error code 403 : denied"},
        {"a transient failure is retried", {failing(-998, "reset"), Answer{}},
         {{Write, "data", 4}, {Flush, nullptr, 0}}, {"data", "data"}, {100}, ""},
        {"attempts run out", {failing(503, "busy 1"), failing(503, "busy 2"), failing(503, "busy 3")},
         {{Write, "data", 4}, {Close, nullptr, 503}}, {"data", "data", "data"}, {100, 200, 300},
         "Error code 503 : busy 3"},
    };
    for (Case &c : cases) {
        SCOPED_TRACE(c.name);
        ServiceDouble::reset();
        vrelResetError();
        for (Answer &a : c.putAnswers) ServiceDouble::queue(Call::Put, a);
        OssFile *file = ossOpenFile(fs_, "obj", kWrite, 0);
        ASSERT_NE(file, nullptr);
        // A close releases the file even when it returns an error code, so the pointer must not be
        // used again after one. Rows that end with a flush are closed after the loop.
        bool closed = false;
        for (const Step &s : c.steps) {
            switch (s.op) {
                case Write:
                    // strlen is enough because the payloads in the table hold no zero bytes.
                    EXPECT_EQ(ossWrite(file, s.data, static_cast<uint32_t>(std::strlen(s.data))), s.result);
                    break;
                case Flush:
                    EXPECT_EQ(ossFlush(file), s.result);
                    break;
                case Close:
                    EXPECT_EQ(ossCloseFile(file), s.result);
                    closed = true;
                    break;
            }
        }
        if (!closed) {
            // Expects 0 because the rows that get here end with a successful flush, leaving
            // nothing to send.
            EXPECT_EQ(ossCloseFile(file), 0);
        }
        EXPECT_EQ(fs_->openFiles, 0);
        std::vector<std::string> stored;
        for (const auto &put : ServiceDouble::callsOf(Call::Put)) stored.push_back(decodedPut(put.body));
        EXPECT_EQ(stored, c.stored);
        EXPECT_EQ(ServiceDouble::sleeps(), c.sleeps);
        EXPECT_EQ(error(), c.message);
    }
}

// A flush reports these refusals with 22 where a write gives -1. Neither is retried, which the
// empty list of pauses confirms.
TEST_F(FileTest, FlushRefusalsEndAtOnce) {
    OssFile *r = ossOpenFile(fs_, "r", 0, 0);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(ossFlush(r), 22);
    EXPECT_EQ(error(), "File is not open for write.");
    vrelResetError();
    EXPECT_EQ(ossFlush(nullptr), 22);
    EXPECT_EQ(error(), "Invalid Argument.");
    EXPECT_EQ(ossCloseFile(r), 0);
    EXPECT_TRUE(ServiceDouble::calls().empty());
    EXPECT_TRUE(ServiceDouble::sleeps().empty());
}

// The type is read from the file system at flush time, not copied into the file when it opens.
// Type 7 names no method, and its data is stored uncompressed with method 0.
TEST_F(FileTest, CompressionSetAfterTheOpenIsUsedByTheFlush) {
    const std::string text(4000, 'z');
    struct Case {
        int32_t type;
        uint8_t method;
    } cases[] = {{1, 1}, {2, 2}, {0, 0}, {7, 0}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.type);
        ServiceDouble::reset();
        // Puts the handle back to stored before the open, so the type of the previous round cannot
        // be the one found in the container.
        ossSetCompressType(fs_, 0, 0);
        OssFile *file = ossOpenFile(fs_, "z", kWrite, 0);
        ASSERT_NE(file, nullptr);
        ASSERT_EQ(ossWrite(file, text.data(), static_cast<uint32_t>(text.size())), 4000);
        ossSetCompressType(fs_, c.type, 3);
        EXPECT_EQ(ossCloseFile(file), 0);
        auto puts = ServiceDouble::callsOf(Call::Put);
        ASSERT_EQ(puts.size(), 1u);
        // The header takes 8 bytes. This guards the read of byte 3, which holds the method.
        ASSERT_GE(puts[0].body.size(), 8u);
        EXPECT_EQ(static_cast<uint8_t>(puts[0].body[3]), c.method);
        EXPECT_EQ(decodedPut(puts[0].body), text);
    }
}

// The attempts enclose the argument check as well, so with none of them even a NULL file gives 0
// instead of 22. The flush keeps the 3 bytes; the close then drops them and still returns 0.
TEST_F(FileTest, NoAttemptsMeansFlushDoesNothingAndCloseDiscards) {
    OssFile *file = ossOpenFile(fs_, "obj", kWrite, 0);
    ASSERT_NE(file, nullptr);
    ASSERT_EQ(ossWrite(file, "abc", 3), 3);
    VREL_RETRY_SIZE = 0;
    EXPECT_EQ(ossFlush(file), 0);
    EXPECT_EQ(file->writeBuffer->len, 3u);
    EXPECT_EQ(ossFlush(nullptr), 0);
    EXPECT_EQ(ossCloseFile(file), 0);
    EXPECT_EQ(fs_->openFiles, 0);
    EXPECT_TRUE(ServiceDouble::calls().empty());
    EXPECT_EQ(error(), "");
}

// The size checks come before the source is read, so a small source can stand for a
// huge count.
TEST_F(FileTest, WritesPastTheLargestFileAreRefusedAndAppendNothing) {
    OssFile *file = ossOpenFile(fs_, "big", kWrite, 0);
    ASSERT_NE(file, nullptr);
    ASSERT_EQ(ossWrite(file, "0123456789", 10), 10);
    // One byte stands in for counts of billions; a check that came after the copy would read far
    // beyond it.
    const char small[1] = {'x'};
    struct Case {
        // The limit is 2147483639, which is 2^31 - 1 less the 8 header bytes. With 10 bytes held,
        // 2147483630 more make 2147483640, one too many. 4294967295 + 10 would be 9 in 32 bits and
        // look small, so the sum has to be formed in a wider type.
        uint32_t count;
        const char *message;
    } cases[] = {
        // One byte past VREL_MAX_FILE_SIZE: its container would pass 2^31 - 1 bytes.
        {VREL_MAX_FILE_SIZE - 10 + 1,
         "File too large: 10 + 2147483630 bytes passes the largest file of 2147483639 bytes"},
        {0x80000000u, "File too large: 10 + 2147483648 bytes passes the largest file of 2147483639 bytes"},
        // Would wrap in 32 bits.
        {0xFFFFFFFFu, "File too large: 10 + 4294967295 bytes passes the largest file of 2147483639 bytes"},
    };
    for (const Case &c : cases) {
        vrelResetError();
        EXPECT_EQ(ossWrite(file, small, c.count), -1);
        EXPECT_EQ(error(), c.message);
        EXPECT_EQ(file->writeBuffer->len, 10u);
    }
    // The file remains usable after the refusals, and the put holds just the first 10 bytes.
    EXPECT_EQ(ossCloseFile(file), 0);
    auto puts = ServiceDouble::callsOf(Call::Put);
    ASSERT_EQ(puts.size(), 1u);
    EXPECT_EQ(decodedPut(puts[0].body), "0123456789");
}

TEST_F(FileTest, AWriteWhoseBufferCannotGrowLosesNothing) {
    OssFile *file = ossOpenFile(fs_, "obj", kWrite, 0);
    ASSERT_NE(file, nullptr);
    // 8000 bytes go in while memory is available; the next 1000 bring the total to 9000 and need a
    // larger buffer.
    const std::string first(8000, 'a');
    const std::string second(1000, 'b');
    ASSERT_EQ(ossWrite(file, first.data(), 8000), 8000);
    CountingHooks::arm(0);  // every realloc fails
    // The plain malloc stays in place, so the growth of the buffer is the step that fails.
    ASSERT_EQ(vrelSetMemoryHandle(std::malloc, CountingHooks::realloc, std::free), 0);
    EXPECT_EQ(ossWrite(file, second.data(), 1000), -1);
    EXPECT_EQ(error(), "Out of memory");
    // The failed growth left the old storage and its length as they were, so the same write can
    // simply be repeated.
    EXPECT_EQ(file->writeBuffer->len, 8000u);
    // The real functions must be back before the retry, which has to grow the buffer for real.
    vrelSetMemoryHandle(std::malloc, std::realloc, std::free);
    CountingHooks::failFrom = -1;
    EXPECT_EQ(ossWrite(file, second.data(), 1000), 1000);
    EXPECT_EQ(ossCloseFile(file), 0);
    auto puts = ServiceDouble::callsOf(Call::Put);
    ASSERT_EQ(puts.size(), 1u);
    // Both parts appear once: the failed write neither lost the first part nor left a piece of the
    // second.
    EXPECT_EQ(decodedPut(puts[0].body), first + second);
}

TEST_F(FileTest, OpenSurvivesEveryAllocationFailing) {
    // The record, the key copy, the buffer record and its storage, in some order.
    for (int failFrom = 0; failFrom < 4; ++failFrom) {
        SCOPED_TRACE(failFrom);
        vrelResetError();
        CountingHooks::arm(failFrom);
        ASSERT_EQ(vrelSetMemoryHandle(CountingHooks::alloc, std::realloc, std::free), 0);
        OssFile *file = ossOpenFile(fs_, "obj", kWrite, 0);
        vrelSetMemoryHandle(std::malloc, std::realloc, std::free);
        CountingHooks::failFrom = -1;
        EXPECT_EQ(file, nullptr);
        EXPECT_EQ(error(), "Out of memory");
        // An open that fails halfway must not be counted, whichever allocation it was.
        EXPECT_EQ(fs_->openFiles, 0);
    }
}

// A stored flush needs no memory of its own; a compressed one needs its container.
TEST_F(FileTest, AFlushThatCannotEncodeReturns7AndKeepsTheBytes) {
    OssFile *file = ossOpenFile(fs_, "obj", kWrite, 0);
    ASSERT_NE(file, nullptr);
    ASSERT_EQ(ossWrite(file, "abc", 3), 3);
    // From here on any request for memory through the hooks fails, so the write and flush that
    // follow succeed only if they make none.
    CountingHooks::arm(0);
    ASSERT_EQ(vrelSetMemoryHandle(CountingHooks::alloc, CountingHooks::realloc, std::free), 0);
    // Fits in the capacity the buffer already has, so it needs no growth.
    ASSERT_EQ(ossWrite(file, "d", 1), 1);
    EXPECT_EQ(ossFlush(file), 0) << error();
    // Also rules out an allocation that failed and was quietly worked around.
    EXPECT_EQ(CountingHooks::allocs + CountingHooks::reallocs, 0);
    vrelSetMemoryHandle(std::malloc, std::realloc, std::free);
    CountingHooks::failFrom = -1;
    ASSERT_EQ(ServiceDouble::callsOf(Call::Put).size(), 1u);
    EXPECT_EQ(decodedPut(ServiceDouble::callsOf(Call::Put)[0].body), "abcd");
    // Drops the put recorded so far, so the checks for an empty record below concern the
    // compressed flush alone.
    ServiceDouble::reset();

    ossSetCompressType(fs_, VREL_COMPRESS_LZ4, 0);
    ASSERT_EQ(ossWrite(file, "abc", 3), 3);
    CountingHooks::arm(0);
    ASSERT_EQ(vrelSetMemoryHandle(CountingHooks::alloc, std::realloc, std::free), 0);
    // 7 marks a failure to encode, before anything is sent. It is not retried, as the empty lists
    // of calls and pauses below show.
    EXPECT_EQ(ossFlush(file), 7);
    vrelSetMemoryHandle(std::malloc, std::realloc, std::free);
    CountingHooks::failFrom = -1;
    EXPECT_EQ(error(), "Failed to compress data");
    EXPECT_TRUE(ServiceDouble::calls().empty());
    EXPECT_TRUE(ServiceDouble::sleeps().empty());
    // With memory available again the same bytes go out, so the failed flush had not emptied the
    // buffer.
    EXPECT_EQ(ossFlush(file), 0);
    ASSERT_EQ(ServiceDouble::callsOf(Call::Put).size(), 1u);
    EXPECT_EQ(decodedPut(ServiceDouble::callsOf(Call::Put)[0].body), "abc");
    EXPECT_EQ(ossCloseFile(file), 0);
}

// A missing status counts as a passing failure: the first put is repeated, the default answer
// accepts the second, and no message remains.
TEST_F(FileTest, AFlushAnsweredWithoutAStatusIsRetriedAndSucceedsWithoutAMessage) {
    OssFile *file = ossOpenFile(fs_, "obj", kWrite, 0);
    ASSERT_NE(file, nullptr);
    ASSERT_EQ(ossWrite(file, "abc", 3), 3);
    Answer none;
    none.noStatus = true;
    ServiceDouble::queue(Call::Put, none);
    EXPECT_EQ(ossFlush(file), 0);
    EXPECT_EQ(ServiceDouble::callsOf(Call::Put).size(), 2u);
    EXPECT_EQ(error(), "");
    EXPECT_EQ(ossCloseFile(file), 0);
}

// The empty file goes as its stored container alone, one piece of 8 bytes, with the
// attempts, results and messages of a flush.
TEST_F(FileTest, StoreEmptyFileSendsTheEmptyStoredContainerWithTheAttemptsOfAFlush) {
    // The length is spelled out because most of these bytes are zero and a C string would end at
    // the first of them.
    const std::string emptyContainer("\xD0\xCF\x01\x00\x00\x00\x00\x00", 8);
    struct Case {
        const char *name;
        const char *key;
        std::vector<Answer> putAnswers;
        int32_t result;
        // The number of puts expected, attempts included: a 503 followed by a success gives 2,
        // while a 403 gives 1.
        size_t puts;
        std::vector<int64_t> sleeps;
        const char *message;
    } cases[] = {
        {"stored at once", "dir/empty", {}, 0, 1, {}, ""},
        {"a 503 is tried again", "dir/empty", {failing(503, "busy"), Answer{}}, 0, 2, {100}, ""},
        {"attempts run out", "dir/empty", {failing(503, "busy 1"), failing(503, "busy 2"), failing(503, "busy 3")},
         503, 3, {100, 200, 300}, "Error code 503 : busy 3"},
        {"a refusal is final", "dir/empty", {failing(403, "denied")}, 403, 1, {}, "Error code 403 : denied"},
        {"no status at all is tried again", "dir/empty", {[] { Answer a; a.noStatus = true; return a; }()}, 0, 2,
         {100}, ""},
        {"a NULL key sends nothing", nullptr, {}, 22, 0, {}, "Invalid Argument."},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ServiceDouble::reset();
        vrelResetError();
        for (const Answer &a : c.putAnswers) ServiceDouble::queue(Call::Put, a);
        EXPECT_EQ(ossStoreEmptyFile(fs_, c.key), c.result);
        EXPECT_EQ(error(), c.message);
        EXPECT_EQ(ServiceDouble::sleeps(), c.sleeps);
        const auto puts = ServiceDouble::callsOf(Call::Put);
        ASSERT_EQ(puts.size(), c.puts);
        // Nothing but puts is sent: storing an empty file does not ask first whether the object
        // exists.
        EXPECT_EQ(ServiceDouble::calls().size(), c.puts);
        // The row with the NULL key expects no puts, so this loop does not run for it and the null
        // is not compared with a string.
        for (const auto &put : puts) {
            EXPECT_EQ(put.bucket, "bucket");
            EXPECT_EQ(put.key, c.key);
            EXPECT_EQ(put.body, emptyContainer);
            EXPECT_EQ(put.bodyPieces, 1u);
            EXPECT_EQ(put.headers, (std::map<std::string, std::string>{{"x-oss-meta-author", "oss"}}));
            EXPECT_EQ(decodedPut(put.body), "");
        }
    }
    EXPECT_EQ(ossStoreEmptyFile(nullptr, "k"), 22);
    EXPECT_EQ(error(), "Invalid Argument.");
    // The function works without a file handle, so the count of open files is untouched.
    EXPECT_EQ(fs_->openFiles, 0);
}

// Same rule as for a flush: without attempts nothing is checked or sent, and even the NULL key
// gives 0.
TEST_F(FileTest, StoreEmptyFileWithNoAttemptsSendsNothing) {
    VREL_RETRY_SIZE = 0;
    EXPECT_EQ(ossStoreEmptyFile(fs_, "dir/empty"), 0);
    EXPECT_EQ(ossStoreEmptyFile(fs_, nullptr), 0);
    EXPECT_TRUE(ServiceDouble::calls().empty());
    EXPECT_EQ(error(), "");
}

}  // namespace

namespace {

// Hooks that know every block they handed out and have not taken back, with its size.
struct LiveBlockHooks {
    // Maps each block's address to the size asked for. Static because the hooks are plain
    // functions with no object to hold state.
    static inline std::map<void *, size_t> live;
    static inline size_t largest = 0;  // the largest block handed out since reset()
    // Forgets the records without freeing any block, so it belongs before the hooks are installed,
    // when nothing recorded is still in use.
    static void reset() {
        live.clear();
        largest = 0;
    }
    // Records a new block and passes the pointer on, so alloc and realloc can return its result
    // directly. A null result is a failed request and is not recorded.
    static void *noted(void *p, size_t n) {
        if (p != nullptr) {
            live[p] = n;
            largest = std::max(largest, n);
        }
        return p;
    }
    static void *alloc(size_t n) { return noted(std::malloc(n), n); }
    // The old address is removed first because the block may move; it is then noted under the
    // address and size it has now. For a null p there is nothing to remove.
    static void *realloc(void *p, size_t n) {
        live.erase(p);
        return noted(std::realloc(p, n), n);
    }
    // Erasing an unknown address does nothing, so blocks obtained from malloc before the hooks
    // were installed can be released through here as well.
    static void free(void *p) {
        live.erase(p);
        std::free(p);
    }
    static size_t liveBytes() {
        size_t sum = 0;
        for (const auto &block : live) sum += block.second;
        return sum;
    }
};

// Opens a file for writing and fills it, leaving it open for the caller to close or discard. Empty
// input skips the write because ossWrite refuses a count of 0. Returns null if the open failed.
OssFile *writeFile(OssFileSystem *fs, const char *key, const std::string &bytes) {
    OssFile *file = ossOpenFile(fs, key, kWrite, 0);
    if (file != nullptr && !bytes.empty()) {
        EXPECT_EQ(ossWrite(file, bytes.data(), static_cast<uint32_t>(bytes.size())), static_cast<int32_t>(bytes.size()));
    }
    return file;
}

// The next file opened for writing on the file system fills the storage the last one
// left, so its pages are not fresh; it holds only its own bytes, and a read-mode file
// neither takes nor disturbs it.
TEST_F(FileTest, AClosedWriteFilesBufferServesTheNextWriteFile) {
    const std::string big(3 << 20, 'a');
    OssFile *first = writeFile(fs_, "one", big);
    ASSERT_NE(first, nullptr);
    // Address and capacity are saved now because the file record is gone after the close; they
    // identify the storage when it turns up again.
    const uint8_t *storage = first->writeBuffer->data;
    const uint32_t capacity = first->writeBuffer->capacity;
    ASSERT_EQ(ossCloseFile(first), 0);
    EXPECT_EQ(fs_->keptWriteBuffer->data, storage);

    // Opened while the buffer is waiting on the file system, to show that a reader gets other
    // storage and that closing it leaves the kept one in place.
    OssFile *reader = ossOpenFile(fs_, "one", 0, 0);
    ASSERT_NE(reader, nullptr);
    EXPECT_NE(reader->writeBuffer->data, storage);
    EXPECT_EQ(ossCloseFile(reader), 0);

    LiveBlockHooks::reset();
    // Installed after the large buffer was obtained, so that the records show just what the second
    // file asks for.
    ASSERT_EQ(vrelSetMemoryHandle(LiveBlockHooks::alloc, LiveBlockHooks::realloc, LiveBlockHooks::free), 0);
    OssFile *second = writeFile(fs_, "two", "xyz");
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(second->writeBuffer->data, storage);
    EXPECT_EQ(second->writeBuffer->capacity, capacity);
    // The buffer moves to the file and is no longer kept, so two write files open together cannot
    // end up with the same storage.
    EXPECT_EQ(fs_->keptWriteBuffer, nullptr);
    // A file as large as the first fits without growing.
    const std::string more(big.size() - 3, 'b');
    ASSERT_EQ(ossWrite(second, more.data(), static_cast<uint32_t>(more.size())), static_cast<int32_t>(more.size()));
    EXPECT_EQ(second->writeBuffer->data, storage);
    EXPECT_EQ(ossCloseFile(second), 0);
    // The file holds 3 MiB, so a new buffer or a copy made for the put would exceed this 1 MiB
    // bound.
    EXPECT_LT(LiveBlockHooks::largest, size_t{1} << 20) << "no block of the file's size is obtained again";
    vrelSetMemoryHandle(std::malloc, std::realloc, std::free);

    auto puts = ServiceDouble::callsOf(Call::Put);
    ASSERT_EQ(puts.size(), 2u);
    // No byte of the first file is left over, although its storage was full of them.
    EXPECT_EQ(decodedPut(puts[1].body), "xyz" + more);
}

// A discarded file sends nothing at any retry setting, also a dirty one whose flush
// failed, and no longer counts as open: its file system then closes.
TEST_F(FileTest, DiscardReleasesAFileWithoutARequestWhateverTheRetrySettings) {
    struct Case {
        const char *name;
        int32_t flags;
        bool failedFlush;
    } cases[] = {
        {"write mode with bytes", kWrite, false},
        {"write mode after a failed flush", kWrite, true},
        {"read mode", 0, false},
    };
    // Zero and negative counts both mean no attempts; a discard has to behave the same with them
    // as with 3.
    for (int32_t retries : {3, 1, 0, -1}) {
        for (const Case &c : cases) {
            SCOPED_TRACE(std::string(c.name) + ", retries " + std::to_string(retries));
            ServiceDouble::reset();
            // Each round has a file system of its own because closing it at the end is part of the
            // check.
            OssFileSystem *fs = ossCreateFS("oss.example.test", "id", "secret", "other", nullptr);
            ASSERT_NE(fs, nullptr);
            VREL_RETRY_SIZE = retries;
            OssFile *file = vrelOpenFileEx(fs, "obj", c.flags, 0);
            ASSERT_NE(file, nullptr);
            if (c.flags == kWrite) {
                ASSERT_EQ(vrelWrite(file, "bytes", 5), 5);
            }
            if (c.failedFlush) {
                ServiceDouble::queue(Call::Put, failing(403, "denied"));
                // With no attempts the flush sends nothing and returns 0, so the queued refusal is
                // unused and the reset of the next round drops it. With 1 or 3 the 403 is final at
                // the first put.
                EXPECT_EQ(vrelFlush(file), retries > 0 ? 403 : 0);
            }
            // Counted after the possible flush, which may have sent a put, so the comparison below
            // covers the discard alone.
            const size_t sent = ServiceDouble::calls().size();
            vrelSetError("earlier");
            EXPECT_EQ(vrelDiscardFile(file), 0);
            EXPECT_EQ(ServiceDouble::calls().size(), sent) << "a discard sends nothing";
            EXPECT_EQ(error(), "");
            EXPECT_EQ(fs->openFiles, 0);
            // Succeeds only if the discard took the file off the count of open files.
            EXPECT_EQ(vrelCloseFS(fs), 0);
        }
    }
    EXPECT_EQ(ossDiscardFile(nullptr), 22);
}

// A discarded write file's buffer is kept as on close, and the next write file stores
// only its own bytes, none of the discarded ones.
TEST_F(FileTest, ADiscardedWriteFilesBufferServesTheNextFileEmptied) {
    const std::string big(1 << 20, 'a');
    OssFile *dropped = writeFile(fs_, "dropped", big);
    ASSERT_NE(dropped, nullptr);
    const uint8_t *storage = dropped->writeBuffer->data;
    EXPECT_EQ(ossDiscardFile(dropped), 0);
    // Kept with its storage although the contents were thrown away unsent.
    EXPECT_EQ(fs_->keptWriteBuffer->data, storage);

    OssFile *next = writeFile(fs_, "next", "new");
    ASSERT_NE(next, nullptr);
    EXPECT_EQ(next->writeBuffer->data, storage);
    EXPECT_EQ(ossCloseFile(next), 0);
    const auto puts = ServiceDouble::callsOf(Call::Put);
    // One put for the two files: the discarded megabyte was not sent, either by the discard or
    // along with the next file.
    ASSERT_EQ(puts.size(), 1u);
    EXPECT_EQ(puts[0].key, "next");
    EXPECT_EQ(decodedPut(puts[0].body), "new");
}

// One buffer at most is kept, the larger one, and none beyond kKeptWriteBufferLimit:
// such a buffer goes back to the allocator as its file closes. The storage is reserved
// without being touched, so the large cases cost no memory.
TEST_F(FileTest, TheKeptWriteBufferIsBounded) {
    struct Case {
        const char *name;
        uint32_t firstCapacity;   // of the file closed first
        uint32_t secondCapacity;  // of the file closed next
        // In the last row the first buffer is twice the limit and is given back, so the second, at
        // 8192, is the one that stays.
        uint32_t kept;            // the capacity kept after both
    } cases[] = {
        {"the larger of two stays", 1 << 20, 1 << 16, 1 << 20},
        {"a larger one replaces a smaller", 1 << 16, 1 << 20, 1 << 20},
        {"the bound itself is kept", vrel::kKeptWriteBufferLimit, 1 << 16, vrel::kKeptWriteBufferLimit},
        {"beyond the bound it goes back", vrel::kKeptWriteBufferLimit * 2u, 8192, 8192},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        OssFileSystem *fs = ossCreateFS("oss.example.test", "key-id", "key-secret", "bucket", nullptr);
        ASSERT_NE(fs, nullptr);
        OssFile *first = ossOpenFile(fs, "a", kWrite, 0);
        // Both files are open before either is closed. Opened after the first close, the second
        // would take over the kept buffer and there would be no two to choose between.
        OssFile *second = ossOpenFile(fs, "b", kWrite, 0);
        ASSERT_NE(first, nullptr);
        ASSERT_NE(second, nullptr);
        // Sets the capacity without adding a byte, so the length stays 0 and the closes have
        // nothing to send.
        ASSERT_TRUE(vrel::bufferReserve(first->writeBuffer, c.firstCapacity));
        ASSERT_TRUE(vrel::bufferReserve(second->writeBuffer, c.secondCapacity));
        EXPECT_EQ(ossCloseFile(first), 0);
        EXPECT_EQ(ossCloseFile(second), 0);
        ASSERT_NE(fs->keptWriteBuffer, nullptr);
        EXPECT_EQ(fs->keptWriteBuffer->capacity, c.kept);
        EXPECT_EQ(ossCloseFS(fs), 0);
    }
    // Confirms that reserved but empty buffers are not stored as objects.
    EXPECT_TRUE(ServiceDouble::callsOf(Call::Put).empty());
}

// Everything a file system keeps between files (the write buffer, Zstandard's context)
// comes from the allocator hooks and goes back through them when it closes, not before.
TEST_F(FileTest, KeptMemoryComesFromTheHooksAndIsReleasedByCloseFs) {
    // Has to come before the file system is created, so that its own blocks are recorded too and
    // the closing balance can reach zero.
    LiveBlockHooks::reset();
    ASSERT_EQ(vrelSetMemoryHandle(LiveBlockHooks::alloc, LiveBlockHooks::realloc, LiveBlockHooks::free), 0);
    OssFileSystem *fs = ossCreateFS("oss.example.test", "key-id", "key-secret", "bucket", nullptr);
    ASSERT_NE(fs, nullptr);
    // What the handle takes before any file is opened. Subtracting it later leaves the memory kept
    // between files.
    const size_t handleBytes = LiveBlockHooks::liveBytes();
    std::string text;
    while (text.size() < (1 << 20)) text += "words of a file that compress well, " + std::to_string(text.size());
    ossSetCompressType(fs, VREL_COMPRESS_ZSTD, 1);
    // The second round runs with the buffer and context left by the first, and its put must decode
    // just as well.
    for (int round = 0; round < 2; ++round) {
        OssFile *file = writeFile(fs, "z", text);
        ASSERT_NE(file, nullptr);
        EXPECT_EQ(ossCloseFile(file), 0);
    }
    ASSERT_NE(fs->keptWriteBuffer, nullptr);
    ASSERT_NE(fs->keptZstdContext, nullptr);
    const size_t kept = LiveBlockHooks::liveBytes() - handleBytes;
    // More than the write buffer alone, so the compression context has to be among the recorded
    // blocks. If it came from elsewhere, the hooks would not see its bytes.
    EXPECT_GT(kept, size_t{fs->keptWriteBuffer->capacity}) << "the context's memory is the hooks' too";
    // The two limits together bound what an idle file system may hold on to.
    EXPECT_LE(kept, vrel::kKeptWriteBufferLimit + vrel::kKeptZstdContextLimit);
    EXPECT_EQ(ossCloseFS(fs), 0);
    // Closing gives back both the handle's own blocks and the kept ones; a single block left in
    // the map is a leak.
    EXPECT_TRUE(LiveBlockHooks::live.empty()) << LiveBlockHooks::liveBytes() << " bytes still held";
    vrelSetMemoryHandle(std::malloc, std::realloc, std::free);
    auto puts = ServiceDouble::callsOf(Call::Put);
    ASSERT_EQ(puts.size(), 2u);
    for (const auto &put : puts) {
        // Checks the method byte first, because decoding alone would also succeed for a container
        // that was stored uncompressed.
        EXPECT_EQ(static_cast<uint8_t>(put.body[3]), VREL_COMPRESS_ZSTD);
        EXPECT_EQ(decodedPut(put.body), text);
    }
}

}  // namespace
