// The stored-object container: an 8-byte header (magic D0 CF, version 1, method,
// little-endian uncompressed length) and a payload that is the file's bytes as they
// are, one LZ4 block or one Zstandard frame. Encoders size their output once; decoders
// never read outside the container and never report garbage as success.
#include <lz4.h>
#include <zstd.h>

#include <climits>
#include <cstring>

#include "runtime/buffer_internal.h"
#include "runtime/messages.h"
#include "vrel.h"

namespace vrel {
namespace {

constexpr uint32_t kHeaderSize = 8;
constexpr uint8_t kVersion = 1;
// Bytes 2 and 3 (version and method) read as one little-endian 16-bit value.
constexpr uint16_t kStoredTag = 0x0001;
constexpr uint16_t kLz4Tag = 0x0101;
constexpr uint16_t kZstdTag = 0x0201;

void writeHeader(uint8_t *out, uint8_t method, uint32_t length) noexcept {
    out[0] = VREL_MAGIC & 0xFF;
    out[1] = VREL_MAGIC >> 8;
    out[2] = kVersion;
    out[3] = method;
    out[4] = static_cast<uint8_t>(length);
    out[5] = static_cast<uint8_t>(length >> 8);
    out[6] = static_cast<uint8_t>(length >> 16);
    out[7] = static_cast<uint8_t>(length >> 24);
}

uint16_t magicOf(const uint8_t *in) noexcept { return static_cast<uint16_t>(in[0] | in[1] << 8); }
uint16_t tagOf(const uint8_t *in) noexcept { return static_cast<uint16_t>(in[2] | in[3] << 8); }
uint32_t lengthOf(const uint8_t *in) noexcept {
    return static_cast<uint32_t>(in[4]) | static_cast<uint32_t>(in[5]) << 8 |
           static_cast<uint32_t>(in[6]) << 16 | static_cast<uint32_t>(in[7]) << 24;
}

bool holdsHeader(const VrelBuffer *source) noexcept {
    return source->data != nullptr && source->len >= kHeaderSize;
}

// A new container with room for payloadBound bytes behind the header, or NULL when the
// size is beyond a buffer's reach or memory runs out.
VrelBuffer *newContainer(uint64_t payloadBound) noexcept {
    uint64_t size = payloadBound + kHeaderSize;
    if (size > kMaxBufferCapacity) return nullptr;
    VrelBuffer *out = bufferWithCapacity(static_cast<uint32_t>(size));
    if (out == nullptr) vrelSetError("%s", msg::kOutOfMemory);
    return out;
}

// The decoders' common start: the header is there and carries this decoder's tag.
// Returns the uncompressed length through length; false refuses the container (with a
// message only for a container too short to hold a header).
bool acceptHeader(const VrelBuffer *source, uint16_t tag, uint32_t &length) noexcept {
    if (!holdsHeader(source)) {
        vrelSetError("%s", msg::kInvalidStorageFile);
        return false;
    }
    if (tagOf(source->data) != tag) return false;
    length = lengthOf(source->data);
    return true;
}

// The destination for a compressed payload: the caller's (which must hold the whole
// file) or a new one. owned tells the caller to release it if decoding fails.
VrelBuffer *compressedDestination(VrelBuffer *destination, uint32_t length, bool &owned) noexcept {
    owned = false;
    if (destination != nullptr) {
        if (destination->capacity < length) {
            vrelSetError(msg::kBufferTooShort, static_cast<int>(destination->capacity),
                         static_cast<int>(length));
            return nullptr;
        }
        return destination;
    }
    VrelBuffer *fresh = bufferWithCapacity(length);
    if (fresh == nullptr) {
        vrelSetError("%s", msg::kOutOfMemory);
        return nullptr;
    }
    owned = true;
    return fresh;
}

VrelBuffer *refuseCorrupt(VrelBuffer *destination, bool owned, uint32_t length) noexcept {
    vrelSetError(msg::kCorruptPayload, length);
    if (owned) vrelBufferFree(destination);
    return nullptr;
}

}  // namespace
}  // namespace vrel

using namespace vrel;

