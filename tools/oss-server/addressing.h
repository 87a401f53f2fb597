// What a request of the object service addresses: the bucket and key from the Host and
// the path (path style for IP and localhost hosts and the service's own domain,
// virtual-hosted otherwise), the query
// and its signed sub-resources, and the operation it asks for (for fault matching and
// dispatch).
#ifndef VREL_OSS_SERVER_ADDRESSING_H
#define VREL_OSS_SERVER_ADDRESSING_H

#include <optional>
#include <string>
#include <string_view>

#include "control.h"
#include "http.h"

namespace vrel::server {

struct Call {
    std::string host;          // Host without port, lower case
    std::string bucket;        // empty: the service itself
    std::string key;           // decoded; empty: a bucket request
    Pairs query;
    Pairs subResources;        // the query parameters that are signed
    RequestInfo info;          // method, operation, bucket, key, first sub-resource
    bool foreignHost = false;  // the Host is neither the domain nor a name under it
};

// The call a request makes; nullopt when its path or query cannot be decoded. domain: the
// service's own host name (empty: none), where BUCKET.domain addresses BUCKET and the
// domain itself is path style; without one, the bucket is the Host's first label.
std::optional<Call> addressOf(const Request &req, std::string_view domain);

// A key the service stores: 1 to 1023 bytes of valid UTF-8, not starting with / or \.
bool validObjectName(std::string_view key);

// The value of the first query parameter of that name; null when absent.
const std::string *queryValue(const Pairs &query, std::string_view name);

}  // namespace vrel::server

#endif
