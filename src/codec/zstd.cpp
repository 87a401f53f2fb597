// Method 2 of the container: the file as one Zstandard frame, chosen for size.
// ZSTD_createCCtx_advanced, for a context whose memory comes from the allocator hooks,
// is in the library's advanced part.
#define ZSTD_STATIC_LINKING_ONLY
#include <zstd.h>
#include <zstd_errors.h>

#include "codec/container.h"
#include "codec/encoder.h"
#include "codec/methods.h"
#include "runtime/limits.h"
#include "runtime/buffer_internal.h"
#include "runtime/messages.h"

namespace {

// A frame that does not state its length still cannot expand more than this: every
// block of at most 128 KiB takes a 3-byte header and at least one byte. A header
// claiming more is refused before a buffer is allocated for it.
constexpr uint64_t kMaxExpansion = ZSTD_BLOCKSIZE_MAX / 4;

// The Zstandard container of source; with a context, made in it (the same bytes as
// without: a context compresses at the level asked, whatever it did before).
VrelBuffer *zstdCompress(const VrelBuffer *source, int32_t level, ZSTD_CCtx *context) noexcept {
    if (source == nullptr || !vrel::codec::encodable(*source)) return nullptr;
    const uint32_t len = source->len;
    const size_t bound = ZSTD_compressBound(len);
    if (ZSTD_isError(bound)) return vrelNoneBufferCompress(source);
    const uint32_t room = vrel::codec::compressorRoom(bound, len);
    VrelBuffer *out = vrel::codec::newContainer(room);
    if (out == nullptr) return nullptr;
    if (level < ZSTD_minCLevel()) level = ZSTD_minCLevel();
    if (level > ZSTD_maxCLevel()) level = ZSTD_maxCLevel();
    static const uint8_t empty = 0;
    const uint8_t *in = source->data != nullptr ? source->data : &empty;
    uint8_t *payload = out->data + vrel::codec::kHeaderSize;
    size_t result = context != nullptr ? ZSTD_compressCCtx(context, payload, room, in, len, level)
                                       : ZSTD_compress(payload, room, in, len, level);
    // A context that cannot get its working memory through the hooks leaves the file to
    // the compressor's own allocation, so the container is the same either way.
    if (context != nullptr && ZSTD_getErrorCode(result) == ZSTD_error_memory_allocation)
        result = ZSTD_compress(payload, room, in, len, level);
    // 0 tells a failure apart: a frame is never empty.
    return vrel::codec::finishCompressed(out, *source, VREL_COMPRESS_ZSTD, ZSTD_isError(result) ? 0 : result);
}

// A kept context's memory, through the hooks as they are at each call.
void *hookAlloc(void *, size_t size) { return VREL_ALLOC(size); }
void hookFree(void *, void *block) {
    if (block != nullptr) VREL_FREE(block);
}

}  // namespace

namespace vrel::codec {

VrelBuffer *zstdCompressKeeping(const VrelBuffer *source, int32_t level, ZSTD_CCtx_s *&kept) noexcept {
    if (kept == nullptr) kept = ZSTD_createCCtx_advanced(ZSTD_customMem{hookAlloc, hookFree, nullptr});
    VrelBuffer *out = zstdCompress(source, level, kept);
    if (kept != nullptr && ZSTD_sizeof_CCtx(kept) > kKeptZstdContextLimit) releaseZstdContext(kept);
    return out;
}

void releaseZstdContext(ZSTD_CCtx_s *&kept) noexcept {
    ZSTD_freeCCtx(kept);
    kept = nullptr;
}

}  // namespace vrel::codec

extern "C" {

VrelBuffer *vrelZstdBufferCompress(const VrelBuffer *source, int32_t level) noexcept {
    return zstdCompress(source, level, nullptr);
}

VrelBuffer *vrelZstdBufferDecompress(const VrelBuffer *source, VrelBuffer *destination) noexcept {
    if (source == nullptr) return nullptr;
    vrel::codec::Parsed parsed;
    if (!vrel::codec::parseCompressed(*source, VREL_COMPRESS_ZSTD, destination, parsed)) return nullptr;
    const uint32_t size = parsed.uncompressed;
    // The frame states its own length; a header that disagrees is refused before any
    // buffer is allocated for it.
    const unsigned long long declared = ZSTD_getFrameContentSize(parsed.payload.data(), parsed.payload.size());
    const bool plausible = declared == ZSTD_CONTENTSIZE_UNKNOWN ? size <= kMaxExpansion * parsed.payload.size()
                                                                 : declared == size;
    if (declared == ZSTD_CONTENTSIZE_ERROR || !plausible) return vrel::codec::corruptPayload(size);
    vrel::codec::Target target;
    uint8_t *out = vrel::codec::openOutput(destination, size, target);
    if (out == nullptr) return nullptr;
    const size_t got = ZSTD_decompress(out, size, parsed.payload.data(), parsed.payload.size());
    // The decoder takes memory for its state: a lack of it says nothing of the payload.
    if (ZSTD_isError(got) && ZSTD_getErrorCode(got) == ZSTD_error_memory_allocation) {
        vrel::codec::dropTarget(target);
        vrelSetError("%s", vrel::msg::kOutOfMemory);
        return nullptr;
    }
    return vrel::codec::finishDecoded(target, size, !ZSTD_isError(got) && got == size);
}

}  // extern "C"
