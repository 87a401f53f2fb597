// What the requests of one file system share, worked out once instead of per request:
// the parsed endpoint and the signing key, kept for the calling thread's next request,
// and the Date header of the current second.
#ifndef VREL_HTTP_SETUP_CACHE_H
#define VREL_HTTP_SETUP_CACHE_H

#include <optional>
#include <string>
#include <string_view>

#include "http/endpoint.h"
#include "wire/digest.h"

namespace vrel::http {

class RequestSetup {
public:
    RequestSetup(std::string_view endpointText, std::string_view secret);
    ~RequestSetup();
    RequestSetup(const RequestSetup &) = delete;
    RequestSetup &operator=(const RequestSetup &) = delete;

    bool matches(std::string_view endpointText, std::string_view secret) const;
    // nullopt when the endpoint text is not one.
    const std::optional<Endpoint> &endpoint() const { return endpoint_; }
    // The Authorization value: "OSS " + id + ":" + base64(HMAC-SHA1(secret, toSign)).
    std::string authorization(std::string_view keyId, std::string_view toSign);

private:
    std::string endpointText_;
    std::string secret_;
    std::optional<Endpoint> endpoint_;
    wire::HmacSha1Key key_;
};

// Makes what the per-thread set-ups hang on; false when the system could not. Called as
// the layer starts, and again at the next start when it failed.
bool startRequestSetups() noexcept;

// The set-up for this endpoint and secret: the calling thread's cached one when its last
// request used the same, else made afresh (and cached in its place). Throws
// std::bad_alloc when it cannot be made or kept.
RequestSetup &requestSetup(std::string_view endpoint, std::string_view secret);

// Drops the calling thread's cached set-up, so no key state outlives the layer.
void forgetRequestSetup() noexcept;

// The Date header for now, formatted once per second.
std::string_view httpDateNow();

}  // namespace vrel::http

#endif
