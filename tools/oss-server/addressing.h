// What a request of the object service addresses: the bucket and key from the Host and
// the path (path style for IP and localhost hosts, virtual-hosted otherwise), the query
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
};

// The call a request makes; nullopt when its path or query cannot be decoded.
std::optional<Call> addressOf(const Request &req);

// A key the service stores: 1 to 1023 bytes of valid UTF-8, not starting with / or \.
bool validObjectName(std::string_view key);

// The value of the first query parameter of that name; null when absent.
const std::string *queryValue(const Pairs &query, std::string_view name);

}  // namespace vrel::server

#endif
