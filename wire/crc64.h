// CRC-64/ECMA-182 as the object store reports it in x-oss-hash-crc64ecma (reflected,
// initial value and final xor all ones). Fast enough to check every byte moved.
#ifndef VREL_WIRE_CRC64_H
#define VREL_WIRE_CRC64_H

#include <cstddef>
#include <cstdint>

namespace vrel::wire {

// Continues a CRC over more bytes: crc64(crc64(0, a), b) == crc64(0, a + b).
uint64_t crc64(uint64_t crc, const void *data, size_t size) noexcept;

// The CRC of a + b from the CRCs of a and b and the length of b.
uint64_t crc64Combine(uint64_t crcA, uint64_t crcB, uint64_t sizeB) noexcept;

// The table-driven path alone, whatever the CPU offers: the reference the fast path is
// checked and measured against.
uint64_t crc64Portable(uint64_t crc, const void *data, size_t size) noexcept;
// Does crc64 use carry-less multiplication on this CPU?
bool crc64Accelerated() noexcept;

}  // namespace vrel::wire

#endif
