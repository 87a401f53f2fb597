// The store of a listing page's decoded texts.
#include "http/listing_page.h"

#include <algorithm>
#include <cstring>

namespace vrel::http {
namespace {

constexpr size_t kStoreChunk = 16 * 1024;

}  // namespace

char *TextStore::room(size_t size) {
    if (size > left_) {
        size_t chunk = std::max(size, kStoreChunk);
        // Not zeroed: every byte handed out is written before it is read.
        chunks_.push_back(std::make_unique_for_overwrite<char[]>(chunk));
        at_ = chunks_.back().get();
        left_ = chunk;
    }
    char *out = at_;
    at_ += size;
    left_ -= size;
    return out;
}

std::string_view TextStore::keep(std::string_view text) {
    if (text.empty()) return {};
    char *out = room(text.size());
    std::memcpy(out, text.data(), text.size());
    return {out, text.size()};
}

}  // namespace vrel::http
