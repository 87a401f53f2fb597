// Which blocks are offered huge pages: every large buffer the library keeps (a write
// buffer as it grows, containers and compressor output, decoded output), advised over
// the whole pages it spans, and no small one. madvise is wrapped at link time.
#include <sys/mman.h>

#include <cstdint>
#include <string>
#include <vector>

#include "runtime/buffer_internal.h"
#include "runtime_fixture.h"

namespace {

struct Advice {
    uintptr_t begin;
    uintptr_t end;
    int advice;
};
std::vector<Advice> g_advice;

}  // namespace

extern "C" int __real_madvise(void *addr, size_t length, int advice);
extern "C" int __wrap_madvise(void *addr, size_t length, int advice) {
    const auto begin = reinterpret_cast<uintptr_t>(addr);
    g_advice.push_back({begin, begin + length, advice});
    return __real_madvise(addr, length, advice);
}

namespace vrel::test {
namespace {

constexpr uint32_t kMiB = 1u << 20;
constexpr uintptr_t kPage = 4096;

class HugePageTest : public RuntimeTest {
protected:
    void SetUp() override {
        RuntimeTest::SetUp();
        useCountingHooks();
        g_advice.clear();
    }
};

// The number of huge-page advices that cover exactly the pages of the block.
int advicesOver(const void *data, size_t size) {
    const auto at = reinterpret_cast<uintptr_t>(data);
    const uintptr_t begin = at & ~(kPage - 1);
    const uintptr_t end = (at + size + kPage - 1) & ~(kPage - 1);
    int n = 0;
    for (const Advice &a : g_advice) n += a.advice == MADV_HUGEPAGE && a.begin == begin && a.end == end;
    return n;
}

// Text that compresses, so both compressors keep their own output.
std::string compressible(size_t size) {
    std::string text;
    text.reserve(size);
    for (uint32_t i = 0; text.size() < size; ++i) text += "line " + std::to_string(i % 977) + " of the file\n";
    text.resize(size);
    return text;
}

// A write buffer filled in 1 MiB pieces is advised at each growth from 4 MiB on, over
// the block it has after that growth, and keeps every byte.
TEST_F(HugePageTest, AGrowingBufferIsAdvisedFrom4MiBOn) {
    VrelBuffer *buffer = vrelBufferNew();
    ASSERT_NE(buffer, nullptr);
    const std::string piece = compressible(kMiB);
    std::string expected;
    for (int i = 0; i < 9; ++i) {
        const uint32_t before = buffer->capacity;
        const size_t advisedBefore = g_advice.size();
        ASSERT_EQ(vrelBufferAppend(buffer, piece.data(), kMiB), buffer);
        expected += piece;
        if (buffer->capacity == before) {
            EXPECT_EQ(g_advice.size(), advisedBefore) << "no growth, no advice, at piece " << i;
        } else if (buffer->capacity < kHugePageAdviceFrom) {
            EXPECT_EQ(g_advice.size(), advisedBefore) << "small block advised at capacity " << buffer->capacity;
        } else {
            EXPECT_EQ(advicesOver(buffer->data, buffer->capacity), 1) << "capacity " << buffer->capacity;
        }
    }
    EXPECT_EQ(buffer->capacity, 16 * kMiB);
    EXPECT_EQ(bytesOf(buffer), expected);
    vrelBufferFree(buffer);
    expectNoLeak();
}

// Every encoder's container and the decoded file of a large source are advised; those
// of a small one are not.
TEST_F(HugePageTest, LargeContainersAndDecodedFilesAreAdvised) {
    const int32_t types[] = {VREL_COMPRESS_NONE, VREL_COMPRESS_LZ4, VREL_COMPRESS_ZSTD};
    for (const uint32_t size : {64u * 1024, 6 * kMiB}) {
        std::string text = compressible(size);
        const VrelBuffer source = wrap(text);
        const bool large = size >= kHugePageAdviceFrom;
        for (const int32_t type : types) {
            g_advice.clear();
            VrelBuffer *container = vrelBufferCompress(&source, type, 1);
            ASSERT_NE(container, nullptr) << type;
            EXPECT_EQ(advicesOver(container->data, container->capacity), large ? 1 : 0) << type << " " << size;
            EXPECT_EQ(g_advice.size(), large ? 1u : 0u) << type << " " << size;

            g_advice.clear();
            VrelBuffer *decoded = vrelBufferDecompress(container, nullptr);
            ASSERT_NE(decoded, nullptr) << type;
            EXPECT_EQ(bytesOf(decoded), text) << type;
            EXPECT_EQ(advicesOver(decoded->data, decoded->capacity), large ? 1 : 0) << type << " " << size;
            vrelBufferFree(decoded);
            vrelBufferFree(container);
        }
    }
    expectNoLeak();
}

}  // namespace
}  // namespace vrel::test
