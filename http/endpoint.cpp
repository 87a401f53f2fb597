// Endpoint parsing and URL building. The endpoint ends up in a URL and a Host header, so
// it is checked character by character: nothing in it may add a path, a query or
// credentials, or move the request to another host.
#include "http/endpoint.h"

#include <cstdint>

#include "wire/chars.h"
#include "wire/decimal.h"
#include "wire/text.h"

namespace vrel::http {
namespace {

bool isHostChar(char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.';
}

bool isV6Char(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || c == ':' || c == '.';
}

// Numbers only, in any of the forms libcurl reads as an IPv4 address: one to four parts,
// each decimal, octal or 0x-hex ("2", "127.1", "0x7f.0.0.1"). Only the plain dotted quad
// means the same to both, so any other such host is refused.
bool numericHost(std::string_view host) {
    int parts = 0;
    for (size_t at = 0;;) {
        size_t dot = host.find('.', at);
        std::string_view part = host.substr(at, dot == std::string_view::npos ? std::string_view::npos : dot - at);
        bool hex = part.size() >= 2 && part[0] == '0' && part[1] == 'x';
        std::string_view digits = hex ? part.substr(2) : part;
        if (!hex && digits.empty()) return false;
        for (char c : digits)
            if (!(c >= '0' && c <= '9') && !(hex && c >= 'a' && c <= 'f')) return false;
        ++parts;
        if (dot == std::string_view::npos) return parts <= 4;
        at = dot + 1;
    }
}

}  // namespace

std::optional<Endpoint> parseEndpoint(std::string_view text) {
    Endpoint ep;
    std::string_view rest = text;
    bool explicitScheme = false;
    if (wire::startsWithNoCase(rest, "https://")) {
        ep.scheme = "https";
        rest.remove_prefix(8);
        explicitScheme = true;
    } else if (wire::startsWithNoCase(rest, "http://")) {
        ep.scheme = "http";
        rest.remove_prefix(7);
        explicitScheme = true;
    }
    if (rest.empty()) return std::nullopt;

    std::string_view hostPart;
    std::string_view portPart;
    bool hasPort = false;
    if (rest.front() == '[') {
        size_t close = rest.find(']');
        if (close == std::string_view::npos || close < 3) return std::nullopt;
        hostPart = rest.substr(0, close + 1);
        std::string_view after = rest.substr(close + 1);
        if (!after.empty()) {
            if (after.front() != ':') return std::nullopt;
            portPart = after.substr(1);
            hasPort = true;
        }
        std::string inner = wire::asciiLowered(hostPart.substr(1, hostPart.size() - 2));
        for (char c : inner)
            if (!isV6Char(c)) return std::nullopt;
        if (inner.find(':') == std::string::npos) return std::nullopt;
        ep.host = "[" + inner + "]";
        if (!wire::isPathStyleHost(ep.host)) return std::nullopt;   // not an IPv6 address
    } else {
        size_t colon = rest.find(':');
        hostPart = rest.substr(0, colon);
        if (colon != std::string_view::npos) {
            portPart = rest.substr(colon + 1);
            hasPort = true;
        }
        ep.host = wire::asciiLowered(hostPart);
        if (ep.host.empty() || ep.host.size() > 253) return std::nullopt;
        for (char c : ep.host)
            if (!isHostChar(c)) return std::nullopt;
        if (ep.host.front() == '.' || ep.host.front() == '-' || ep.host.find("..") != std::string::npos)
            return std::nullopt;
        if (numericHost(ep.host) && !wire::isPathStyleHost(ep.host)) return std::nullopt;
    }
    if (hasPort) {
        if (portPart.empty() || portPart.size() > 5) return std::nullopt;
        uint16_t value = 0;
        if (!wire::parseDecimal(portPart, value) || value == 0) return std::nullopt;
        ep.port = std::string(portPart);
    }
    if (!explicitScheme) ep.scheme = wire::isLoopbackHost(ep.host) ? "http" : "https";
    ep.pathStyle = wire::isPathStyleHost(ep.host);
    return ep;
}

Address addressOf(const Endpoint &endpoint, std::string_view bucket, std::string_view key,
                  std::string_view query, bool cname) {
    Address a;
    std::string hostPort = endpoint.host;
    if (!endpoint.port.empty()) hostPort += ":" + endpoint.port;
    std::string path = "/";
    if (cname || bucket.empty()) {
        a.host = hostPort;
    } else if (endpoint.pathStyle) {
        a.host = hostPort;
        path += std::string(bucket) + "/";
    } else {
        a.host = std::string(bucket) + "." + hostPort;
    }
    path += wire::percentEncode(key, true);
    a.url = endpoint.scheme + "://" + a.host + path;
    if (!query.empty()) {
        a.url += "?";
        a.url += query;
    }
    return a;
}

}  // namespace vrel::http
