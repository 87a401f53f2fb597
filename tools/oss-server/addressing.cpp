// Addressing and classification of object-service requests.
#include "addressing.h"

#include "wire/chars.h"
#include "wire/signature.h"
#include "wire/text.h"

namespace vrel::server {
namespace {

// Turns a request's Host, path and query into a Call. addressOf first cuts the port off the Host,
// then picks one of three ways to find the bucket, and only then decodes the key and query;
// operationOf names the operation from the finished key and sub-resources. A failed decoding gives
// no Call at all, while the form of the key is a separate check in validObjectName.
constexpr size_t kMaxKeyBytes = 1023;

bool validUtf8(std::string_view s) {
    size_t i = 0;
    while (i < s.size()) {
        auto c = static_cast<unsigned char>(s[i]);
        if (c < 0x80) {
            ++i;
            continue;
        }
        size_t len;
        uint32_t cp;
        // The lead byte gives the length and the first bits of the code point: E2 82 AC starts as
        // 2 and ends as 0x20AC. A stray continuation byte matches no case and is refused.
        if ((c & 0xE0) == 0xC0) { len = 2; cp = c & 0x1F; }
        else if ((c & 0xF0) == 0xE0) { len = 3; cp = c & 0x0F; }
        else if ((c & 0xF8) == 0xF0) { len = 4; cp = c & 0x07; }
        else return false;
        if (i + len > s.size()) return false;
        for (size_t k = 1; k < len; ++k) {
            auto cc = static_cast<unsigned char>(s[i + k]);
            if ((cc & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (cc & 0x3F);
        }
        // Refuses overlong forms, surrogates and values past Unicode's end: C0 80 decodes to 0,
        // which needs one byte, and ED A0 80 to 0xD800.
        if ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000) ||
            cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
            return false;
        i += len;
    }
    return true;
}

// The operation, in the names fault rules match on.
std::string operationOf(const Request &req, const Call &call) {
    const std::string &m = req.method;
    bool hasSub = !call.subResources.empty();
    // True only when the name is the sole sub-resource; with a second one the operation falls
    // through to "other".
    auto sub = [&](std::string_view name) { return call.subResources.size() == 1 && call.subResources[0].first == name; };
    if (call.key.empty()) return m == "GET" && !hasSub ? "list" : m == "POST" && sub("delete") ? "multi-delete" : "other";
    if (m == "PUT" && !hasSub) return req.header("x-oss-copy-source") ? "copy" : "put";
    if (m == "GET" && !hasSub) return "get";
    if (m == "GET" && sub("acl")) return "acl";
    if (m == "HEAD" && !hasSub) return "head";
    if (m == "DELETE" && !hasSub) return "delete";
    return "other";
}

}  // namespace

const std::string *queryValue(const Pairs &query, std::string_view name) {
    for (const auto &[n, v] : query)
        if (n == name) return &v;
    return nullptr;
}

// Checks the decoded key, and the limit counts bytes, not characters.
bool validObjectName(std::string_view key) {
    return !key.empty() && key.front() != '/' && key.front() != '\\' && key.size() <= kMaxKeyBytes && validUtf8(key);
}

std::optional<Call> addressOf(const Request &req, std::string_view domain) {
    Call call;
    const std::string *hostHeader = req.header("Host");
    std::string_view host = hostHeader ? std::string_view(*hostHeader) : std::string_view("localhost");
    // An IPv6 address has colons of its own, so it is cut after the bracket: "[::1]:80" becomes
    // "[::1]".
    if (!host.empty() && host.front() == '[') {
        host = host.substr(0, host.find(']') == std::string_view::npos ? host.size() : host.find(']') + 1);
    } else if (size_t colon = host.rfind(':'); colon != std::string_view::npos) {
        host = host.substr(0, colon);
    }
    call.host = wire::asciiLowered(host);
    std::string_view path = req.path;   // starts with "/"
    std::string_view keyPart;
    // The Host was lowered above and domain is compared as given, so a domain with capitals would
    // never match.
    bool pathStyle = wire::isPathStyleHost(call.host) || (!domain.empty() && call.host == domain);
    // The dot must stand right before the domain, with something ahead of it: for "oss.test",
    // "b.oss.test" counts, but "xoss.test" and ".oss.test" do not.
    bool underDomain = !domain.empty() && call.host.size() > domain.size() + 1 && call.host.ends_with(domain) &&
                       call.host[call.host.size() - domain.size() - 1] == '.';
    if (pathStyle) {
        std::string_view rest = path.substr(1);
        // Split before decoding, so an encoded slash (%2F) in the first segment stays part of the
        // bucket name.
        auto bucket = wire::percentDecode(takePiece(rest, "/"));
        if (!bucket) return std::nullopt;
        call.bucket = *bucket;
        keyPart = rest;
    } else if (underDomain) {
        // All of what comes before the domain: a.b.DOMAIN names the bucket "a.b", which
        // is then refused as a bucket name rather than taken for "a".
        call.bucket = call.host.substr(0, call.host.size() - domain.size() - 1);
        keyPart = path.substr(1);
    } else {
        call.foreignHost = !domain.empty();
        call.bucket = call.host.substr(0, call.host.find('.'));
        keyPart = path.substr(1);
    }
    auto key = wire::percentDecode(keyPart);
    auto query = parseQuery(req.query);
    if (!key || !query) return std::nullopt;
    call.key = std::move(*key);
    call.query = std::move(*query);
    for (const auto &[n, v] : call.query)
        if (wire::isSubResource(n)) call.subResources.emplace_back(n, v);

    RequestInfo &info = call.info;
    info.method = req.method;
    info.bucket = call.bucket;
    info.key = call.key;
    info.sub = call.subResources.empty() ? "none" : call.subResources.front().first;
    // Reads the key and sub-resources, so it has to come after both are filled.
    info.op = operationOf(req, call);
    return call;
}

}  // namespace vrel::server
