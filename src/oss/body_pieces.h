// A get's body list read as the codec reads fetched bytes, shared by the operations that
// decode what a ranged get returned (reads, and the header of a stat).
#ifndef VREL_OSS_BODY_PIECES_H
#define VREL_OSS_BODY_PIECES_H

#include <cstddef>
#include <cstdint>
#include <span>

#include "codec/fetched.h"
#include "service_calls.h"

namespace vrel {

// A get's body pieces as the codec reads them: each piece's bytes from pos to last, and
// no byte beyond the range the read asked for (a service may send more).
class BodyPieces final : public vrel::codec::Pieces {
public:
    BodyPieces(const aos_list_t *body, uint32_t limit) noexcept : body_(body), limit_(limit) { rewind(); }
    void rewind() noexcept override {
        node_ = body_->next;
        left_ = limit_;
    }
    std::span<const uint8_t> next() noexcept override {
        for (; node_ != body_ && left_ > 0; node_ = node_->next) {
            const auto *piece = reinterpret_cast<const aos_buf_t *>(node_);
            if (piece->pos == nullptr || piece->last <= piece->pos) continue;
            size_t size = static_cast<size_t>(piece->last - piece->pos);
            if (size > left_) size = left_;
            left_ -= static_cast<uint32_t>(size);
            node_ = node_->next;
            return {piece->pos, size};
        }
        return {};
    }
    // The bytes there are, counting none beyond the limit.
    uint32_t length() noexcept {
        uint32_t total = 0;
        rewind();
        for (std::span<const uint8_t> run = next(); !run.empty(); run = next())
            total += static_cast<uint32_t>(run.size());
        return total;
    }

private:
    const aos_list_t *body_;
    uint32_t limit_;
    const aos_list_t *node_ = nullptr;
    uint32_t left_ = 0;
};

// Puts an empty piece over size bytes at bytes on the body list, for the layer to fill
// (see oss_get_object_to_buffer): the answer then lands where it is to go, uncopied.
// repointPiece points a piece still empty at other storage, as a get's piece_filled may
// (aos_http_controller_t).
inline void repointPiece(aos_buf_t &piece, uint8_t *bytes, uint32_t size) noexcept {
    piece.start = piece.pos = piece.last = bytes;
    piece.end = bytes + size;
}
inline void supplyPiece(aos_list_t *body, aos_buf_t &piece, uint8_t *bytes, uint32_t size) noexcept {
    repointPiece(piece, bytes, size);
    aos_list_add_tail(&piece.node, body);
}

}  // namespace vrel

#endif
