// Decoding a container from the pieces a ranged read fetched: however the layer split
// the bytes, the caller gets what decoding the whole container in one buffer gives.
#include <algorithm>
#include <cstdlib>
#include <span>
#include <string>
#include <vector>

#include "codec/fetched.h"
#include "runtime_fixture.h"
#include "support/fetched_pieces.h"

namespace vrel::test {
namespace {

using FetchedTest = RuntimeTest;

std::string fileOf(size_t size) {
    std::string out(size, '\0');
    for (size_t i = 0; i < size; ++i) out[i] = "object bucket listing prefix copy\n"[(i * 7 + i / 34) % 34];
    return out;
}

// Splits inside the header, at its end and across it: a run that crosses the header's
// end puts the payload's first byte inside it, and every run after that one is payload
// from its first byte, so a skip carried past the run it ends in drops bytes.
TEST_F(FetchedTest, EverySplitDecodesAsTheWholeContainer) {
    const std::vector<std::vector<size_t>> splits = {
        {},  // one run
        {8},
        {3},
        {5, 10},
        {7, 2, 2},
        {9, 1, 1},
        {1, 1, 1, 1, 1, 1, 1, 1, 1, 1},
        {4, 4, 4, 4},
        {2, 200, 3},
        {100, 100},
    };
    const std::string file = fileOf(600);
    std::string plain = file;
    const VrelBuffer source = wrap(plain);
    for (int32_t type : {VREL_COMPRESS_NONE, VREL_COMPRESS_LZ4, VREL_COMPRESS_ZSTD}) {
        VrelBuffer *container = vrelBufferCompress(&source, type, 3);
        ASSERT_NE(container, nullptr);
        ASSERT_EQ(container->data[3], type) << "the file must compress for this case to mean anything";
        // A compressed file decodes only whole; a stored one also in part.
        std::vector<uint32_t> capacities = {600, 1000};
        if (type == VREL_COMPRESS_NONE) capacities.insert(capacities.end(), {1, 250});
        for (uint32_t capacity : capacities) {
            const uint32_t fetched = std::min(capacity + 8, container->len);
            for (const std::vector<size_t> &split : splits) {
                SCOPED_TRACE(::testing::Message() << "type " << type << " capacity " << capacity << " split "
                                                  << ::testing::PrintToString(split));
                vrel::testing::FetchedPieces pieces;
                pieces.copySplit({container->data, fetched}, split);
                std::vector<uint8_t> destination(capacity, 0xEE);
                const codec::Decoded decoded = codec::decodeFetched(pieces, fetched, destination.data(), capacity);
                const std::string expected = file.substr(0, std::min<size_t>(capacity, file.size()));
                ASSERT_EQ(decoded.delivered, static_cast<int32_t>(expected.size())) << vrelGetLastError();
                EXPECT_EQ(std::string(destination.begin(), destination.begin() + decoded.delivered), expected);
                EXPECT_EQ(decoded.stored, type == VREL_COMPRESS_NONE);
                EXPECT_EQ(decoded.declared, 600u);
                EXPECT_STREQ(vrelGetLastError(), "");
            }
        }
        vrelBufferFree(container);
    }
}

void *noMemory(size_t) { return nullptr; }

// A compressed container in one run of its own decodes where it lies, with no memory
// to gather it into; split, or in one run that overlaps the destination (a codec cannot
// read and write the same bytes), it is gathered first, and the bytes still come out
// right.
TEST_F(FetchedTest, OneRunApartFromTheDestinationDecodesWithoutGathering) {
    const std::string file = fileOf(4000);
    std::string plain = file;
    const VrelBuffer source = wrap(plain);
    VrelBuffer *container = vrelBufferCompress(&source, VREL_COMPRESS_LZ4, 0);
    ASSERT_NE(container, nullptr);
    ASSERT_EQ(container->data[3], VREL_COMPRESS_LZ4);
    const std::span<const uint8_t> bytes{container->data, container->len};
    const uint32_t fetched = container->len;
    std::vector<uint8_t> destination(file.size());
    auto decode = [&](vrel::testing::FetchedPieces &pieces, bool withMemory) {
        if (!withMemory) vrelSetMemoryHandle(noMemory, std::realloc, std::free);
        const codec::Decoded decoded = codec::decodeFetched(pieces, fetched, destination.data(), 4000);
        vrelSetMemoryHandle(std::malloc, std::realloc, std::free);
        return decoded.delivered;
    };
    {
        vrel::testing::FetchedPieces one;
        one.copySplit(bytes, {});
        EXPECT_EQ(decode(one, false), 4000) << vrelGetLastError();
        EXPECT_EQ(std::string(destination.begin(), destination.end()), file);
    }
    {
        vrel::testing::FetchedPieces split;
        split.copySplit(bytes, {100});
        EXPECT_EQ(decode(split, false), -1);
        EXPECT_STREQ(vrelGetLastError(), "Out of memory");
    }
    {
        // The container lies at the start of the destination itself.
        std::fill(destination.begin(), destination.end(), 0);
        std::copy(bytes.begin(), bytes.end(), destination.begin());
        vrel::testing::FetchedPieces inPlace;
        inPlace.borrow({destination.data(), fetched});
        EXPECT_EQ(decode(inPlace, true), 4000) << vrelGetLastError();
        EXPECT_EQ(std::string(destination.begin(), destination.end()), file);
    }
    vrelBufferFree(container);
}

}  // namespace
}  // namespace vrel::test
