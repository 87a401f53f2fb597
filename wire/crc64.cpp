// CRC-64/ECMA-182 (reflected) for the integrity checks of every body moved: a portable
// slicing-by-8 path and a carry-less-multiplication path chosen at run time.
#include "wire/crc64.h"

#include <array>
#include <cstring>

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#include <immintrin.h>
#define VREL_CRC_X86 1
#elif defined(__aarch64__) && defined(__linux__) && (defined(__GNUC__) || defined(__clang__))
#include <arm_neon.h>
#include <asm/hwcap.h>
#include <sys/auxv.h>
#define VREL_CRC_ARM 1
#endif

namespace vrel::wire {
namespace {

// The polynomial in both bit orders: the normal form drives the folding constants, the
// reflected form the tables.
constexpr uint64_t kPolyNormal = 0x42F0E1EBA9EA3693ULL;
constexpr uint64_t kPolyReflected = 0xC96C5795D7870F42ULL;

using Tables = std::array<std::array<uint64_t, 256>, 8>;

constexpr Tables makeTables() {
    Tables t{};
    for (uint64_t i = 0; i < 256; ++i) {
        uint64_t c = i;
        for (int b = 0; b < 8; ++b) c = (c & 1) ? (c >> 1) ^ kPolyReflected : c >> 1;
        t[0][i] = c;
    }
    for (size_t k = 1; k < 8; ++k)
        for (size_t i = 0; i < 256; ++i) t[k][i] = (t[k - 1][i] >> 8) ^ t[0][t[k - 1][i] & 0xFF];
    return t;
}

constexpr Tables kTables = makeTables();

inline uint64_t load64le(const unsigned char *p) {
    uint64_t v;
    std::memcpy(&v, p, 8);
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
    v = __builtin_bswap64(v);
#endif
    return v;
}

// Works on the raw register (no pre/post inversion).
uint64_t crcTable(uint64_t crc, const unsigned char *p, size_t n) noexcept {
    while (n >= 8) {
        uint64_t v = crc ^ load64le(p);
        crc = kTables[7][v & 0xFF] ^ kTables[6][(v >> 8) & 0xFF] ^ kTables[5][(v >> 16) & 0xFF] ^
              kTables[4][(v >> 24) & 0xFF] ^ kTables[3][(v >> 32) & 0xFF] ^
              kTables[2][(v >> 40) & 0xFF] ^ kTables[1][(v >> 48) & 0xFF] ^ kTables[0][v >> 56];
        p += 8;
        n -= 8;
    }
    while (n--) crc = kTables[0][(crc ^ *p++) & 0xFF] ^ (crc >> 8);
    return crc;
}

constexpr uint64_t reflect64(uint64_t v) {
    uint64_t r = 0;
    for (int i = 0; i < 64; ++i, v >>= 1) r = (r << 1) | (v & 1);
    return r;
}

// x^n mod P, bit-reflected so that it multiplies reflected data directly.
constexpr uint64_t xPowModReflected(unsigned n) {
    uint64_t r = 1;
    for (unsigned i = 0; i < n; ++i) r = (r << 1) ^ ((r >> 63) ? kPolyNormal : 0);
    return reflect64(r);
}

// Folding a 128-bit state S forward by F bits: S = H*x^64 + L, so S*x^F is congruent to
// H*(x^(F+64) mod P) + L*(x^F mod P). A carry-less product of two reflected 64-bit values
// comes out multiplied by x once more, hence the exponents one lower.
struct FoldKeys {
    uint64_t lo;  // multiplies the low lane (H, the earlier bytes)
    uint64_t hi;  // multiplies the high lane (L)
};
constexpr FoldKeys foldKeys(unsigned bits) {
    return {xPowModReflected(bits + 63), xPowModReflected(bits - 1)};
}
[[maybe_unused]] constexpr FoldKeys kFold128 = foldKeys(128);
[[maybe_unused]] constexpr FoldKeys kFold1024 = foldKeys(1024);

// Below this the tables are as quick as setting up the vector loop.
[[maybe_unused]] constexpr size_t kVectorMin = 256;

#if VREL_CRC_X86
__attribute__((target("pclmul,sse2"))) inline __m128i fold(__m128i s, __m128i keys) {
    return _mm_xor_si128(_mm_clmulepi64_si128(s, keys, 0x00), _mm_clmulepi64_si128(s, keys, 0x11));
}

__attribute__((target("pclmul,sse2"))) uint64_t crcClmul(uint64_t crc, const unsigned char *p,
                                                          size_t n) noexcept {
    const __m128i k1024 = _mm_set_epi64x(static_cast<long long>(kFold1024.hi),
                                         static_cast<long long>(kFold1024.lo));
    const __m128i k128 = _mm_set_epi64x(static_cast<long long>(kFold128.hi),
                                        static_cast<long long>(kFold128.lo));
    auto load = [](const unsigned char *q) {
        return _mm_loadu_si128(reinterpret_cast<const __m128i *>(q));
    };
    // The register's pending bits are the same as xoring it into the next eight bytes.
    __m128i acc[8];
    for (int i = 0; i < 8; ++i) acc[i] = load(p + 16 * i);
    acc[0] = _mm_xor_si128(acc[0], _mm_cvtsi64_si128(static_cast<long long>(crc)));
    p += 128;
    n -= 128;
    while (n >= 128) {
        for (int i = 0; i < 8; ++i) acc[i] = _mm_xor_si128(fold(acc[i], k1024), load(p + 16 * i));
        p += 128;
        n -= 128;
    }
    __m128i s = acc[0];
    for (int i = 1; i < 8; ++i) s = _mm_xor_si128(fold(s, k128), acc[i]);
    while (n >= 16) {
        s = _mm_xor_si128(fold(s, k128), load(p));
        p += 16;
        n -= 16;
    }
    // What is left is a 16-byte message with a zero register, then the tail.
    unsigned char rest[16];
    _mm_storeu_si128(reinterpret_cast<__m128i *>(rest), s);
    return crcTable(crcTable(0, rest, 16), p, n);
}

bool haveClmul() noexcept { return __builtin_cpu_supports("pclmul") && __builtin_cpu_supports("sse2"); }
#endif

#if VREL_CRC_ARM
#if defined(__clang__)
#define VREL_PMULL_TARGET __attribute__((target("aes")))
#else
#define VREL_PMULL_TARGET __attribute__((target("+crypto")))
#endif

VREL_PMULL_TARGET inline uint64x2_t fold(uint64x2_t s, uint64_t klo, uint64_t khi) {
    poly128_t a = vmull_p64(static_cast<poly64_t>(vgetq_lane_u64(s, 0)), static_cast<poly64_t>(klo));
    poly128_t b = vmull_p64(static_cast<poly64_t>(vgetq_lane_u64(s, 1)), static_cast<poly64_t>(khi));
    return veorq_u64(vreinterpretq_u64_p128(a), vreinterpretq_u64_p128(b));
}

VREL_PMULL_TARGET inline uint64x2_t load16(const unsigned char *p) {
    return vreinterpretq_u64_u8(vld1q_u8(p));
}

VREL_PMULL_TARGET uint64_t crcClmul(uint64_t crc, const unsigned char *p, size_t n) noexcept {
    uint64x2_t acc[8];
    for (int i = 0; i < 8; ++i) acc[i] = load16(p + 16 * i);
    acc[0] = veorq_u64(acc[0], vcombine_u64(vcreate_u64(crc), vcreate_u64(0)));
    p += 128;
    n -= 128;
    while (n >= 128) {
        for (int i = 0; i < 8; ++i)
            acc[i] = veorq_u64(fold(acc[i], kFold1024.lo, kFold1024.hi),
                               load16(p + 16 * i));
        p += 128;
        n -= 128;
    }
    uint64x2_t s = acc[0];
    for (int i = 1; i < 8; ++i) s = veorq_u64(fold(s, kFold128.lo, kFold128.hi), acc[i]);
    while (n >= 16) {
        s = veorq_u64(fold(s, kFold128.lo, kFold128.hi), load16(p));
        p += 16;
        n -= 16;
    }
    unsigned char rest[16];
    vst1q_u8(rest, vreinterpretq_u8_u64(s));
    return crcTable(crcTable(0, rest, 16), p, n);
}

bool haveClmul() noexcept { return (getauxval(AT_HWCAP) & HWCAP_PMULL) != 0; }
#endif

#if VREL_CRC_X86 || VREL_CRC_ARM
bool useClmul() noexcept {
    static const bool have = haveClmul();
    return have;
}
#endif

// Multiplication modulo P in the reflected form (bit 63 is x^0).
uint64_t mulModP(uint64_t a, uint64_t b) noexcept {
    uint64_t product = 0;
    for (uint64_t m = 1ULL << 63; m != 0; m >>= 1) {
        if (a & m) product ^= b;
        b = (b & 1) ? (b >> 1) ^ kPolyReflected : b >> 1;
    }
    return product;
}

// x^(8 * 2^k) mod P, reflected, for shifting a CRC over 2^k zero bytes.
constexpr std::array<uint64_t, 64> makeBytePowers() {
    std::array<uint64_t, 64> t{};
    uint64_t x8 = xPowModReflected(8);
    for (size_t k = 0; k < 64; ++k) {
        t[k] = x8;
        // square, reflected: constexpr copy of mulModP
        uint64_t a = x8, b = x8, product = 0;
        for (uint64_t m = 1ULL << 63; m != 0; m >>= 1) {
            if (a & m) product ^= b;
            b = (b & 1) ? (b >> 1) ^ kPolyReflected : b >> 1;
        }
        x8 = product;
    }
    return t;
}
constexpr std::array<uint64_t, 64> kBytePowers = makeBytePowers();

}  // namespace

// Exposed for the tests and the benchmark: the portable path alone.
uint64_t crc64Portable(uint64_t crc, const void *data, size_t size) noexcept {
    if (size == 0) return crc;
    return ~crcTable(~crc, static_cast<const unsigned char *>(data), size);
}

bool crc64Accelerated() noexcept {
#if VREL_CRC_X86 || VREL_CRC_ARM
    return useClmul();
#else
    return false;
#endif
}

uint64_t crc64(uint64_t crc, const void *data, size_t size) noexcept {
    if (size == 0) return crc;
    const auto *p = static_cast<const unsigned char *>(data);
#if VREL_CRC_X86 || VREL_CRC_ARM
    if (size >= kVectorMin && useClmul()) return ~crcClmul(~crc, p, size);
#endif
    return ~crcTable(~crc, p, size);
}

uint64_t crc64Combine(uint64_t crcA, uint64_t crcB, uint64_t sizeB) noexcept {
    // The inversions cancel: crc(a + b) = crc(b) xor crc(a) * x^(8 * |b|) mod P.
    uint64_t shifted = crcA;
    for (size_t k = 0; sizeB != 0; ++k, sizeB >>= 1)
        if (sizeB & 1) shifted = mulModP(kBytePowers[k], shifted);
    return shifted ^ crcB;
}

}  // namespace vrel::wire
