// Request signing, version 1: the string to sign and its HMAC-SHA1 signature. Shared by
// the client that signs and the local server that checks.
#ifndef VREL_WIRE_SIGNATURE_H
#define VREL_WIRE_SIGNATURE_H

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vrel::wire {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// "/BUCKET/KEY" with the key raw, "/BUCKET/" for a bucket request (empty key), "/" when
// the bucket is empty; then the sub-resources (e.g. {"acl",""}, {"delete",""}) sorted,
// as "?acl" or "?name=value", joined with "&".
std::string canonicalResource(std::string_view bucket, std::string_view key,
                              const HeaderList &subResources);

// VERB \n Content-MD5 \n Content-Type \n Date \n CanonicalizedOSSHeaders Resource.
// headers holds every request header (any case); Content-MD5, Content-Type, Date and the
// x-oss-* headers are picked from it. When x-oss-date is present it stands in the Date
// slot.
std::string stringToSign(std::string_view verb, const HeaderList &headers,
                         std::string_view resource);

// base64(HMAC-SHA1(secret, stringToSign)).
std::string signature(std::string_view secret, std::string_view stringToSign);

// "OSS " + id + ":" + signature.
std::string authorization(std::string_view keyId, std::string_view secret,
                          std::string_view stringToSign);

// Does the sub-resource name take part in the signature? (acl, delete, ...; not the
// listing parameters.)
bool isSubResource(std::string_view name);

}  // namespace vrel::wire

#endif
