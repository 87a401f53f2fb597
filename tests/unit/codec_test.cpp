// The stored-object container: exact bytes of each method, the fallback to the stored
// method, decoding into given and new buffers, and refusal of short, forged and damaged
// containers.
#include <lz4.h>
#include <zstd.h>

#include <climits>
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <map>
#include <random>
#include <string>

#include "codec/encoder.h"
#include "runtime/limits.h"
#include "runtime/messages.h"
#include "runtime_fixture.h"
#include "sample_bytes.h"

namespace vrel::test {
namespace {

// Owns a buffer returned by the library.
struct Owned {
    VrelBuffer *buffer;
    explicit Owned(VrelBuffer *b) : buffer(b) {}
    Owned(const Owned &) = delete;
    Owned &operator=(const Owned &) = delete;
    ~Owned() { vrelBufferFree(buffer); }
    VrelBuffer *operator->() const { return buffer; }
    VrelBuffer *get() const { return buffer; }
};

uint32_t word32(const VrelBuffer *b, size_t at) {
    return uint32_t{b->data[at]} | uint32_t{b->data[at + 1]} << 8 | uint32_t{b->data[at + 2]} << 16 |
           uint32_t{b->data[at + 3]} << 24;
}

std::string payloadOf(const VrelBuffer *b) { return bytesOf(b).substr(8); }

// A container assembled by hand, for forged and damaged cases.
std::string container(uint8_t method, uint32_t uncompressed, const std::string &payload) {
    std::string out = {'\xD0', '\xCF', '\x01', static_cast<char>(method), static_cast<char>(uncompressed),
                       static_cast<char>(uncompressed >> 8), static_cast<char>(uncompressed >> 16),
                       static_cast<char>(uncompressed >> 24)};
    return out + payload;
}

std::string lz4Raw(const std::string &in) {
    std::string out(LZ4_compressBound(static_cast<int>(in.size())), '\0');
    int n = LZ4_compress_default(in.data(), out.data(), static_cast<int>(in.size()), static_cast<int>(out.size()));
    out.resize(n);
    return out;
}

std::string zstdRaw(const std::string &in, int level) {
    std::string out(ZSTD_compressBound(in.size()), '\0');
    size_t n = ZSTD_compress(out.data(), out.size(), in.data(), in.size(), level);
    out.resize(n);
    return out;
}

using CodecTest = RuntimeTest;

TEST_F(CodecTest, StoredContainerIsByteExact) {
    std::string abc = "abc";
    VrelBuffer source = wrap(abc);
    Owned out(vrelNoneBufferCompress(&source));
    ASSERT_NE(out.get(), nullptr);
    EXPECT_EQ(bytesOf(out.get()), std::string("\xD0\xCF\x01\x00\x03\x00\x00\x00" "abc", 11));
}

// Each compressor's payload is exactly what the codec itself produces, behind the
// header word of its method and the little-endian length.
TEST_F(CodecTest, CompressedContainersCarryTheCodecsOwnOutput) {
    std::string text = textLike(100000);
    VrelBuffer source = wrap(text);
    Owned lz4(vrelLz4BufferCompress(&source));
    ASSERT_NE(lz4.get(), nullptr);
    EXPECT_EQ(word32(lz4.get(), 0), 0x0101CFD0u);
    EXPECT_EQ(word32(lz4.get(), 4), 100000u);
    EXPECT_EQ(payloadOf(lz4.get()), lz4Raw(text));

    Owned zstd(vrelZstdBufferCompress(&source, 3));
    ASSERT_NE(zstd.get(), nullptr);
    EXPECT_EQ(word32(zstd.get(), 0), 0x0201CFD0u);
    EXPECT_EQ(word32(zstd.get(), 4), 100000u);
    EXPECT_EQ(payloadOf(zstd.get()), zstdRaw(text, 3));
}

TEST_F(CodecTest, CompressTypeSelectsTheMethod) {
    std::string text = textLike(20000);
    VrelBuffer source = wrap(text);
    const struct {
        int32_t type;
        uint8_t method;
    } cases[] = {{0, 0}, {1, 1}, {2, 2}, {3, 0}, {-1, 0}, {INT32_MAX, 0}};
    for (const auto &c : cases) {
        Owned out(vrelBufferCompress(&source, c.type, 1));
        ASSERT_NE(out.get(), nullptr) << c.type;
        EXPECT_EQ(out->data[3], c.method) << c.type;
    }
}

// Every method over inputs that do and do not pay: the method that comes out, the
// fallback's exact size, an unchanged source, one allocation for the output and none
// grown, and a round trip back to the same bytes.
TEST_F(CodecTest, EncodeDecodeRoundTrips) {
    struct Input {
        const char *name;
        std::string bytes;
        bool compressible;
    };
    const Input inputs[] = {
        {"empty", "", false},
        {"abc", "abc", false},
        {"text", textLike(100000), true},
        {"random", randomBytes(100000), false},
    };
    const struct {
        int32_t type;
        uint8_t method;
    } methods[] = {{VREL_COMPRESS_NONE, 0}, {VREL_COMPRESS_LZ4, 1}, {VREL_COMPRESS_ZSTD, 2}};
    for (const Input &input : inputs) {
        for (const auto &m : methods) {
            SCOPED_TRACE(std::string(input.name) + " type " + std::to_string(m.type));
            std::string bytes = input.bytes;
            VrelBuffer source = wrap(bytes);
            useCountingHooks();
            VrelBuffer *encoded = vrelBufferCompress(&source, m.type, 3);
            ASSERT_NE(encoded, nullptr);
            EXPECT_EQ(g_hooks.reallocs, 0);
            EXPECT_EQ(bytes, input.bytes);
            EXPECT_EQ(source.len, input.bytes.size());
            const uint8_t expected = input.compressible ? m.method : 0;
            EXPECT_EQ(encoded->data[3], expected);
            EXPECT_EQ(word32(encoded, 4), input.bytes.size());
            if (expected == 0) {
                EXPECT_EQ(encoded->len, input.bytes.size() + 8);
                EXPECT_TRUE(payloadOf(encoded) == input.bytes);
            } else {
                EXPECT_LT(encoded->len, input.bytes.size() / 2);
            }
            EXPECT_LE(encoded->len, encoded->capacity);

            VrelBuffer *decoded = vrelBufferDecompress(encoded, nullptr);
            ASSERT_NE(decoded, nullptr) << vrelGetLastError();
            EXPECT_EQ(decoded->len, input.bytes.size());
            EXPECT_GE(decoded->capacity, input.bytes.size());
            EXPECT_TRUE(bytesOf(decoded) == input.bytes);
            vrelBufferFree(decoded);
            vrelBufferFree(encoded);
            expectNoLeak();
        }
    }
}

TEST_F(CodecTest, ZstdLevelIsClampedToItsRange) {
    std::string text = textLike(30000);
    VrelBuffer source = wrap(text);
    const struct {
        int32_t asked;
        int used;
    } cases[] = {{INT32_MAX, ZSTD_maxCLevel()}, {ZSTD_maxCLevel() + 1, ZSTD_maxCLevel()},
                 {INT32_MIN, ZSTD_minCLevel()}, {ZSTD_minCLevel() - 1, ZSTD_minCLevel()}, {5, 5}};
    for (const auto &c : cases) {
        Owned out(vrelZstdBufferCompress(&source, c.asked));
        ASSERT_NE(out.get(), nullptr) << c.asked;
        // The fastest levels do not shrink this text and fall back to the stored method.
        const std::string raw = zstdRaw(text, c.used);
        const bool pays = raw.size() <= text.size();
        EXPECT_EQ(out->data[3], pays ? 2 : 0) << c.asked;
        EXPECT_EQ(payloadOf(out.get()), pays ? raw : text) << c.asked;
    }
}

TEST_F(CodecTest, NullSourcesGiveNullWithoutAMessage) {
    vrelSetError("%s", "untouched");
    EXPECT_EQ(vrelBufferCompress(nullptr, 2, 3), nullptr);
    EXPECT_EQ(vrelNoneBufferCompress(nullptr), nullptr);
    EXPECT_EQ(vrelLz4BufferCompress(nullptr), nullptr);
    EXPECT_EQ(vrelZstdBufferCompress(nullptr, 3), nullptr);
    VrelBuffer into{0, 0, nullptr};
    for (auto decode : {vrelBufferDecompress, vrelNoneBufferDecompress, vrelLz4BufferDecompress,
                        vrelZstdBufferDecompress}) {
        EXPECT_EQ(decode(nullptr, nullptr), nullptr);
        EXPECT_EQ(decode(nullptr, &into), nullptr);
    }
    EXPECT_STREQ(vrelGetLastError(), "untouched");
}

// Decoding into memory the caller owns: stored is cut to the capacity, the compressed
// methods need room for the whole file; the previous len is replaced.
TEST_F(CodecTest, DecodeIntoAGivenDestination) {
    const std::string text = textLike(20000);
    std::string copy = text;
    VrelBuffer source = wrap(copy);
    const struct {
        int32_t type;
        uint32_t capacity;
        bool ok;
        uint32_t len;
    } cases[] = {
        {0, 10000, true, 10000}, {0, 20000, true, 20000}, {0, 30000, true, 20000}, {0, 0, true, 0},
        {1, 10000, false, 0},    {1, 20000, true, 20000}, {1, 30000, true, 20000}, {1, 0, false, 0},
        {2, 19999, false, 0},    {2, 20000, true, 20000}, {2, 30000, true, 20000},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE("type " + std::to_string(c.type) + " capacity " + std::to_string(c.capacity));
        Owned encoded(vrelBufferCompress(&source, c.type, 3));
        ASSERT_NE(encoded.get(), nullptr);
        ASSERT_EQ(encoded->data[3], c.type);
        std::string memory(c.capacity, '\0');
        VrelBuffer into{123, c.capacity, c.capacity != 0 ? reinterpret_cast<uint8_t *>(memory.data()) : nullptr};
        vrelResetError();
        VrelBuffer *result = vrelBufferDecompress(encoded.get(), &into);
        if (c.ok) {
            EXPECT_EQ(result, &into);
            EXPECT_EQ(into.len, c.len);
            EXPECT_EQ(memory.substr(0, c.len), text.substr(0, c.len));
            EXPECT_STREQ(vrelGetLastError(), "");
        } else {
            EXPECT_EQ(result, nullptr);
            EXPECT_EQ(vrelGetLastError(), "Input buffer is too short (" + std::to_string(c.capacity) +
                                              "). Origin size is 20000");
        }
    }
}

TEST_F(CodecTest, HeaderRefusals) {
    const std::string good = container(0, 3, "abc");
    const struct {
        const char *name;
        std::string bytes;
        bool invalidMessage;  // else NULL with the message left as it was
    } cases[] = {
        {"empty", "", true},
        {"seven bytes", good.substr(0, 7), true},
        {"magic", "\xD1\xCF" + good.substr(2), true},
        {"magic swapped", "\xCF\xD0" + good.substr(2), true},
        {"version 0", good.substr(0, 2) + '\x00' + good.substr(3), true},
        {"version 2", good.substr(0, 2) + '\x02' + good.substr(3), true},
        {"method 3", container(3, 3, "abc"), false},
        {"method 255", container(255, 3, "abc"), false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::string bytes = c.bytes;
        VrelBuffer source = wrap(bytes);
        vrelSetError("%s", "before");
        EXPECT_EQ(vrelBufferDecompress(&source, nullptr), nullptr);
        EXPECT_STREQ(vrelGetLastError(), c.invalidMessage ? msg::kInvalidStorageFile : "before");
    }
    VrelBuffer noStorage{16, 16, nullptr};
    EXPECT_EQ(vrelBufferDecompress(&noStorage, nullptr), nullptr);
    EXPECT_STREQ(vrelGetLastError(), msg::kInvalidStorageFile);
}

// Each method's decoder takes only its own containers, whatever the magic says.
TEST_F(CodecTest, MethodDecodersTakeOnlyTheirOwnMethod) {
    std::string text = textLike(5000);
    VrelBuffer source = wrap(text);
    using Decoder = VrelBuffer *(*)(const VrelBuffer *, VrelBuffer *);
    const Decoder decoders[] = {vrelNoneBufferDecompress, vrelLz4BufferDecompress, vrelZstdBufferDecompress};
    for (int32_t type = 0; type < 3; ++type) {
        Owned encoded(vrelBufferCompress(&source, type, 3));
        ASSERT_NE(encoded.get(), nullptr);
        encoded->data[0] = 0;  // the per-method decoders do not look at the magic
        for (int32_t decoder = 0; decoder < 3; ++decoder) {
            vrelSetError("%s", "before");
            VrelBuffer *out = decoders[decoder](encoded.get(), nullptr);
            if (decoder == type) {
                ASSERT_NE(out, nullptr);
                EXPECT_EQ(bytesOf(out), text);
                vrelBufferFree(out);
            } else {
                EXPECT_EQ(out, nullptr);
                EXPECT_STREQ(vrelGetLastError(), "before");
            }
        }
    }
}

// Containers whose payload does not hold what the header claims: refused, never
// over-read (ASan), never returned as success with garbage, and nothing leaked.
TEST_F(CodecTest, ShortForgedAndCorruptPayloadsAreRefused) {
    const std::string text = textLike(50000);
    const std::string lz4 = lz4Raw(text);
    const std::string zstd = zstdRaw(text, 3);
    std::string lz4Flipped = lz4;
    lz4Flipped[lz4Flipped.size() / 2] ^= 0x5A;
    lz4Flipped[0] = '\xFF';
    // A frame without checksum may decode damaged data to the right length; damage the
    // frame's own header, which the decoder always notices.
    std::string zstdFlipped = zstd;
    zstdFlipped[0] ^= 0x5A;
    const std::string corrupt = "Corrupt storage file by vrel: payload does not decode to ";
    const struct {
        const char *name;
        std::string bytes;
        uint32_t capacity;  // 0: no destination
        std::string message;
    } cases[] = {
        {"stored short", container(0, 10, "12345"), 0, msg::kInvalidStorageFile},
        {"stored short, destination smaller than file", container(0, 10, "12345"), 8, msg::kInvalidStorageFile},
        {"stored claims 4 GiB", container(0, 0xFFFFFFFFu, "12345"), 0, msg::kInvalidStorageFile},
        {"lz4 truncated", container(1, 50000, lz4.substr(0, lz4.size() - 10)), 0, corrupt + "50000 bytes"},
        {"lz4 truncated into destination", container(1, 50000, lz4.substr(0, lz4.size() / 2)), 50000,
         corrupt + "50000 bytes"},
        {"lz4 length forged up", container(1, 50001, lz4), 0, corrupt + "50001 bytes"},
        {"lz4 length forged down", container(1, 49999, lz4), 0, corrupt + "49999 bytes"},
        {"lz4 claims 4 GiB", container(1, 0xFFFFFFFFu, lz4), 0, corrupt + "4294967295 bytes"},
        {"lz4 damaged", container(1, 50000, lz4Flipped), 0, corrupt + "50000 bytes"},
        {"lz4 empty payload", container(1, 0, ""), 0, corrupt + "0 bytes"},
        {"zstd truncated", container(2, 50000, zstd.substr(0, zstd.size() - 10)), 0, corrupt + "50000 bytes"},
        {"zstd length forged up", container(2, 50001, zstd), 0, corrupt + "50001 bytes"},
        {"zstd length forged down", container(2, 49999, zstd), 60000, corrupt + "49999 bytes"},
        {"zstd claims 4 GiB", container(2, 0xFFFFFFFFu, zstd), 0, corrupt + "4294967295 bytes"},
        {"zstd damaged", container(2, 50000, zstdFlipped), 0, corrupt + "50000 bytes"},
        {"zstd not a frame", container(2, 3, "abc"), 0, corrupt + "3 bytes"},
        {"zstd trailing frame", container(2, 50000, zstd + zstd), 0, corrupt + "50000 bytes"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Exactly as long as the container, so any over-read hits ASan's redzone.
        auto *bytes = static_cast<uint8_t *>(std::malloc(c.bytes.size()));
        std::memcpy(bytes, c.bytes.data(), c.bytes.size());
        VrelBuffer source{static_cast<uint32_t>(c.bytes.size()), static_cast<uint32_t>(c.bytes.size()), bytes};
        std::string memory(c.capacity, '\0');
        VrelBuffer into{7, c.capacity, reinterpret_cast<uint8_t *>(memory.data())};
        useCountingHooks();
        EXPECT_EQ(vrelBufferDecompress(&source, c.capacity != 0 ? &into : nullptr), nullptr);
        EXPECT_EQ(vrelGetLastError(), c.message);
        EXPECT_EQ(into.len, 7u);
        expectNoLeak();
        std::free(bytes);
    }
}

// Frames from other writers may omit their length: they still decode, and a header
// claiming more than such a frame could ever expand to is refused without allocating.
TEST_F(CodecTest, ZstdFramesWithoutALengthAreTakenWhenPlausible) {
    const std::string text = textLike(50000);
    ZSTD_CCtx *cctx = ZSTD_createCCtx();
    ZSTD_CCtx_setParameter(cctx, ZSTD_c_contentSizeFlag, 0);
    std::string frame(ZSTD_compressBound(text.size()), '\0');
    const size_t n = ZSTD_compress2(cctx, frame.data(), frame.size(), text.data(), text.size());
    ZSTD_freeCCtx(cctx);
    ASSERT_FALSE(ZSTD_isError(n));
    frame.resize(n);
    ASSERT_EQ(ZSTD_getFrameContentSize(frame.data(), frame.size()), ZSTD_CONTENTSIZE_UNKNOWN);

    std::string good = container(2, 50000, frame);
    VrelBuffer source = wrap(good);
    Owned decoded(vrelBufferDecompress(&source, nullptr));
    ASSERT_NE(decoded.get(), nullptr) << vrelGetLastError();
    EXPECT_TRUE(bytesOf(decoded.get()) == text);

    std::string forged = container(2, 0x7FFFFFFFu, frame);
    VrelBuffer forgedSource = wrap(forged);
    useCountingHooks();
    EXPECT_EQ(vrelBufferDecompress(&forgedSource, nullptr), nullptr);
    EXPECT_STREQ(vrelGetLastError(), "Corrupt storage file by vrel: payload does not decode to 2147483647 bytes");
    EXPECT_EQ(g_hooks.allocs, 0);
}

// A stored container fetched by a ranged read holds only as many payload bytes as the
// destination takes: that is enough.
TEST_F(CodecTest, StoredPrefixIsEnoughForASmallerDestination) {
    std::string bytes = container(0, 1000000, "0123456789");
    VrelBuffer source = wrap(bytes);
    char memory[10];
    VrelBuffer into{0, sizeof memory, reinterpret_cast<uint8_t *>(memory)};
    ASSERT_EQ(vrelBufferDecompress(&source, &into), &into);
    EXPECT_EQ(std::string(memory, into.len), "0123456789");
}

TEST_F(CodecTest, NullDestinationAbove8192GetsAWholeBuffer) {
    for (int32_t type = 0; type < 3; ++type) {
        std::string text = textLike(1 << 20);
        VrelBuffer source = wrap(text);
        Owned encoded(vrelBufferCompress(&source, type, 1));
        Owned decoded(vrelBufferDecompress(encoded.get(), nullptr));
        ASSERT_NE(decoded.get(), nullptr) << type;
        EXPECT_EQ(decoded->len, 1u << 20);
        EXPECT_EQ(decoded->capacity, 1u << 20);
        EXPECT_TRUE(bytesOf(decoded.get()) == text) << type;
    }
}

// Every allocation an encoder or decoder makes can fail: NULL with the out-of-memory
// message, and nothing leaks.
TEST_F(CodecTest, AllocationFailuresGiveNull) {
    std::string text = textLike(20000);
    VrelBuffer source = wrap(text);
    for (int32_t type = 0; type < 3; ++type) {
        Owned encoded(vrelBufferCompress(&source, type, 3));
        ASSERT_NE(encoded.get(), nullptr);
        for (int failAt : {1, 2}) {
            SCOPED_TRACE("type " + std::to_string(type) + " allocation " + std::to_string(failAt));
            useCountingHooks(failAt);
            vrelResetError();
            EXPECT_EQ(vrelBufferCompress(&source, type, 3), nullptr);
            EXPECT_STREQ(vrelGetLastError(), msg::kOutOfMemory);
            useCountingHooks(failAt);
            vrelResetError();
            EXPECT_EQ(vrelBufferDecompress(encoded.get(), nullptr), nullptr);
            EXPECT_STREQ(vrelGetLastError(), msg::kOutOfMemory);
            expectNoLeak();
        }
    }
}

// Sources longer than the largest file (2^31 - 9 bytes, whose container is the largest
// object a read can address): refused before anything is allocated or read; the data
// pointer is never touched.
TEST_F(CodecTest, SourcesBeyondTheLargestFileAreRefused) {
    static uint8_t never;
    for (uint32_t len : {VREL_MAX_FILE_SIZE + 1, 0x7FFFFFF9u, 0x80000000u, 0xFFFFFFF8u, 0xFFFFFFFFu}) {
        VrelBuffer huge{len, len, &never};
        for (int32_t type = 0; type < 3; ++type) {
            SCOPED_TRACE("type " + std::to_string(type) + " len " + std::to_string(len));
            useCountingHooks();
            EXPECT_EQ(vrelBufferCompress(&huge, type, 3), nullptr);
            EXPECT_EQ(vrelGetLastError(), "Too large for a storage file by vrel: " + std::to_string(len) + " bytes");
            EXPECT_EQ(g_hooks.allocs, 0);
        }
    }
}

TEST_F(CodecTest, RecordsWithoutStorageAreRefused) {
    VrelBuffer noData{5, 5, nullptr};
    for (int32_t type = 0; type < 3; ++type) {
        vrelResetError();
        EXPECT_EQ(vrelBufferCompress(&noData, type, 3), nullptr);
        EXPECT_STREQ(vrelGetLastError(), msg::kInvalidArgument);
    }
    std::string bytes = container(0, 3, "abc");
    VrelBuffer source = wrap(bytes);
    VrelBuffer into{0, 10, nullptr};
    EXPECT_EQ(vrelBufferDecompress(&source, &into), nullptr);
    EXPECT_STREQ(vrelGetLastError(), msg::kInvalidArgument);
}

TEST_F(CodecTest, StoredDecodesInPlace) {
    std::string bytes = container(0, 5, "hello");
    VrelBuffer buffer = wrap(bytes);
    ASSERT_EQ(vrelBufferDecompress(&buffer, &buffer), &buffer);
    EXPECT_EQ(bytesOf(&buffer), "hello");
}

}  // namespace
}  // namespace vrel::test

namespace vrel::test {
namespace {

// Hooks that count the bytes they hand out and take back, so a test sees whether a
// kept context's memory goes through them.
struct ByteCountingHooks {
    static inline size_t allocated = 0;
    static inline size_t freed = 0;
    static inline std::map<void *, size_t> live;
    static void *alloc(size_t n) { return noted(std::malloc(n), n); }
    static void *realloc(void *p, size_t n) {
        auto it = live.find(p);
        if (it == live.end()) return noted(std::realloc(p, n), n);
        void *q = std::malloc(n);
        if (q == nullptr) return nullptr;
        std::memcpy(q, p, std::min(it->second, n));
        free(p);
        return noted(q, n);
    }
    static void free(void *p) {
        forget(p);
        std::free(p);
    }
    static void *noted(void *p, size_t n) {
        if (p != nullptr) {
            allocated += n;
            live[p] = n;
        }
        return p;
    }
    static void forget(void *p) {
        auto it = live.find(p);
        if (it == live.end()) return;
        freed += it->second;
        live.erase(it);
    }
};

// A kept context gives the container vrelBufferCompress gives, whatever the context did
// before (other levels, other sizes, other types in between); its memory comes from the
// hooks, and a slow level's context, beyond the bound, is not kept.
TEST_F(CodecTest, CompressingWithAKeptContextGivesTheSameContainers) {
    const std::string text = textLike(1 << 20);
    const std::string noise = randomBytes(300000);
    struct Case {
        const std::string *data;
        size_t size;
        int32_t type;
        int32_t level;
        bool keptAfter;
    } cases[] = {
        {&text, text.size(), VREL_COMPRESS_ZSTD, 1, true},  {&text, 5000, VREL_COMPRESS_ZSTD, 3, true},
        {&noise, noise.size(), VREL_COMPRESS_ZSTD, 1, true}, {&text, text.size(), VREL_COMPRESS_LZ4, 0, true},
        {&text, 0, VREL_COMPRESS_ZSTD, 1, true},            {&text, 70000, VREL_COMPRESS_NONE, 0, true},
        {&text, text.size(), VREL_COMPRESS_ZSTD, 19, false}, {&text, text.size(), VREL_COMPRESS_ZSTD, 1, true},
    };
    ZSTD_CCtx_s *kept = nullptr;
    ASSERT_EQ(vrelSetMemoryHandle(ByteCountingHooks::alloc, ByteCountingHooks::realloc, ByteCountingHooks::free), 0);
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.type) + "/" + std::to_string(c.level) + "/" + std::to_string(c.size));
        VrelBuffer source{static_cast<uint32_t>(c.size), static_cast<uint32_t>(c.size),
                          reinterpret_cast<uint8_t *>(const_cast<char *>(c.data->data()))};
        Owned expected(vrelBufferCompress(&source, c.type, c.level));
        Owned got(codec::compressKeeping(&source, c.type, c.level, kept));
        ASSERT_NE(expected.get(), nullptr);
        ASSERT_NE(got.get(), nullptr);
        EXPECT_EQ(std::string(reinterpret_cast<char *>(got->data), got->len),
                  std::string(reinterpret_cast<char *>(expected->data), expected->len));
        EXPECT_EQ(kept != nullptr, c.keptAfter);
    }
    ASSERT_NE(kept, nullptr);
    // What the hooks still hold is the kept context (the containers are released), and it
    // is the context's whole size.
    const size_t held = ByteCountingHooks::allocated - ByteCountingHooks::freed;
    EXPECT_GE(held, ZSTD_sizeof_CCtx(kept) * 9 / 10);
    EXPECT_LE(held, kKeptZstdContextLimit);
    codec::releaseZstdContext(kept);
    EXPECT_EQ(kept, nullptr);
    EXPECT_EQ(ByteCountingHooks::allocated, ByteCountingHooks::freed);
    EXPECT_TRUE(ByteCountingHooks::live.empty());
    vrelSetMemoryHandle(std::malloc, std::realloc, std::free);
}

}  // namespace
}  // namespace vrel::test
