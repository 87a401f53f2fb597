// A checked listing page handed over to a caller of the seam: the page's entries on the
// caller's lists, in a pool of their own that the next page of the same listing replaces.
#ifndef VREL_HTTP_LISTING_ENTRIES_H
#define VREL_HTTP_LISTING_ENTRIES_H

#include <memory>
#include <string>

#include "http/listing_page.h"
#include "service_calls.h"

namespace vrel::http {

// A checked listing page with the answer its texts point into; it stays in one place
// from the parse on, so the views stay good wherever the page is handed.
struct ListedPage {
    std::string body;
    ListPage page;
};

// The pool that holds a listing page's entries: a pool of its own under the request's,
// replaced when the next page is asked for with the same parameters (whose entry list is
// then emptied first, as it would name entries that are gone). The backend reads each
// page before it asks for the next, so only one page at a time takes memory, however
// many pages a listing has.
aos_pool_t *pagePool(aos_pool_t *requestPool, oss_list_object_params_t *params);

// The page's entries in pool, which from now on owns the page: their texts point into
// its answer and decoded texts, with only the fields asked for (OSS_LIST_*) filled, and
// its common prefixes when they were asked for (a delimiter). False without memory; the
// entries are then not on the lists.
bool listEntries(aos_pool_t *pool, std::unique_ptr<ListedPage> listed, oss_list_object_params_t *params);

// The texts the reader keeps beside the key for the fields a caller asks for.
unsigned listedTexts(int fields);

}  // namespace vrel::http

#endif
