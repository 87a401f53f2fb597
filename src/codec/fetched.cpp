// Containers decoded from the body pieces of a ranged read.
#include "codec/fetched.h"

#include <cstdint>
#include <cstring>

#include "codec/container.h"
#include "codec/methods.h"
#include "runtime/buffer_internal.h"
#include "runtime/messages.h"
#include "vrel.h"

namespace vrel::codec {
namespace {

// Whether a run shares a byte with the room at destination: a codec cannot read and
// write the same memory.
bool overlaps(std::span<const uint8_t> run, const uint8_t *destination, uint32_t room) noexcept {
    const auto begin = reinterpret_cast<uintptr_t>(run.data()), end = begin + run.size();
    const auto to = reinterpret_cast<uintptr_t>(destination);
    return begin < to + room && to < end;
}

// The fetched bytes as one span when each run starts where the one before it ends;
// otherwise an empty one.
std::span<const uint8_t> contiguous(Pieces &pieces) noexcept {
    pieces.rewind();
    const std::span<const uint8_t> first = pieces.next();
    size_t size = first.size();
    for (std::span<const uint8_t> run = pieces.next(); !run.empty(); run = pieces.next()) {
        if (run.data() != first.data() + size) return {};
        size += run.size();
    }
    return {first.data(), size};
}

}  // namespace

// Starts from the first byte at every call, so decodeFetched can read the header and then the
// body. With runs of 5 and 10 bytes, skip 8 and room 4, the first run is passed over and 4 bytes
// are taken from offset 3 of the second.
uint32_t copyFetched(Pieces &pieces, uint32_t skip, uint8_t *out, uint32_t room) noexcept {
    pieces.rewind();
    uint32_t got = 0;
    for (std::span<const uint8_t> run = pieces.next(); !run.empty() && got < room; run = pieces.next()) {
        if (run.size() <= skip) {
            skip -= static_cast<uint32_t>(run.size());
            continue;
        }
        run = run.subspan(skip);
        skip = 0;
        const size_t size = run.size() < room - got ? run.size() : room - got;
        // memmove, because a run may overlap the place it goes to.
        if (run.data() != out + got) std::memmove(out + got, run.data(), size);
        got += static_cast<uint32_t>(size);
    }
    return got;
}

Decoded decodeFetched(Pieces &pieces, uint32_t fetched, uint8_t *destination, uint32_t capacity) noexcept {
    Decoded decoded;
    uint8_t header[kHeaderSize];
    Parsed parsed;
    // Nothing is read before the length says the header is there.
    if (fetched < kHeaderSize || copyFetched(pieces, 0, header, kHeaderSize) != kHeaderSize ||
        !parse(VrelBuffer{kHeaderSize, kHeaderSize, header}, parsed)) {
        vrelSetError("%s", msg::kInvalidStorageFile);
        return decoded;
    }
    if (parsed.magic == VREL_MAGIC && parsed.uncompressed > kMaxFileSize) {
        vrelSetError("%s", msg::kInvalidStorageFile);
        return decoded;
    }
    // A container of a method no decoder has is a damaged object: the read fails, it does
    // not end the file.
    if (parsed.magic == VREL_MAGIC && findMethod(parsed.method_word >> 8) == nullptr) {
        vrelSetError("%s", msg::kInvalidStorageFile);
        decoded.delivered = -1;
        return decoded;
    }
    if (parsed.magic == VREL_MAGIC && parsed.method_word == methodWord(VREL_COMPRESS_NONE)) {
        uint32_t count = 0;
        if (!storedCount(parsed.uncompressed, fetched - kHeaderSize, capacity, count)) {
            vrelSetError(msg::kShortObject, static_cast<unsigned>(parsed.uncompressed),
                         static_cast<unsigned>(fetched - kHeaderSize));
            decoded.delivered = -1;
            return decoded;
        }
        decoded.delivered = static_cast<int32_t>(copyFetched(pieces, kHeaderSize, destination, count));
        decoded.stored = true;
        decoded.declared = parsed.uncompressed;
        return decoded;
    }
    // The whole container in one run of memory apart from the destination (the reader
    // had it land in memory kept for it) decodes from there; otherwise it is gathered
    // into a scratch sized once, before the copy, so gathering never reallocates.
    const std::span<const uint8_t> run = contiguous(pieces);
    VrelBuffer *scratch = nullptr;
    VrelBuffer whole{fetched, fetched, const_cast<uint8_t *>(run.data())};
    if (run.size() != fetched || overlaps(run, destination, capacity)) {
        scratch = bufferOfExactly(fetched);
        if (scratch == nullptr) {
            vrelSetError("%s", msg::kOutOfMemory);
            decoded.delivered = -1;
            return decoded;
        }
        scratch->len = copyFetched(pieces, 0, scratch->data, fetched);
        whole = *scratch;
    }
    VrelBuffer into{0, capacity, destination};
    if (vrelBufferDecompress(&whole, &into) != nullptr) decoded.delivered = static_cast<int32_t>(into.len);
    // A decoder without memory for its state refused nothing: the read fails, it does
    // not end the file.
    else if (std::strcmp(vrelGetLastError(), msg::kOutOfMemory) == 0) decoded.delivered = -1;
    decoded.declared = parsed.uncompressed;
    vrelBufferFree(scratch);
    return decoded;
}

}  // namespace vrel::codec
