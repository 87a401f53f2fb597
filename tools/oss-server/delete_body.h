// The XML body of a multi-delete request (POST ?delete), read strictly: one <Delete>
// root, an optional <Quiet>, 1 to 1000 <Object><Key>, nothing else.
#ifndef VREL_OSS_SERVER_DELETE_BODY_H
#define VREL_OSS_SERVER_DELETE_BODY_H

#include <optional>
#include <string>
#include <vector>

namespace vrel::server {

// The keys a multi-delete asks for, and whether the answer lists them.
struct DeleteAsk {
    bool quiet = false;
    std::vector<std::string> keys;
};

// nullopt when the body is not well-formed or breaks the limits.
std::optional<DeleteAsk> parseDeleteBody(const std::string &body);

}  // namespace vrel::server

#endif
