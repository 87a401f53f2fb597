// The XML pieces every answer of the object service shares: the declaration, text that
// any key can go into, and the <Error> body the real service sends.
#ifndef VREL_OSS_SERVER_ANSWERS_H
#define VREL_OSS_SERVER_ANSWERS_H

#include <string>
#include <string_view>

#include "http.h"

namespace vrel::server {

inline constexpr std::string_view kXmlDecl = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";

// XML text for any bytes: what XML 1.0 cannot carry is written as a character reference,
// as close as an answer without encoding-type=url can come.
std::string xmlText(std::string_view raw);

// An error answer with its XML body (none below 300). The request id is filled in when
// the answer is finished; the Host is echoed in <HostId> unless it is longer than a host
// name and a port.
Response errorAnswer(const Request &req, int status, std::string_view code, std::string_view message,
                     std::string_view extraXml = {});

}  // namespace vrel::server

#endif
