// The per-thread cache of request set-up: parsing the endpoint and keying the signature
// cost more than the rest of building a small request, and every request of a file
// system repeats them with the same texts.
#include "http/setup_cache.h"

#include <openssl/crypto.h>

#include <ctime>
#include <memory>

#include "wire/text.h"

namespace vrel::http {
namespace {

thread_local std::unique_ptr<RequestSetup> t_setup;

struct DateNow {
    std::time_t second = -1;
    std::string text;
};
thread_local DateNow t_date;

}  // namespace

RequestSetup::RequestSetup(std::string_view endpointText, std::string_view secret)
    : endpointText_(endpointText), secret_(secret), endpoint_(parseEndpoint(endpointText)), key_(secret) {}

RequestSetup::~RequestSetup() { OPENSSL_cleanse(secret_.data(), secret_.size()); }

bool RequestSetup::matches(std::string_view endpointText, std::string_view secret) const {
    return endpointText == endpointText_ && secret == secret_;
}

std::string RequestSetup::authorization(std::string_view keyId, std::string_view toSign) {
    auto mac = key_.mac(toSign);
    std::string out = "OSS ";
    out.append(keyId);
    out += ':';
    out += wire::base64Encode({reinterpret_cast<const char *>(mac.data()), mac.size()});
    return out;
}

RequestSetup &requestSetup(std::string_view endpoint, std::string_view secret) {
    if (!t_setup || !t_setup->matches(endpoint, secret)) {
        t_setup.reset();
        t_setup = std::make_unique<RequestSetup>(endpoint, secret);
    }
    return *t_setup;
}

void forgetRequestSetup() noexcept { t_setup.reset(); }

const std::string &httpDateNow() {
    std::time_t now = std::time(nullptr);
    if (now != t_date.second) {
        t_date.text = wire::httpDate(now);
        t_date.second = now;
    }
    return t_date.text;
}

}  // namespace vrel::http
