// The two tables of compression methods: the library's encoders and decoders
// (src/codec/methods.h) and the tools' names and levels (tools/common/compression.h),
// which must name the same methods; and every row's functions round-tripping.
#include <zstd.h>

#include <random>
#include <string>

#include "codec/methods.h"
#include "compression.h"
#include "runtime_fixture.h"
#include "sample_bytes.h"

namespace vrel::test {
namespace {

VrelBuffer view(std::string &bytes) {
    return VrelBuffer{static_cast<uint32_t>(bytes.size()), static_cast<uint32_t>(bytes.size()),
                      reinterpret_cast<uint8_t *>(bytes.data())};
}

std::string text(const VrelBuffer *buffer) { return std::string(reinterpret_cast<char *>(buffer->data), buffer->len); }

using MethodsTest = RuntimeTest;

// Each row encodes with its own method when that pays (the stored one otherwise) and
// both its decoder and the one that reads the header give the file back.
TEST_F(MethodsTest, EveryRowRoundTripsThroughItsFunctions) {
    for (const codec::Method &method : codec::kMethods) {
        const struct {
            std::string file;
            bool pays;   // whether compression makes it smaller
        } cases[] = {{textLike(100000), true}, {randomBytes(5000), false}, {std::string(), false}};
        for (auto [file, pays] : cases) {
            SCOPED_TRACE("method " + std::to_string(method.id) + ", " + std::to_string(file.size()) + " bytes");
            const VrelBuffer source = view(file);
            VrelBuffer *container = method.compress(&source, 3);
            ASSERT_NE(container, nullptr) << vrelGetLastError();
            ASSERT_GE(container->len, VREL_CONTAINER_HEADER_SIZE);
            const uint8_t written = container->data[3];
            EXPECT_EQ(written, pays ? method.id : uint8_t{VREL_COMPRESS_NONE});
            VrelBuffer *own = (written == method.id ? method : codec::kStoredMethod).decompress(container, nullptr);
            VrelBuffer *picked = vrelBufferDecompress(container, nullptr);
            ASSERT_NE(own, nullptr) << vrelGetLastError();
            ASSERT_NE(picked, nullptr) << vrelGetLastError();
            EXPECT_EQ(text(own), file);
            EXPECT_EQ(text(picked), file);
            // The public entry point chooses this row for this type.
            VrelBuffer *chosen = vrelBufferCompress(&source, method.id, 3);
            ASSERT_NE(chosen, nullptr);
            EXPECT_EQ(text(chosen), text(container));
            vrelBufferFree(chosen);
            vrelBufferFree(picked);
            vrelBufferFree(own);
            vrelBufferFree(container);
        }
    }
}

// A type no row has is stored, and a method byte no row has is refused.
TEST_F(MethodsTest, TypesWithoutARowAreStoredAndUnknownMethodBytesRefused) {
    std::string file = textLike(20000);
    const VrelBuffer source = view(file);
    VrelBuffer *container = vrelBufferCompress(&source, 9, 3);
    ASSERT_NE(container, nullptr);
    EXPECT_EQ(container->data[3], VREL_COMPRESS_NONE);
    EXPECT_FALSE(codec::findMethod(9));
    container->data[3] = 9;
    EXPECT_EQ(vrelBufferDecompress(container, nullptr), nullptr);
    vrelBufferFree(container);
}

// The tools show and take exactly the methods the library encodes, in the same order,
// and the levels they accept are the ones libzstd has.
TEST_F(MethodsTest, TheToolsTableNamesTheLibrarysMethods) {
    ASSERT_EQ(std::size(tool::kCompressionMethods), std::size(codec::kMethods));
    for (size_t i = 0; i < std::size(codec::kMethods); ++i) {
        const tool::CompressionMethod &row = tool::kCompressionMethods[i];
        EXPECT_EQ(row.id, codec::kMethods[i].id) << row.option;
        EXPECT_NE(std::string(row.option), "") << row.id;
        EXPECT_NE(std::string(row.shownName), "") << row.id;
        EXPECT_EQ(row.compresses, !codec::storedType(row.id)) << row.id;
        if (row.id == VREL_COMPRESS_ZSTD) {
            EXPECT_TRUE(row.leveled);
            EXPECT_EQ(row.minLevel, ZSTD_minCLevel());
            EXPECT_EQ(row.maxLevel, ZSTD_maxCLevel());
            EXPECT_LT(row.slowLevel, row.maxLevel);
        }
    }
    EXPECT_EQ(tool::kDefaultCompression.id, VREL_COMPRESS_NONE);
}

}  // namespace
}  // namespace vrel::test
