// Where a request goes: the endpoint text parsed once into scheme, host and port, and the
// URL and Host header of a bucket or object on it.
#ifndef VREL_HTTP_ENDPOINT_H
#define VREL_HTTP_ENDPOINT_H

#include <optional>
#include <string>
#include <string_view>

namespace vrel::http {

struct Endpoint {
    std::string scheme;    // "http" or "https"
    std::string host;      // lower-case; an IPv6 literal keeps its brackets
    std::string port;      // digits, or empty for the scheme's default
    bool pathStyle = false;  // IP literal or localhost: the bucket goes into the path
};

// "host", "host:port", "http://host[:port]" or "https://host[:port]". Anything else (a
// path, query, user info, blanks, control characters, a bad port) gives nullopt.
std::optional<Endpoint> parseEndpoint(std::string_view text);

struct Address {
    std::string url;
    std::string host;  // the Host header: host[:port], with the bucket in front when
                       // virtual-hosted
};

// The URL of key in bucket (the bucket itself when key is empty), with the query (already
// encoded, without "?") appended when not empty. cname: the endpoint is the bucket's own
// host name, so the bucket appears in neither host nor path.
Address addressOf(const Endpoint &endpoint, std::string_view bucket, std::string_view key,
                  std::string_view query, bool cname);

}  // namespace vrel::http

#endif
