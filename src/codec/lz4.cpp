// Method 1 of the container: the file as one LZ4 block, chosen for speed.
#include <lz4.h>

#include "codec/container.h"
#include "runtime/buffer_internal.h"

namespace {

// One byte of an LZ4 block expands to at most 255 bytes, so a header claiming more than
// that is forged or damaged, and no buffer is allocated for it.
constexpr uint64_t kMaxExpansion = 255;

}  // namespace

extern "C" {

VrelBuffer *vrelLz4BufferCompress(const VrelBuffer *source) noexcept {
    if (source == nullptr || !vrel::codec::encodable(*source)) return nullptr;
    const uint32_t len = source->len;
    // LZ4 takes int sizes up to its own limit; beyond it the bytes are stored.
    if (len > LZ4_MAX_INPUT_SIZE) return vrelNoneBufferCompress(source);
    const int bound = LZ4_compressBound(static_cast<int>(len));
    if (bound <= 0) return vrelNoneBufferCompress(source);
    const uint32_t room = vrel::codec::compressorRoom(static_cast<uint64_t>(bound), len);
    VrelBuffer *out = vrel::codec::newContainer(room);
    if (out == nullptr) return nullptr;
    static const char empty = 0;
    const char *in = source->data != nullptr ? reinterpret_cast<const char *>(source->data) : &empty;
    const int result = LZ4_compress_default(in, reinterpret_cast<char *>(out->data + vrel::codec::kHeaderSize),
                                            static_cast<int>(len), static_cast<int>(room));
    const uint64_t compressed = result > 0 ? static_cast<uint64_t>(result) : 0;
    return vrel::codec::finishCompressed(out, *source, VREL_COMPRESS_LZ4, compressed);
}

VrelBuffer *vrelLz4BufferDecompress(const VrelBuffer *source, VrelBuffer *destination) noexcept {
    if (source == nullptr) return nullptr;
    vrel::codec::Parsed parsed;
    if (!vrel::codec::parseCompressed(*source, VREL_COMPRESS_LZ4, destination, parsed)) return nullptr;
    const uint32_t size = parsed.uncompressed;
    const uint64_t payload = parsed.payload.size();
    if (size > INT32_MAX || payload > INT32_MAX || size > kMaxExpansion * payload)
        return vrel::codec::corruptPayload(size);
    vrel::codec::Target target;
    uint8_t *out = vrel::codec::openOutput(destination, size, target);
    if (out == nullptr) return nullptr;
    const int got = LZ4_decompress_safe(reinterpret_cast<const char *>(parsed.payload.data()), reinterpret_cast<char *>(out),
                                        static_cast<int>(payload), static_cast<int>(size));
    return vrel::codec::finishDecoded(target, size, got >= 0 && static_cast<uint32_t>(got) == size);
}

}  // extern "C"
