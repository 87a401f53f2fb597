// Feeds arbitrary bytes to the container decoder, with and without a destination, and
// checks what comes back; then encodes the same bytes and checks they decode unchanged.
//
// Input: byte 0 picks the mode (bit 0: decode into a new buffer, else into a
// destination; bits 1-2: the compression type of the round trip), bytes 1-2 are the
// destination's capacity (little-endian), the rest is the container.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "vrel.h"

namespace {

void check(bool condition) {
    if (!condition) __builtin_trap();
}

uint32_t headerLength(const uint8_t *container, size_t size) {
    if (size < 8) return 0;
    return uint32_t{container[4]} | uint32_t{container[5]} << 8 | uint32_t{container[6]} << 16 |
           uint32_t{container[7]} << 24;
}

// The bytes in storage of exactly their own size, so any read past them is reported.
uint8_t *exactCopy(const uint8_t *bytes, size_t size) {
    auto *copy = static_cast<uint8_t *>(std::malloc(size == 0 ? 1 : size));
    if (size != 0) std::memcpy(copy, bytes, size);
    return copy;
}

void decode(const uint8_t *container, size_t size, bool intoNew, uint32_t capacity) {
    uint8_t *bytes = exactCopy(container, size);
    const VrelBuffer source{static_cast<uint32_t>(size), static_cast<uint32_t>(size), bytes};
    if (intoNew) {
        VrelBuffer *out = vrelBufferDecompress(&source, nullptr);
        if (out != nullptr) {
            check(out->len == headerLength(container, size));
            check(out->len <= out->capacity);
            out->data[out->len == 0 ? 0 : out->len - 1] ^= 1;  // the storage is really there
            vrelBufferFree(out);
        }
    } else {
        auto *memory = static_cast<uint8_t *>(std::malloc(capacity == 0 ? 1 : capacity));
        VrelBuffer into{0xFFFFFFFFu, capacity, memory};
        VrelBuffer *out = vrelBufferDecompress(&source, &into);
        if (out != nullptr) {
            check(out == &into);
            check(into.len <= capacity && into.len <= headerLength(container, size));
            check(into.data == memory && into.capacity == capacity);
        }
        std::free(memory);
    }
    std::free(bytes);
}

void roundTrip(const uint8_t *bytes, size_t size, int32_t type) {
    uint8_t *copy = exactCopy(bytes, size);
    const VrelBuffer source{static_cast<uint32_t>(size), static_cast<uint32_t>(size), copy};
    VrelBuffer *encoded = vrelBufferCompress(&source, type, static_cast<int32_t>(size % 7) - 1);
    check(encoded != nullptr);
    check(std::memcmp(copy, bytes, size) == 0);
    VrelBuffer *decoded = vrelBufferDecompress(encoded, nullptr);
    check(decoded != nullptr && decoded->len == size);
    check(size == 0 || std::memcmp(decoded->data, bytes, size) == 0);
    vrelBufferFree(decoded);
    vrelBufferFree(encoded);
    std::free(copy);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 3) return 0;
    const bool intoNew = (data[0] & 1) != 0;
    const int32_t type = (data[0] >> 1) & 3;
    const uint32_t capacity = uint32_t{data[1]} | uint32_t{data[2]} << 8;
    decode(data + 3, size - 3, intoNew, capacity);
    roundTrip(data + 3, size - 3, type);
    return 0;
}
