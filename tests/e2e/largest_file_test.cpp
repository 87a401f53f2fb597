// The largest file, VREL_MAX_FILE_SIZE bytes, through the library and the local server:
// stored and read back in pieces and whole, compressed and read back whole, and one byte
// more refused. Memory-hungry (a few GiB in this process and the server), so it is one
// test run alone under its own resource lock.
#include <fcntl.h>

#include <cstring>
#include <memory>

#include "e2e/e2e_support.h"

namespace vrel::e2e {
namespace {

constexpr uint32_t kLimit = VREL_MAX_FILE_SIZE;
constexpr uint32_t kChunk = 64u << 20;

// The file's bytes from offset on (a multiple of 8): each 8-byte word tells its own
// position, so a byte delivered at the wrong place shows. Compressible files keep the
// word only at the start of each 4 KiB page and zeros elsewhere.
void fill(uint8_t *out, uint64_t offset, size_t size, bool compressible) {
    for (size_t at = 0; at < size; at += 8) {
        const uint64_t position = offset + at;
        uint64_t word = compressible && position % 4096 != 0 ? 0 : position * 0x9E3779B97F4A7C15ull ^ position;
        std::memcpy(out + at, &word, size - at < 8 ? size - at : 8);
    }
}

bool matches(const uint8_t *got, uint64_t offset, size_t size, bool compressible) {
    std::unique_ptr<uint8_t[]> want(new uint8_t[kChunk]);
    for (size_t at = 0; at < size; at += kChunk) {
        const size_t n = size - at < kChunk ? size - at : kChunk;
        fill(want.get(), offset + at, n, compressible);
        if (std::memcmp(got + at, want.get(), n) != 0) return false;
    }
    return true;
}

// Writes the whole file, then one byte more, which is refused and appends nothing.
void writeLargest(OssFileSystem *fs, const char *key, bool compressible) {
    OssFile *file = vrelOpenFileEx(fs, key, O_WRONLY | O_TRUNC, 0);
    ASSERT_NE(file, nullptr) << lastError();
    std::unique_ptr<uint8_t[]> chunk(new uint8_t[kChunk]);
    for (uint64_t at = 0; at < kLimit; at += kChunk) {
        const uint32_t n = static_cast<uint32_t>(kLimit - at < kChunk ? kLimit - at : kChunk);
        fill(chunk.get(), at, n, compressible);
        ASSERT_EQ(vrelWrite(file, chunk.get(), n), static_cast<int32_t>(n)) << lastError();
    }
    EXPECT_EQ(vrelWrite(file, chunk.get(), 1), -1);
    EXPECT_EQ(lastError(), "File too large: 2147483639 + 1 bytes passes the largest file of 2147483639 bytes");
    chunk.reset();
    ASSERT_EQ(vrelCloseFile(file), 0) << lastError();
}

// One read whose capacity is the whole file.
void readWhole(OssFileSystem *fs, const char *key, bool compressible) {
    std::unique_ptr<uint8_t[]> whole(new uint8_t[kLimit]);
    OssFile *file = vrelOpenFileEx(fs, key, 0, 0);
    ASSERT_NE(file, nullptr) << lastError();
    EXPECT_EQ(vrelRead(file, whole.get(), kLimit), static_cast<int32_t>(kLimit)) << lastError();
    EXPECT_TRUE(matches(whole.get(), 0, kLimit, compressible));
    EXPECT_EQ(vrelRead(file, whole.get(), kLimit), 0) << "nothing follows the file";
    EXPECT_EQ(vrelCloseFile(file), 0);
}

TEST_F(E2E, TheLargestFileIsStoredAndReadBackAndOneByteMoreIsRefused) {
    OssFileSystem *fs = open();
    ASSERT_NE(fs, nullptr);

    writeLargest(fs, "largest/stored", false);
    int32_t count = 0;
    EXPECT_EQ(vrelObjectSize(fs, "largest/stored", &count), int64_t{INT32_MAX}) << "header + file: 2^31 - 1";
    EXPECT_EQ(count, 1);

    // In pieces of 256 MiB, until a read returns 0.
    {
        const uint32_t piece = 256u << 20;
        std::unique_ptr<uint8_t[]> buffer(new uint8_t[piece]);
        OssFile *file = vrelOpenFileEx(fs, "largest/stored", 0, 0);
        ASSERT_NE(file, nullptr) << lastError();
        uint64_t delivered = 0;
        for (int reads = 0; reads < 20; ++reads) {
            const int32_t n = vrelRead(file, buffer.get(), piece);
            ASSERT_GE(n, 0) << lastError();
            if (n == 0) break;
            EXPECT_TRUE(matches(buffer.get(), delivered, static_cast<size_t>(n), false)) << "at " << delivered;
            delivered += static_cast<uint64_t>(n);
        }
        EXPECT_EQ(delivered, kLimit);
        EXPECT_EQ(vrelCloseFile(file), 0);
    }
    readWhole(fs, "largest/stored", false);
    EXPECT_EQ(vrelDelete(fs, "largest/stored", 0), 0);

    ASSERT_EQ(vrelSetCompressType(fs, VREL_COMPRESS_ZSTD, 1), 0);
    writeLargest(fs, "largest/zstd", true);
    ASSERT_EQ(vrelSetCompressType(fs, VREL_COMPRESS_NONE, 0), VREL_COMPRESS_ZSTD);
    readWhole(fs, "largest/zstd", true);
    EXPECT_EQ(vrelDelete(fs, "largest/zstd", 0), 0);
}

}  // namespace
}  // namespace vrel::e2e
