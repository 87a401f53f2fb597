// The usual shape of a listing page, read without the general XML walk: elements with
// plain texts or with elements, white space between them, no attributes, no comments. A
// page in any other shape is left to the general reader, so this one only needs to be
// right on what it accepts, and is checked against the general reader on the same pages.
#ifndef VREL_HTTP_LISTING_SHAPE_H
#define VREL_HTTP_LISTING_SHAPE_H

#include <string_view>

#include "http/listing_page.h"

namespace vrel::http {

// Reads a listing page of the usual shape into page (texts as the document has them,
// keys not yet percent-decoded; of each entry's other texts those of `texts`) and encoded
// (the page says its texts are url-encoded). A text without references is a view of xml;
// one with references is decoded into the page's store. False, with page in no
// particular state, when the page has another shape; the general reader then decides
// what the page is.
bool readUsualListing(std::string_view xml, ListPage &page, bool &encoded, unsigned texts = kListedAllTexts);

}  // namespace vrel::http

#endif
