// The XML answers of the object service: the declaration, text that any key can go into,
// an answer with an XML body, the <Error> body the real service sends, and the documents
// of the operations that answer with one (copy, ACL, multi-delete, a listing page).
#ifndef VREL_OSS_SERVER_ANSWERS_H
#define VREL_OSS_SERVER_ANSWERS_H

#include <ctime>
#include <span>
#include <string>
#include <string_view>

#include "http.h"
#include "store.h"

namespace vrel::server {

inline constexpr std::string_view kXmlDecl = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";

// XML text for any bytes: what XML 1.0 cannot carry is written as a character reference,
// as close as an answer without encoding-type=url can come.
std::string xmlText(std::string_view raw);

// An answer of status whose body is the XML document text.
Response xmlAnswer(std::string text, int status = 200);

// An error answer with its XML body (none below 300). The request id is filled in when
// the answer is finished; the Host is echoed in <HostId> unless it is longer than a host
// name and a port.
Response errorAnswer(const Request &req, int status, std::string_view code, std::string_view message,
                     std::string_view extraXml = {});

// The <CopyObjectResult> answer of a copy: the new object's ETag and time.
Response copyAnswer(std::string_view etag, std::time_t mtime);
// The <AccessControlPolicy> answer of an ACL query: the owner's, with the default grant.
Response aclAnswer(std::string_view owner);
// The <DeleteResult> answer of a multi-delete: each key deleted, or none when quiet.
Response deleteAnswer(std::span<const std::string> keys, bool quiet);

// A page of a bucket's listing: what was asked, and the objects and common prefixes found,
// each in key order.
struct ListingPage {
    std::string_view bucket, prefix, marker, delimiter;
    int maxKeys = 0;
    bool urlEncoded = false;       // encoding-type=url: keys, prefixes and markers percent-encoded
    bool truncated = false;
    std::string_view nextMarker;   // the page's last entry; written when truncated
    std::string_view owner;        // the owner every object shows
    std::span<const ListedObject> contents;
    std::span<const std::string> prefixes;
};

// The <ListBucketResult> answer of a page.
Response listingAnswer(const ListingPage &page);

}  // namespace vrel::server

#endif
