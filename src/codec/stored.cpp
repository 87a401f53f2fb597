// Method 0 of the container: the bytes as they are behind the header. Also the fallback
// of both compressors, so every source can be stored.
#include <cstring>

#include "codec/container.h"
#include "runtime/messages.h"

extern "C" {

VrelBuffer *vrelNoneBufferCompress(const VrelBuffer *source) noexcept {
    if (source == nullptr || !vrel::codec::encodable(*source)) return nullptr;
    VrelBuffer *out = vrel::codec::newContainer(source->len);
    return out != nullptr ? vrel::codec::storeInto(out, *source) : nullptr;
}

VrelBuffer *vrelNoneBufferDecompress(const VrelBuffer *source, VrelBuffer *destination) noexcept {
    if (source == nullptr) return nullptr;
    vrel::codec::Parsed parsed;
    if (!vrel::codec::parse(*source, parsed)) return nullptr;
    if (parsed.method_word != vrel::codec::methodWord(VREL_COMPRESS_NONE)) return nullptr;
    // A destination smaller than the file takes its first bytes, so the payload must
    // hold what is copied, not always the whole file.
    const uint32_t room = destination != nullptr ? destination->capacity : parsed.uncompressed;
    uint32_t count = 0;
    if (!vrel::codec::storedCount(parsed.uncompressed, parsed.payload.size(), room, count)) {
        vrelSetError("%s", vrel::msg::kInvalidStorageFile);
        return nullptr;
    }
    vrel::codec::Target target;
    if (!vrel::codec::openTarget(destination, parsed.uncompressed, target)) return nullptr;
    // memmove: a caller may decode a buffer into its own storage.
    if (count != 0) std::memmove(target.buffer->data, parsed.payload.data(), count);
    target.buffer->len = count;
    return target.buffer;
}

}  // extern "C"
