// CRC-64: known values, continuation, combination, and the fast path against a plain
// bit-at-a-time reference.
#include "wire/crc64.h"

#include <gtest/gtest.h>

#if defined(__aarch64__) && defined(__linux__)
#include <asm/hwcap.h>
#include <sys/auxv.h>
#endif

#include <cstdlib>
#include <random>
#include <string>
#include <vector>

namespace vrel::wire {
namespace {

// One bit at a time, straight from the definition: shares nothing with the library's
// tables or folding constants.
uint64_t referenceCrc(uint64_t crc, const unsigned char *p, size_t n) {
    crc = ~crc;
    for (size_t i = 0; i < n; ++i) {
        crc ^= p[i];
        for (int b = 0; b < 8; ++b) crc = (crc & 1) ? (crc >> 1) ^ 0xC96C5795D7870F42ULL : crc >> 1;
    }
    return ~crc;
}

std::vector<unsigned char> randomBytes(size_t n, uint32_t seed) {
    std::mt19937 rng(seed);
    std::vector<unsigned char> v(n);
    for (auto &c : v) c = static_cast<unsigned char>(rng());
    return v;
}

TEST(Crc64, KnownValues) {
    struct Case {
        std::string data;
        uint64_t crc;
    } cases[] = {
        {"", 0},
        {"123456789", 0x995DC9BBDF1939FAULL},
        {"a", referenceCrc(0, reinterpret_cast<const unsigned char *>("a"), 1)},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(crc64(0, c.data.data(), c.data.size()), c.crc) << c.data;
        EXPECT_EQ(crc64Portable(0, c.data.data(), c.data.size()), c.crc) << c.data;
    }
    EXPECT_EQ(crc64(0x1234, "", 0), 0x1234u) << "no bytes leaves the CRC as it is";
}

// Lengths around the vector path's thresholds and blocks, at every alignment.
TEST(Crc64, FastPathMatchesReference) {
    auto buf = randomBytes(70000, 1);
    std::mt19937 rng(2);
    std::vector<size_t> lengths = {0, 1, 15, 16, 17, 127, 128, 129, 255, 256, 257, 271, 383, 384, 385,
                                   1023, 1024, 1025, 4096, 65536};
    for (int i = 0; i < 200; ++i) lengths.push_back(rng() % 5000);
    for (size_t len : lengths)
        for (size_t align = 0; align < 16; ++align) {
            const unsigned char *p = buf.data() + align;
            uint64_t want = referenceCrc(0, p, len);
            ASSERT_EQ(crc64(0, p, len), want) << "len " << len << " align " << align;
            ASSERT_EQ(crc64Portable(0, p, len), want) << "len " << len << " align " << align;
            // A non-zero starting CRC enters the vector path through its first block.
            ASSERT_EQ(crc64(want, p, len), referenceCrc(want, p, len)) << "len " << len;
        }
}

// On 64-bit ARM the suite runs twice: as the CPU is, and with the PMULL bit hidden from
// the program (tests/wire/hide_pmull.c), so both paths go through the tests above. Where
// the build knows the CPU (the emulator offers PMULL), VREL_EXPECT_PMULL says what the
// program must see.
TEST(Crc64, UsesCarrylessMultiplyWhereTheCpuHasIt) {
#if defined(__x86_64__)
    EXPECT_EQ(crc64Accelerated(), __builtin_cpu_supports("pclmul") != 0);
#elif defined(__aarch64__) && defined(__linux__)
    const bool pmull = (getauxval(AT_HWCAP) & HWCAP_PMULL) != 0;
    EXPECT_EQ(crc64Accelerated(), pmull);
    if (const char *expected = std::getenv("VREL_EXPECT_PMULL")) {
        EXPECT_EQ(pmull, std::string(expected) == "1") << "VREL_EXPECT_PMULL=" << expected;
    }
#else
    GTEST_SKIP() << "no carry-less path on this architecture";
#endif
}

TEST(Crc64, ContinuesAndCombinesAcrossSplitPoints) {
    auto buf = randomBytes(20000, 3);
    uint64_t whole = crc64(0, buf.data(), buf.size());
    ASSERT_EQ(whole, referenceCrc(0, buf.data(), buf.size()));
    for (size_t split : {size_t{0}, size_t{1}, size_t{7}, size_t{128}, size_t{255}, size_t{256},
                         size_t{4097}, size_t{19999}, size_t{20000}}) {
        uint64_t a = crc64(0, buf.data(), split);
        uint64_t b = crc64(0, buf.data() + split, buf.size() - split);
        EXPECT_EQ(crc64(a, buf.data() + split, buf.size() - split), whole) << "split " << split;
        EXPECT_EQ(crc64Combine(a, b, buf.size() - split), whole) << "split " << split;
    }
    // Many small pieces, as bodies arrive from the network.
    uint64_t crc = 0;
    std::mt19937 rng(4);
    for (size_t at = 0; at < buf.size();) {
        size_t n = std::min<size_t>(rng() % 700, buf.size() - at);
        crc = crc64(crc, buf.data() + at, n);
        at += n;
    }
    EXPECT_EQ(crc, whole);
}

// A long run of zeros checks the square-and-multiply over many bits of the length.
TEST(Crc64, CombinesOverLongLengths) {
    std::vector<unsigned char> zeros(3 << 20, 0);
    uint64_t a = crc64(0, "123456789", 9);
    uint64_t b = crc64(0, zeros.data(), zeros.size());
    uint64_t joined = crc64(a, zeros.data(), zeros.size());
    EXPECT_EQ(crc64Combine(a, b, zeros.size()), joined);
    EXPECT_NE(joined, b);
}

}  // namespace
}  // namespace vrel::wire
