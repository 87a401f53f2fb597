// Builds a container of each method from the input, fetches it as a ranged read would
// (the header and as much of the file as the room asks for, from an object that may be
// cut short), hands the fetched bytes over in pieces split as a layer may split them,
// and checks that decoding the pieces gives what decoding the whole object in one buffer
// gives: the same bytes, or a refusal with the same text. A stored object cut before the
// bytes asked for is the one case the two tell apart: the read's decoder says the object
// ends early instead.
//
// Input: byte 0 picks the compression type (bits 0-1; 3 stores), whether the bytes land
// in the caller's memory as supplied pieces (bit 2) or in runs of the layer's own, the
// Zstandard level (bits 3-4) and whether the object is cut (bit 5); bytes 1-2 choose the
// room asked for, byte 3 the longest run, byte 4 the runs' lengths, bytes 5-6 how much a
// cut object lacks; the rest is the file.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "codec/fetched.h"
#include "support/fetched_pieces.h"
#include "vrel.h"

namespace {

void check(bool condition) {
    if (!condition) __builtin_trap();
}

constexpr size_t kPrefix = 7;
constexpr uint32_t kHeaderSize = 8;

// Memory of exactly size bytes (at least one), so any write past it is reported.
struct Exact {
    explicit Exact(size_t size) : bytes(static_cast<uint8_t *>(std::malloc(size == 0 ? 1 : size))) {
        std::memset(bytes, 0xEE, size == 0 ? 1 : size);
    }
    ~Exact() { std::free(bytes); }
    Exact(const Exact &) = delete;
    Exact &operator=(const Exact &) = delete;
    uint8_t *bytes;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < kPrefix) return 0;
    const int32_t type = data[0] & 3;
    const bool supplied = (data[0] & 4) != 0;
    const int32_t level = 1 + ((data[0] >> 3) & 3);
    const bool cut = (data[0] & 32) != 0;
    const size_t fileSize = size - kPrefix;
    // From one byte to a little past the whole file, so both sides of "the whole file
    // fits" come up.
    const uint32_t capacity =
        1 + static_cast<uint32_t>((uint32_t{data[1]} | uint32_t{data[2]} << 8) % (fileSize + 16));
    const size_t longestRun = 1 + size_t{data[3]};
    uint32_t state = 0x9E3779B9u ^ data[4];

    Exact file(fileSize);
    if (fileSize != 0) std::memcpy(file.bytes, data + kPrefix, fileSize);
    const VrelBuffer source{static_cast<uint32_t>(fileSize), static_cast<uint32_t>(fileSize), file.bytes};
    VrelBuffer *container = vrelBufferCompress(&source, type, level);
    check(container != nullptr);
    uint32_t objectSize = container->len;
    if (cut) objectSize -= (uint32_t{data[5]} | uint32_t{data[6]} << 8) % (objectSize + 1);
    // The object as the service holds it, in storage of its own size.
    Exact object(objectSize);
    std::memcpy(object.bytes, container->data, objectSize);
    vrelBufferFree(container);
    const uint32_t fetched = objectSize < capacity + kHeaderSize ? objectSize : capacity + kHeaderSize;

    // What decoding the whole object gives.
    Exact reference(capacity);
    VrelBuffer referenceInto{0, capacity, reference.bytes};
    const VrelBuffer whole{objectSize, objectSize, object.bytes};
    vrelResetError();
    const bool referenceDecoded = vrelBufferDecompress(&whole, &referenceInto) != nullptr;
    const std::string referenceError = vrelGetLastError();

    // The fetched bytes as the read's pieces: the header piece and then the caller's
    // memory, filled in order; or runs of the layer's own, split at random.
    Exact destination(capacity);
    Exact header(kHeaderSize);
    vrel::testing::FetchedPieces pieces;
    if (supplied) {
        const uint32_t inHeader = fetched < kHeaderSize ? fetched : kHeaderSize;
        std::memcpy(header.bytes, object.bytes, inHeader);
        std::memcpy(destination.bytes, object.bytes + inHeader, fetched - inHeader);
        pieces.borrow({header.bytes, inHeader});
        pieces.borrow({destination.bytes, fetched - inHeader});
    } else {
        std::vector<size_t> lengths;
        for (size_t at = 0; at < fetched;) {
            state = state * 1103515245u + 12345u;
            const size_t length = 1 + (state >> 8) % longestRun;
            lengths.push_back(length);
            at += length;
        }
        pieces.copySplit({object.bytes, fetched}, lengths);
    }
    vrelResetError();
    const vrel::codec::Decoded decoded = vrel::codec::decodeFetched(pieces, fetched, destination.bytes, capacity);
    const std::string error = vrelGetLastError();

    const bool storedObject = objectSize >= 4 && object.bytes[3] == VREL_COMPRESS_NONE;
    if (referenceDecoded) {
        check(decoded.delivered >= 0 && static_cast<uint32_t>(decoded.delivered) == referenceInto.len);
        check(decoded.delivered == 0 || std::memcmp(destination.bytes, reference.bytes, referenceInto.len) == 0);
        check(decoded.stored == storedObject);
        check(decoded.declared == fileSize);
        check(error == referenceError);
    } else if (storedObject && fetched >= kHeaderSize) {
        check(decoded.delivered == -1);
        check(error.rfind("Stored object ends early: ", 0) == 0);
    } else {
        check(decoded.delivered == 0);
        check(error == referenceError);
    }
    return 0;
}
