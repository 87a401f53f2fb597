// The flush's encoder: each method as its row in kMethods encodes it, with the memory the
// row keeps between files where it keeps any (Zstandard's context).
#include "codec/encoder.h"

#include "codec/methods.h"

namespace vrel::codec {

VrelBuffer *compressKeeping(const VrelBuffer *source, int32_t type, int32_t level, ZSTD_CCtx_s *&kept) noexcept {
    const Method &method = encoderOf(type);
    if (method.compressKeeping == nullptr) return method.compress(source, level);
    return method.compressKeeping(source, level, kept);
}

}  // namespace vrel::codec