extern "C" {

VrelBuffer *vrelNoneBufferCompress(const VrelBuffer *source) noexcept {
    if (source == nullptr) return nullptr;
    VrelBuffer *out = newContainer(source->len);
    if (out == nullptr) return nullptr;
    writeHeader(out->data, VREL_COMPRESS_NONE, source->len);
    if (source->len != 0) std::memcpy(out->data + kHeaderSize, source->data, source->len);
    out->len = source->len + kHeaderSize;
    return out;
}

VrelBuffer *vrelLz4BufferCompress(const VrelBuffer *source) noexcept {
    if (source == nullptr) return nullptr;
    // Past LZ4's input limit the bound is 0 and only the stored method can hold it.
    int bound = source->len <= INT_MAX ? LZ4_compressBound(static_cast<int>(source->len)) : 0;
    if (bound <= 0) return vrelNoneBufferCompress(source);
    VrelBuffer *out = newContainer(static_cast<uint64_t>(bound));
    if (out == nullptr) return nullptr;
    int result = LZ4_compress_default(reinterpret_cast<const char *>(source->data),
                                      reinterpret_cast<char *>(out->data + kHeaderSize),
                                      static_cast<int>(source->len), bound);
    if (result > 0 && static_cast<uint32_t>(result) <= source->len) {
        writeHeader(out->data, VREL_COMPRESS_LZ4, source->len);
        out->len = static_cast<uint32_t>(result) + kHeaderSize;
        return out;
    }
    vrelBufferFree(out);
    return vrelNoneBufferCompress(source);
}

VrelBuffer *vrelZstdBufferCompress(const VrelBuffer *source, int32_t level) noexcept {
    if (source == nullptr) return nullptr;
    size_t bound = ZSTD_compressBound(source->len);
    if (ZSTD_isError(bound)) return vrelNoneBufferCompress(source);
    VrelBuffer *out = newContainer(bound);
    if (out == nullptr) return nullptr;
    if (level < ZSTD_minCLevel()) level = ZSTD_minCLevel();
    if (level > ZSTD_maxCLevel()) level = ZSTD_maxCLevel();
    size_t result = ZSTD_compress(out->data + kHeaderSize, bound, source->data, source->len, level);
    if (!ZSTD_isError(result) && result <= source->len) {
        writeHeader(out->data, VREL_COMPRESS_ZSTD, source->len);
        out->len = static_cast<uint32_t>(result) + kHeaderSize;
        return out;
    }
    vrelBufferFree(out);
    return vrelNoneBufferCompress(source);
}

VrelBuffer *vrelBufferCompress(const VrelBuffer *source, int32_t type, int32_t level) noexcept {
    switch (type) {
        case VREL_COMPRESS_LZ4: return vrelLz4BufferCompress(source);
        case VREL_COMPRESS_ZSTD: return vrelZstdBufferCompress(source, level);
        default: return vrelNoneBufferCompress(source);
    }
}

VrelBuffer *vrelNoneBufferDecompress(const VrelBuffer *source, VrelBuffer *destination) noexcept {
    if (source == nullptr) return nullptr;
    uint32_t length;
    if (!acceptHeader(source, kStoredTag, length)) return nullptr;
    // The bytes to deliver: the whole file, or as much as the caller's buffer holds (a
    // ranged read fetches just that much). A payload shorter than that is a cut or
    // forged container, and copying from it would read past its end.
    uint32_t count = destination != nullptr && destination->capacity < length ? destination->capacity : length;
    if (source->len - kHeaderSize < count) {
        vrelSetError("%s", msg::kInvalidStorageFile);
        return nullptr;
    }
    if (destination == nullptr) {
        destination = bufferWithCapacity(length);
        if (destination == nullptr) {
            vrelSetError("%s", msg::kOutOfMemory);
            return nullptr;
        }
    }
    if (count != 0) std::memcpy(destination->data, source->data + kHeaderSize, count);
    destination->len = count;
    return destination;
}

VrelBuffer *vrelLz4BufferDecompress(const VrelBuffer *source, VrelBuffer *destination) noexcept {
    if (source == nullptr) return nullptr;
    uint32_t length;
    if (!acceptHeader(source, kLz4Tag, length)) return nullptr;
    bool owned;
    VrelBuffer *out = compressedDestination(destination, length, owned);
    if (out == nullptr) return nullptr;
    uint32_t payload = source->len - kHeaderSize;
    if (payload > INT_MAX || length > INT_MAX) return refuseCorrupt(out, owned, length);
    int decoded = LZ4_decompress_safe(reinterpret_cast<const char *>(source->data + kHeaderSize),
                                      reinterpret_cast<char *>(out->data), static_cast<int>(payload),
                                      static_cast<int>(length));
    if (decoded < 0 || static_cast<uint32_t>(decoded) != length) return refuseCorrupt(out, owned, length);
    out->len = length;
    return out;
}

VrelBuffer *vrelZstdBufferDecompress(const VrelBuffer *source, VrelBuffer *destination) noexcept {
    if (source == nullptr) return nullptr;
    uint32_t length;
    if (!acceptHeader(source, kZstdTag, length)) return nullptr;
    bool owned;
    VrelBuffer *out = compressedDestination(destination, length, owned);
    if (out == nullptr) return nullptr;
    size_t decoded = ZSTD_decompress(out->data, length, source->data + kHeaderSize,
                                     source->len - kHeaderSize);
    if (ZSTD_isError(decoded) || decoded != length) return refuseCorrupt(out, owned, length);
    out->len = length;
    return out;
}

VrelBuffer *vrelBufferDecompress(const VrelBuffer *source, VrelBuffer *destination) noexcept {
    if (source == nullptr) return nullptr;
    if (!holdsHeader(source) || magicOf(source->data) != VREL_MAGIC || source->data[2] != kVersion) {
        vrelSetError("%s", msg::kInvalidStorageFile);
        return nullptr;
    }
    switch (source->data[3]) {
        case VREL_COMPRESS_LZ4: return vrelLz4BufferDecompress(source, destination);
        case VREL_COMPRESS_ZSTD: return vrelZstdBufferDecompress(source, destination);
        default: return vrelNoneBufferDecompress(source, destination);
    }
}

}  // extern "C"
