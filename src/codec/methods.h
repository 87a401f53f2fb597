// The container's compression methods, one row each: the method byte (the public
// VREL_COMPRESS_* value) and the functions that encode and decode it, and encode it with
// memory kept between files where the method keeps any. The entry points
// that pick a method, the stat's header reading and the flush's choice all read this
// table, so a new method is its codec file and one row here.
#ifndef VREL_CODEC_METHODS_H
#define VREL_CODEC_METHODS_H

#include <cstdint>
#include <span>

#include "vrel.h"

// Zstandard's compression context, which a file system keeps from one flush to the next.
struct ZSTD_CCtx_s;

namespace vrel::codec {

// Zstandard's encoder with a kept context (zstd.cpp): the container
// vrelZstdBufferCompress(source, level) makes, byte for byte, as encoder.h describes.
VrelBuffer *zstdCompressKeeping(const VrelBuffer *source, int32_t level, ZSTD_CCtx_s *&kept) noexcept;

struct Method {
    uint8_t id;
    VrelBuffer *(*compress)(const VrelBuffer *source, int32_t level) noexcept;
    VrelBuffer *(*decompress)(const VrelBuffer *source, VrelBuffer *destination) noexcept;
    // The same encoding with working memory kept between files (the flush's,
    // encoder.h); nullptr for a method that keeps none, which the flush encodes with
    // compress.
    VrelBuffer *(*compressKeeping)(const VrelBuffer *source, int32_t level, ZSTD_CCtx_s *&kept) noexcept;
};

inline constexpr Method kMethods[] = {
    {VREL_COMPRESS_NONE, [](const VrelBuffer *s, int32_t) noexcept { return vrelNoneBufferCompress(s); },
     vrelNoneBufferDecompress, nullptr},
    {VREL_COMPRESS_LZ4, [](const VrelBuffer *s, int32_t) noexcept { return vrelLz4BufferCompress(s); },
     vrelLz4BufferDecompress, nullptr},
    {VREL_COMPRESS_ZSTD, vrelZstdBufferCompress, vrelZstdBufferDecompress, zstdCompressKeeping},
};

// The stored method: what every unknown compression type means when encoding, and the
// decoder that refuses an unknown method byte.
inline constexpr const Method &kStoredMethod = kMethods[0];
static_assert(kStoredMethod.id == VREL_COMPRESS_NONE);

// The row of a method byte or compression type; nullptr for one no row has.
constexpr const Method *findMethod(int32_t id) noexcept {
    for (const Method &m : kMethods)
        if (m.id == id) return &m;
    return nullptr;
}

// The row a compression type encodes with: its own, or the stored method's.
constexpr const Method &encoderOf(int32_t type) noexcept {
    const Method *m = findMethod(type);
    return m != nullptr ? *m : kStoredMethod;
}

// Whether a compression type stores the bytes as they are, which a flush sends without
// building a container.
constexpr bool storedType(int32_t type) noexcept { return encoderOf(type).id == VREL_COMPRESS_NONE; }

}  // namespace vrel::codec

#endif
