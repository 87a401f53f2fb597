// Decoding a container as a ranged read receives it: in body pieces, and cut to the
// range that was asked for. The same rules as the one-buffer decoders, from the same
// header code, so the read path knows nothing of the layout.
#ifndef VREL_CODEC_FETCHED_H
#define VREL_CODEC_FETCHED_H

#include <cstdint>
#include <span>

namespace vrel::codec {

// The fetched bytes as runs, in order. next() gives an empty run at the end; rewind()
// starts again from the first byte.
class Pieces {
public:
    virtual void rewind() noexcept = 0;
    virtual std::span<const uint8_t> next() noexcept = 0;

protected:
    ~Pieces() = default;
};

// Copies the fetched bytes from byte skip on into at most room bytes at out and returns
// the count copied. A run that already lies where it is to go (the layer wrote it into
// out itself) is left in place.
uint32_t copyFetched(Pieces &pieces, uint32_t skip, uint8_t *out, uint32_t room) noexcept;

// What decoding the fetched bytes gave.
struct Decoded {
    // Bytes written to the destination; 0 for a refused container (with the decoder's
    // message); -1 with a message when the object ends before what its header declares,
    // its header names a method no decoder has, or there was no memory to decode.
    int32_t delivered = 0;
    bool stored = false;    // a stored container: its first bytes were delivered
    uint32_t declared = 0;  // the header's length of the file
};

// Decodes the container at the start of the first `fetched` bytes into the destination,
// as vrelBufferDecompress decodes the same bytes in one buffer: a stored payload is
// copied straight from the pieces; a compressed one is decoded where it lies when the
// fetched bytes are runs that follow each other in memory, apart from the destination
// (one span, as a reader that has the answer land in its own scratch arranges), and
// gathered into one scratch buffer of exactly the fetched size first, since a codec
// needs its input whole. The fetched bytes
// are taken to be all the object holds up to the room asked for, so a stored payload
// shorter than the part of the file that fits is a cut object. A container declaring
// more than the largest file is none this library wrote, and is refused.
Decoded decodeFetched(Pieces &pieces, uint32_t fetched, uint8_t *destination, uint32_t capacity) noexcept;

}  // namespace vrel::codec

#endif
