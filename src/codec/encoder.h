// Encoding with working memory kept from one container to the next, for a file system
// that flushes file after file: Zstandard's context is set up once rather than for
// every file. The public vrelBufferCompress is the same encoding without it.
#ifndef VREL_CODEC_ENCODER_H
#define VREL_CODEC_ENCODER_H

#include <cstdint>

#include "vrel.h"

struct ZSTD_CCtx_s;

namespace vrel::codec {

// The container vrelBufferCompress(source, type, level) makes, byte for byte, by the
// method's row in kMethods (methods.h), which gives a method that keeps memory between
// files its kept-memory encoder (encoder.cpp). Zstandard
// compresses with *kept: created on first use with its memory from the allocator hooks,
// and left there for the next call unless it has grown beyond kKeptZstdContextLimit, in
// which case it is released and *kept is NULL. Without memory for a context the file is
// compressed as vrelBufferCompress does it.
VrelBuffer *compressKeeping(const VrelBuffer *source, int32_t type, int32_t level, ZSTD_CCtx_s *&kept) noexcept;

// Releases a kept context (through the hooks) and sets it to NULL; NULL does nothing.
// Defined beside Zstandard's encoder in zstd.cpp, which alone knows the context.
void releaseZstdContext(ZSTD_CCtx_s *&kept) noexcept;

}  // namespace vrel::codec

#endif
