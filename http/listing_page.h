// The page of a listing as both of its readers give it (the usual-shape reader of
// listing_shape.h and the general one of xml.h), with the store its decoded texts live in
// and the element-name test both ask many times per entry. Neither reader is needed to
// use a page, so both include this and neither includes the other.
#ifndef VREL_HTTP_LISTING_PAGE_H
#define VREL_HTTP_LISTING_PAGE_H

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>
#include <utility>
#include <vector>

namespace vrel::http {

// An element name against a literal, with the length known at compile time so the
// comparison is a few instructions rather than a library call: both listing readers ask
// it many times per entry.
template <size_t N>
bool nameIs(std::string_view name, const char (&literal)[N]) {
    if (name.size() != N - 1) return false;
    for (size_t i = 0; i < N - 1; ++i)
        if (name[i] != literal[i]) return false;
    return true;
}

// Texts of a listing page that are not the document's own bytes (a text with entities or
// percent-escapes, decoded), each at an address that stays put for the store's life, so
// a page can point at them as it points into the document. Chunks grow as texts come;
// most pages need one chunk or none.
class TextStore {
public:
    TextStore() = default;
    TextStore(TextStore &&other) noexcept
        : chunks_(std::move(other.chunks_)), at_(std::exchange(other.at_, nullptr)),
          left_(std::exchange(other.left_, 0)) {}
    TextStore &operator=(TextStore &&other) noexcept {
        chunks_ = std::move(other.chunks_);
        at_ = std::exchange(other.at_, nullptr);
        left_ = std::exchange(other.left_, 0);
        return *this;
    }
    // size bytes to write a text into; they stay where they are until the store goes.
    char *room(size_t size);
    // A copy of text that lasts as long as the store.
    std::string_view keep(std::string_view text);
    // Gives back the end of the last room asked for that its text did not use.
    void shrinkLast(size_t unused) { left_ += unused; at_ -= unused; }

private:
    std::vector<std::unique_ptr<char[]>> chunks_;
    char *at_ = nullptr;
    size_t left_ = 0;
};

// Which texts of its entries a listing reader keeps besides the key, which the layer
// checks on every page, and the size, which is a number: the others are read past (and
// still checked for their shape) and stay empty.
enum ListedTexts : unsigned {
    kListedLastModified = 1u << 0,
    kListedOwnerName = 1u << 1,
    kListedAllTexts = kListedLastModified | kListedOwnerName,
};

// One entry of a page. The texts point into the document read or into the page's store;
// the caller keeps the document as long as the page.
struct ListedObject {
    std::string_view key;
    std::string_view lastModified;  // empty unless kListedLastModified was asked for
    std::string_view ownerName;     // the owner's DisplayName; empty unless kListedOwnerName
    int64_t size = 0;
};

struct ListPage {
    bool truncated = false;
    std::string_view nextMarker;
    std::vector<ListedObject> objects;
    std::vector<std::string_view> commonPrefixes;
    size_t leftOut = 0;  // entries taken off the lists above by leaveOutNulEntries
    TextStore decoded;  // what the views above point at when not into the document
};

}  // namespace vrel::http

#endif
