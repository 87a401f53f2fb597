// The shared XML pieces of the object service's answers.
#include "answers.h"

#include "wire/chars.h"
#include "wire/text.h"

namespace vrel::server {
namespace {

// The longest Host echoed in an error: a host name and a port. An answer to a request
// nobody signed must not grow with what its sender put in the head.
constexpr size_t kLongestEchoedHost = 255 + 6;

}  // namespace

// Builds XML answers as strings and hands them to xmlAnswer, which sets the content type and
// status. Text that comes from requests or stored objects passes through this function, or is
// percent-encoded in a listing, before it is joined to the markup. Each answer owns its finished
// text, so the views and spans passed in need to live only until the call returns.
std::string xmlText(std::string_view raw) { return wire::xmlEscapeAny(raw); }

Response xmlAnswer(std::string text, int status) { return bodyAnswer(status, "application/xml", std::move(text)); }

Response errorAnswer(const Request &req, int status, std::string_view code, std::string_view message,
                     std::string_view extraXml) {
    // Statuses below 300 carry no body, so code, message and extraXml are ignored for them.
    if (status < 300) {
        Response r;
        r.status = status;
        return r;
    }
    const std::string *host = req.header("Host");
    // The limit is 261 bytes, counted before escaping; a longer Host leaves <HostId> empty rather
    // than cut short.
    if (host && host->size() > kLongestEchoedHost) host = nullptr;
    // extraXml is inserted as markup without escaping, so callers must escape the values inside it
    // themselves.
    return xmlAnswer(std::string(kXmlDecl) + "<Error>\n  <Code>" + xmlText(code) + "</Code>\n  <Message>" +
                         xmlText(message) + "</Message>\n  <RequestId>" + "</RequestId>\n  <HostId>" +
                         xmlText(host ? *host : "") + "</HostId>\n" + std::string(extraXml) + "</Error>\n",
                     status);
}

Response copyAnswer(std::string_view etag, std::time_t mtime) {
    return xmlAnswer(std::string(kXmlDecl) + "<CopyObjectResult>\n  <ETag>" + xmlText(etag) +
                     "</ETag>\n  <LastModified>" + wire::isoDate(mtime) + "</LastModified>\n</CopyObjectResult>\n");
}

Response aclAnswer(std::string_view owner) {
    std::string id = xmlText(owner);
    return xmlAnswer(std::string(kXmlDecl) + "<AccessControlPolicy><Owner><ID>" + id + "</ID><DisplayName>" + id +
                     "</DisplayName></Owner><AccessControlList><Grant>default</Grant></AccessControlList>"
                     "</AccessControlPolicy>");
}

// Lists the keys it is given in their order, without checking whether an object existed for each.
// With quiet set, keys is not read.
Response deleteAnswer(std::span<const std::string> keys, bool quiet) {
    std::string x(kXmlDecl);
    if (quiet) return xmlAnswer(x + "<DeleteResult/>\n");
    x += "<DeleteResult>\n";
    for (const auto &key : keys) x += "<Deleted>\n<Key>" + xmlText(key) + "</Key>\n</Deleted>\n";
    return xmlAnswer(x + "</DeleteResult>\n");
}

Response listingAnswer(const ListingPage &page) {
    // One choice for the whole page, so keys, prefixes, markers and the delimiter share a form and
    // a client can decode them alike. The bucket, ETag and owner are XML-escaped in either case.
    auto out = [&](std::string_view s) { return page.urlEncoded ? wire::percentEncode(s, false) : xmlText(s); };
    std::string x(kXmlDecl);
    x += "<ListBucketResult>\n<Name>" + xmlText(page.bucket) + "</Name>\n<Prefix>" + out(page.prefix) +
         "</Prefix>\n<Marker>" + out(page.marker) + "</Marker>\n<MaxKeys>" + std::to_string(page.maxKeys) +
         "</MaxKeys>\n<Delimiter>" + out(page.delimiter) + "</Delimiter>\n";
    if (page.urlEncoded) x += "<EncodingType>url</EncodingType>\n";
    x += std::string("<IsTruncated>") + (page.truncated ? "true" : "false") + "</IsTruncated>\n";
    // nextMarker is ignored on a page that is not truncated, so a caller that sets it must also
    // set truncated for it to appear.
    if (page.truncated) x += "<NextMarker>" + out(page.nextMarker) + "</NextMarker>\n";
    // The owner is the same for every object, so it is escaped once outside the loop.
    std::string owner = xmlText(page.owner);
    for (const auto &o : page.contents) {
        x += "<Contents>\n<Key>" + out(o.key) + "</Key>\n<LastModified>" + wire::isoDate(o.meta.mtime) +
             "</LastModified>\n<ETag>" + xmlText(o.meta.etag) + "</ETag>\n<Type>Normal</Type>\n<Size>" +
             std::to_string(o.meta.size) + "</Size>\n<StorageClass>Standard</StorageClass>\n<Owner>\n<ID>" +
             owner + "</ID>\n<DisplayName>" + owner + "</DisplayName>\n</Owner>\n</Contents>\n";
    }
    // Common prefixes follow all the objects instead of being merged with them by key order.
    for (const auto &p : page.prefixes) x += "<CommonPrefixes>\n<Prefix>" + out(p) + "</Prefix>\n</CommonPrefixes>\n";
    x += "</ListBucketResult>\n";
    return xmlAnswer(std::move(x));
}

}  // namespace vrel::server
