// What a listing page must be to answer the request it was sent for, and how the layer
// cuts and continues it: every entry under the prefix and after the marker, no more
// entries than were asked for, a truncated page that moves past the marker, and no entry
// that a C string cannot carry. Nothing here touches the network.
#ifndef VREL_HTTP_LISTING_RULES_H
#define VREL_HTTP_LISTING_RULES_H

#include <string_view>

#include "http/listing_page.h"

namespace vrel::http {

// Why a page does not answer the request it was sent for, or nullptr when it does: every
// entry lies under the prefix and after the marker; with a delimiter, no key holds one past
// the prefix (the service rolls such keys into a common prefix) and every common prefix
// ends at its first delimiter past the prefix, so a page that lost its delimiter on the
// way never reads as one level; a truncated page shows something, or the next one could
// repeat it for ever with a growing marker.
const char *pageOutsideRequest(const ListPage &page, std::string_view prefix, std::string_view marker,
                               std::string_view delimiter);

// Cuts a page larger than maxKeys (0 or less: no maximum) to the maximum, keys and common
// prefixes counted together in the byte order that merges them, and lets it continue
// after the last one kept, so no caller ever receives more entries than it made room for.
void cutToMaximum(ListPage &page, int maxKeys);

// Gives a truncated page without a next marker its last entry as one; false when the
// marker the next page would be asked with does not move past marker, as such a next page
// would repeat this one for ever. True for a page that is not truncated.
bool continuesPastMarker(ListPage &page, std::string_view marker);

// Leaves out the entries that no C string can carry: a key with a NUL byte would end early
// for a C caller, naming another object (which a delete or copy by prefix would then act
// on). Anyone who can write to the bucket can store one, so it costs the listing nothing
// else. The next marker keeps it: markers travel with their length, never as C strings.
// The page counts what it left out (leftOut), so a caller can learn that a prefix holds
// keys it cannot be handed.
void leaveOutNulEntries(ListPage &page);

}  // namespace vrel::http

#endif
