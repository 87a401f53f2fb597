// The XML bodies the layer reads and writes: error answers, listing pages, the ACL of an
// object, copy results and the multi-delete request. Nothing here touches the network.
#ifndef VREL_HTTP_XML_H
#define VREL_HTTP_XML_H

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "http/listing_page.h"

namespace vrel::http {

struct ErrorBody {
    std::string code;
    std::string message;
    std::string requestId;
};
// The Code, Message and RequestId of an <Error> answer; nullopt when the text is not
// such a document.
std::optional<ErrorBody> parseError(std::string_view xml);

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
