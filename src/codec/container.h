// The stored-object container's header and the checks every decoder shares: the one
// place that knows the byte layout, so encoders and decoders cannot disagree on it.
#ifndef VREL_CODEC_CONTAINER_H
#define VREL_CODEC_CONTAINER_H

#include <cstdint>
#include <span>

#include "vrel.h"

namespace vrel::codec {

inline constexpr uint32_t kHeaderSize = VREL_CONTAINER_HEADER_SIZE;
inline constexpr uint8_t kVersion = 1;

// Bytes 2 and 3 (version, method) read as one little-endian 16-bit word: the value each
// per-method decoder accepts.
constexpr uint16_t methodWord(uint8_t method) noexcept {
    return static_cast<uint16_t>(kVersion | (method << 8));
}

// Writes magic, version, method and the uncompressed length. The bytes are written one
// by one in little-endian order: on the little-endian target this is exactly the
// machine-order 32-bit header word, and the container stays byte-identical elsewhere.
void writeHeader(uint8_t *out, uint8_t method, uint32_t uncompressed) noexcept;

// A container's parts, read only after its length has been checked.
struct Parsed {
    uint16_t magic;
    uint16_t method_word;
    uint32_t uncompressed;
    std::span<const uint8_t> payload;
};

// Splits a container into header fields and payload. False (with the invalid-file
// message recorded) when it is too short to hold a header or has no storage.
bool parse(const VrelBuffer &source, Parsed &parsed) noexcept;

// The stored method's rule: as much of the file as the room holds (a ranged read
// fetches only that many), which the payload must then hold. False when it holds fewer.
bool storedCount(uint32_t declared, uint64_t payload, uint32_t room, uint32_t &count) noexcept;

// A new container of exactly header + payload_room bytes, its header still to be
// written: one allocation, never grown afterwards. NULL with a message when it would
// pass the largest object or memory runs out.
VrelBuffer *newContainer(uint64_t payload_room) noexcept;

// The payload room a compressor gets: its bound, the size that lets it never check for
// room, when a container of that size is still an object a read can address; else the
// file's length, which holds every payload the container takes (a longer one is stored
// instead, in the same room).
uint32_t compressorRoom(uint64_t bound, uint32_t length) noexcept;

// Makes out (a container with room for header + source) the stored container of source
// and returns it. The compressors fall back through here, so the output they already
// allocated, and whose pages they already touched, holds the stored bytes.
VrelBuffer *storeInto(VrelBuffer *out, const VrelBuffer &source) noexcept;

// The last step of both compressors: out (from newContainer) becomes the method's
// container when the compressed payload of `compressed` bytes (0: the compressor failed)
// is no larger than the file; otherwise the file is stored in out, whose room (at least
// the file's length) always holds it.
VrelBuffer *finishCompressed(VrelBuffer *out, const VrelBuffer &source, uint8_t method, uint64_t compressed) noexcept;

// The first checks of both decompressors: parse, then a container of this method only,
// and a given destination with room for the whole file (the too-short message if not).
bool parseCompressed(const VrelBuffer &source, uint8_t method, const VrelBuffer *destination,
                     Parsed &parsed) noexcept;

// Where a decoder writes: the caller's destination, or a new buffer holding at least
// size bytes that the decoder owns until it succeeds.
struct Target {
    VrelBuffer *buffer = nullptr;
    bool owned = false;
    uint8_t spare = 0;  // what an empty file decodes into when the buffer has no storage
};

// Prepares the target for size decoded bytes. NULL destination: a new buffer (message
// and false when it cannot be had). Given destination: false with a message when its
// storage is missing.
bool openTarget(VrelBuffer *destination, uint32_t size, Target &target) noexcept;

// Opens the target as openTarget does and gives where a decoder writes the size bytes:
// the buffer's storage, or the target's spare byte when it has none (an empty file), so
// a decoder is never handed a null pointer. NULL, with a message, when there is no target.
uint8_t *openOutput(VrelBuffer *destination, uint32_t size, Target &target) noexcept;

// Records the corrupt-payload message for a file of size bytes and gives NULL, for the
// decoder to return: its payload is not that file.
VrelBuffer *corruptPayload(uint32_t size) noexcept;

// Releases a target the decoder made itself, after a failure.
void dropTarget(Target &target) noexcept;

// The last step of both decompressors: the target's buffer holding the file when the
// decoder gave back exactly size bytes; otherwise NULL with the corrupt-payload message,
// the target dropped.
VrelBuffer *finishDecoded(Target &target, uint32_t size, bool exact) noexcept;

// True when the source is usable by an encoder; records a message for a record that
// claims bytes but has no storage, or one longer than the largest file.
bool encodable(const VrelBuffer &source) noexcept;

}  // namespace vrel::codec

#endif
