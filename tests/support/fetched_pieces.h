// The fetched bytes of a ranged read as the layer may hand them back: runs in memory of
// their own, split wherever the layer split them, or runs that already lie in the
// caller's memory (supplied pieces the layer filled). Shared by the unit tests and the
// fuzz target of the fetched-container decoder.
#ifndef VREL_TESTS_FETCHED_PIECES_H
#define VREL_TESTS_FETCHED_PIECES_H

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>
#include <vector>

#include "codec/fetched.h"

namespace vrel::testing {

class FetchedPieces final : public codec::Pieces {
public:
    // Copies bytes into runs of exactly these lengths, in order, and what is left into
    // one last run; each run in storage of exactly its size, so a read past one is a
    // sanitizer report. A zero length is skipped: the layer hands out no empty run.
    void copySplit(std::span<const uint8_t> bytes, const std::vector<size_t> &lengths) {
        for (size_t length : lengths) {
            if (length > bytes.size()) length = bytes.size();
            copy(bytes.first(length));
            bytes = bytes.subspan(length);
        }
        copy(bytes);
    }
    // A run that lies where the bytes already are.
    void borrow(std::span<const uint8_t> bytes) {
        if (!bytes.empty()) runs_.push_back(bytes);
    }

    void rewind() noexcept override { at_ = 0; }
    std::span<const uint8_t> next() noexcept override {
        return at_ < runs_.size() ? runs_[at_++] : std::span<const uint8_t>{};
    }

private:
    void copy(std::span<const uint8_t> bytes) {
        if (bytes.empty()) return;
        owned_.push_back(std::make_unique<uint8_t[]>(bytes.size()));
        std::memcpy(owned_.back().get(), bytes.data(), bytes.size());
        runs_.emplace_back(owned_.back().get(), bytes.size());
    }

    std::vector<std::unique_ptr<uint8_t[]>> owned_;
    std::vector<std::span<const uint8_t>> runs_;
    size_t at_ = 0;
};

}  // namespace vrel::testing

#endif
