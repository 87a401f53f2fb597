// The shared XML pieces of the object service's answers.
#include "answers.h"

#include "wire/chars.h"

namespace vrel::server {
namespace {

// The longest Host echoed in an error: a host name and a port. An answer to a request
// nobody signed must not grow with what its sender put in the head.
constexpr size_t kLongestEchoedHost = 255 + 6;

}  // namespace

std::string xmlText(std::string_view raw) { return wire::xmlEscapeAny(raw); }

Response errorAnswer(const Request &req, int status, std::string_view code, std::string_view message,
                     std::string_view extraXml) {
    Response r;
    r.status = status;
    if (status >= 300) {
        const std::string *host = req.header("Host");
        if (host && host->size() > kLongestEchoedHost) host = nullptr;
        r.headers.emplace_back("Content-Type", "application/xml");
        r.text = std::string(kXmlDecl) + "<Error>\n  <Code>" + xmlText(code) + "</Code>\n  <Message>" +
                 xmlText(message) + "</Message>\n  <RequestId>" + "</RequestId>\n  <HostId>" +
                 xmlText(host ? *host : "") + "</HostId>\n" + std::string(extraXml) + "</Error>\n";
    }
    return r;
}

}  // namespace vrel::server
