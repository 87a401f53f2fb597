// The growable buffer: growth by doubling, its ceiling, records that own nothing, and
// what happens when the hooks give no memory.
#include <string>

#include "runtime/buffer_internal.h"
#include "runtime_fixture.h"

namespace vrel::test {
namespace {

using BufferTest = RuntimeTest;

TEST_F(BufferTest, NewBufferIsEmptyWith8192Bytes) {
    useCountingHooks();
    VrelBuffer *buffer = vrelBufferNew();
    ASSERT_NE(buffer, nullptr);
    EXPECT_EQ(buffer->len, 0u);
    EXPECT_EQ(buffer->capacity, 8192u);
    ASSERT_NE(buffer->data, nullptr);
    buffer->data[8191] = 1;  // the whole capacity is there (ASan checks)
    EXPECT_EQ(g_hooks.allocs, 2);
    vrelBufferFree(buffer);
    expectNoLeak();
}

TEST_F(BufferTest, AppendsThatAddNothingChangeNothing) {
    VrelBuffer *buffer = vrelBufferNew();
    ASSERT_NE(buffer, nullptr);
    const char bytes[] = "abc";
    EXPECT_EQ(vrelBufferAppend(buffer, bytes, 0), buffer);
    EXPECT_EQ(vrelBufferAppend(buffer, nullptr, 3), buffer);
    EXPECT_EQ(buffer->len, 0u);
    EXPECT_EQ(buffer->capacity, 8192u);
    EXPECT_EQ(vrelBufferAppend(nullptr, bytes, 3), nullptr);
    vrelBufferFree(buffer);
}

TEST_F(BufferTest, AppendsKeepOrderAndDoubleTheCapacity) {
    VrelBuffer *buffer = vrelBufferNew();
    ASSERT_NE(buffer, nullptr);
    const std::string first(5000, 'a');
    const std::string second(5000, 'b');
    EXPECT_EQ(vrelBufferAppend(buffer, first.data(), 5000), buffer);
    EXPECT_EQ(buffer->capacity, 8192u);
    EXPECT_EQ(vrelBufferAppend(buffer, second.data(), 5000), buffer);
    EXPECT_EQ(buffer->len, 10000u);
    EXPECT_EQ(buffer->capacity, 16384u);
    EXPECT_EQ(bytesOf(buffer), first + second);
    vrelBufferFree(buffer);
}

// Growth is by doubling only, from the current capacity, and never shrinks.
TEST_F(BufferTest, ResizeDoublesUntilTheNeedFits) {
    struct Case {
        uint32_t need;
        uint32_t capacity;
    } const cases[] = {
        {0, 8192}, {100, 8192}, {8192, 8192}, {8193, 16384}, {20480, 32768}, {32768, 32768}, {100000, 131072},
    };
    for (const Case &c : cases) {
        VrelBuffer *buffer = vrelBufferNew();
        ASSERT_NE(buffer, nullptr);
        vrelBufferAppend(buffer, "keep", 4);
        vrelBufferResize(buffer, c.need);
        EXPECT_EQ(buffer->capacity, c.capacity) << c.need;
        EXPECT_EQ(bytesOf(buffer), "keep") << c.need;
        buffer->data[buffer->capacity - 1] = 0;
        vrelBufferFree(buffer);
    }
    vrelBufferResize(nullptr, 100);  // no effect, no crash
}

// Sizes near the 32-bit limit, without allocating them: the realloc hook only records
// what it is asked for.
uint8_t g_marker;
size_t g_askedSize;
void *recordingRealloc(void *, size_t size) {
    g_askedSize = size;
    return &g_marker;
}

TEST_F(BufferTest, CapacityStopsAt2To31AndLargerNeedsAreRefused) {
    struct Case {
        uint32_t capacity;
        uint32_t need;
        uint32_t grown;  // capacity afterwards; equal to capacity when refused
    } const cases[] = {
        {8192, 0x7FFFFFFFu, 0x80000000u},
        {8192, 0x80000000u, 0x80000000u},
        {0x40000000u, 0x40000001u, 0x80000000u},
        // doubling 1.5 GiB would pass 2^31: it stops there
        {0x60000000u, 0x60000001u, 0x80000000u},
        {8192, 0x80000001u, 8192},
        {8192, 0xFFFFFFFFu, 8192},
        {0x80000000u, 0xFFFFFFFFu, 0x80000000u},
    };
    VREL_REALLOC = recordingRealloc;
    uint8_t storage[1];
    for (const Case &c : cases) {
        g_askedSize = 0;
        VrelBuffer buffer{1, c.capacity, storage};
        const bool grows = c.grown != c.capacity;
        EXPECT_EQ(vrel::bufferReserve(&buffer, c.need), grows || c.need <= c.capacity) << c.need;
        EXPECT_EQ(buffer.capacity, c.grown) << c.need;
        EXPECT_EQ(buffer.len, 1u);
        EXPECT_EQ(g_askedSize, grows ? size_t{c.grown} : size_t{0}) << c.need;
        EXPECT_EQ(buffer.data, grows ? &g_marker : storage) << c.need;
    }
}

TEST_F(BufferTest, AppendPast2To31AppendsNothing) {
    VREL_REALLOC = recordingRealloc;
    uint8_t storage[1];
    VrelBuffer buffer{0x7FFFFFFEu, 0x80000000u, storage};
    EXPECT_EQ(vrelBufferAppend(&buffer, "abc", 3), &buffer);
    EXPECT_EQ(buffer.len, 0x7FFFFFFEu);
    EXPECT_EQ(buffer.data, storage);
    EXPECT_EQ(g_askedSize, 0u);
}

// A record of capacity 0 owns nothing: it gets fresh storage of 8192 (or the doubling
// of 8192 that fits), with the bytes in use carried over and the wrapped memory untouched.
TEST_F(BufferTest, ZeroCapacityRecordGrowsFrom8192) {
    useCountingHooks();
    char borrowed[] = "wrapped";
    struct Case {
        uint32_t len;
        uint8_t *data;
        uint32_t need;
        uint32_t capacity;
    } const cases[] = {
        {0, nullptr, 1, 8192},
        {0, nullptr, 0, 0},  // nothing needed, nothing made
        {7, reinterpret_cast<uint8_t *>(borrowed), 10, 8192},
        {7, reinterpret_cast<uint8_t *>(borrowed), 9000, 16384},
    };
    for (const Case &c : cases) {
        auto *record = static_cast<VrelBuffer *>(VREL_ALLOC(sizeof(VrelBuffer)));
        *record = VrelBuffer{c.len, 0, c.data};
        vrelBufferResize(record, c.need);
        EXPECT_EQ(record->capacity, c.capacity);
        if (c.capacity != 0) {
            EXPECT_NE(record->data, c.data);
            EXPECT_EQ(bytesOf(record), std::string(borrowed, c.len));
        }
        vrelBufferAppend(record, "!", 1);
        EXPECT_EQ(bytesOf(record), std::string(borrowed, c.len) + "!");
        vrelBufferFree(record);
    }
    EXPECT_STREQ(borrowed, "wrapped");
    expectNoLeak();
}

TEST_F(BufferTest, FreeReleasesOnlyWhatTheRecordOwns) {
    useCountingHooks();
    vrelBufferFree(nullptr);
    EXPECT_EQ(g_hooks.frees, 0);

    uint8_t borrowed[4];
    auto *wrapper = static_cast<VrelBuffer *>(VREL_ALLOC(sizeof(VrelBuffer)));
    *wrapper = VrelBuffer{4, 0, borrowed};
    vrelBufferFree(wrapper);
    EXPECT_EQ(g_hooks.frees, 1);  // the record only

    vrelBufferFree(vrelBufferNew());
    EXPECT_EQ(g_hooks.frees, 3);
    expectNoLeak();
}

TEST_F(BufferTest, NewGivesNullWhenEitherAllocationFails) {
    for (int failAt : {1, 2}) {
        useCountingHooks(failAt);
        EXPECT_EQ(vrelBufferNew(), nullptr) << failAt;
        expectNoLeak();
    }
}

TEST_F(BufferTest, FailedGrowthKeepsStorageAndAppendsNothing) {
    useCountingHooks(3);  // record, storage, then the growth fails
    VrelBuffer *buffer = vrelBufferNew();
    ASSERT_NE(buffer, nullptr);
    vrelBufferAppend(buffer, "head", 4);
    uint8_t *before = buffer->data;

    EXPECT_FALSE(vrel::bufferReserve(buffer, 9000));
    EXPECT_EQ(buffer->capacity, 8192u);
    EXPECT_EQ(buffer->data, before);

    g_hooks.seen = 2;  // make the next growth fail as well
    const std::string big(9000, 'x');
    EXPECT_EQ(vrelBufferAppend(buffer, big.data(), 9000), buffer);
    EXPECT_EQ(bytesOf(buffer), "head");
    EXPECT_EQ(buffer->capacity, 8192u);

    EXPECT_TRUE(vrel::bufferReserve(buffer, 9000));  // hooks work again
    EXPECT_EQ(buffer->capacity, 16384u);
    EXPECT_EQ(bytesOf(buffer), "head");
    vrelBufferFree(buffer);
    expectNoLeak();
}

}  // namespace
}  // namespace vrel::test
