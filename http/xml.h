// The XML bodies the layer reads and writes: error answers, listing pages, the ACL of an
// object, copy results and the multi-delete request. Nothing here touches the network.
#ifndef VREL_HTTP_XML_H
#define VREL_HTTP_XML_H

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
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

struct ErrorBody {
    std::string code;
    std::string message;
    std::string requestId;
};
// The Code, Message and RequestId of an <Error> answer; nullopt when the text is not
// such a document.
std::optional<ErrorBody> parseError(std::string_view xml);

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
    TextStore decoded;  // what the views above point at when not into the document
};

// A <ListBucketResult>, with keys, prefixes and the next marker percent-decoded when the
// answer says it is url-encoded, and of each entry's other texts those of `texts`.
// nullopt for a document that is malformed, is no listing, carries a size that is not a
// decimal number or a key that does not decode. The page's texts may point into xml.
std::optional<ListPage> parseListing(std::string_view xml, unsigned texts = kListedAllTexts);

// The general reader's view of a listing page (texts as the document has them, keys not
// yet decoded, of each entry's other texts those of `texts`): what parseListing falls back
// on for a page that is not of the usual shape, and the reference the usual-shape reader
// is held to. False for a document that is malformed or no listing.
bool scanListing(std::string_view xml, ListPage &page, bool &encoded, unsigned texts = kListedAllTexts);

// The Grant of an <AccessControlPolicy>; nullopt when the text is not one.
std::optional<std::string> parseAcl(std::string_view xml);

// Whether the text is one well-formed XML document whose root element has this name.
bool isDocument(std::string_view xml, const char *root);

// The quiet multi-delete body for these keys; nullopt when a key holds a character that
// XML cannot carry.
std::optional<std::string> deleteBody(const std::vector<std::string> &keys);

}  // namespace vrel::http

#endif
