// The size limits of the library, each in one place with the reason it has that value.
#ifndef VREL_RUNTIME_LIMITS_H
#define VREL_RUNTIME_LIMITS_H

#include <cstddef>
#include <cstdint>

#include "vrel.h"

namespace vrel {

// Largest capacity a buffer may have: its sizes are 32-bit, and the library's byte
// counts are signed 32-bit where they reach callers.
inline constexpr uint32_t kMaxBufferCapacity = 0x80000000u;

// Largest stored object: reads address it with signed 32-bit offsets and ranges, so its
// last byte must sit at INT32_MAX at most.
inline constexpr uint32_t kMaxContainerSize = INT32_MAX;

// Largest file: its container (8-byte header and payload, never longer than the file)
// still fits kMaxContainerSize. A write past it is refused; the encoders refuse larger
// sources, and every file up to it can be written and read back.
inline constexpr uint32_t kMaxFileSize = VREL_MAX_FILE_SIZE;
static_assert(kMaxFileSize == kMaxContainerSize - VREL_CONTAINER_HEADER_SIZE, "the largest file's container is the largest object");

// Largest write buffer a file system keeps from a closed file for the next one: the next
// file then fills pages already mapped instead of faulting in and zeroing fresh ones,
// which costs more than the copy itself. A buffer grows from 8 KiB by doubling, so every
// file up to 256 MiB has a capacity of at most this and keeps it; a larger file's (512 MiB
// and up) goes back to the allocator when its file closes.
inline constexpr uint32_t kKeptWriteBufferLimit = uint32_t{256} << 20;

// Largest Zstandard context a file system keeps between flushes: setting one up costs
// about as much as compressing a 1 MiB file at a fast level. 16 MiB holds the context
// of every level up to 9 whatever the file's size; the slow levels' contexts are
// released after each flush, whose compression outweighs their set-up anyway.
inline constexpr size_t kKeptZstdContextLimit = size_t{16} << 20;

// Largest scratch a file system keeps from one read of a compressed file for the next:
// the answer lands in it and is decoded from there, and a warm scratch costs no page
// faults. It holds the container of a file up to kKeptWriteBufferLimit, so the files a
// file system keeps write memory for read back the same way; a read that may fetch more
// has its answer land as a stored file's does and gathers it into a scratch of its own,
// released after the read.
inline constexpr uint32_t kKeptReadScratchLimit = kKeptWriteBufferLimit + VREL_CONTAINER_HEADER_SIZE;

// Most memory a file system's request pools keep between requests (ossInitPool): enough
// for a small request's pool and the first body pieces of a larger answer to be reused
// without asking the C library again; a larger answer's pool memory goes back to it.
inline constexpr size_t kKeptRequestPoolBytes = size_t{256} << 10;

}  // namespace vrel

#endif
