// The command line of vrel-oss-server: its options as rows, from which both the reading
// of argv and --help come. Every word is an option, and a value is always the next word.
#ifndef VREL_SERVER_OPTIONS_H
#define VREL_SERVER_OPTIONS_H

#include <string>
#include <vector>

#include "control.h"
#include "http.h"
#include "service.h"

namespace vrel::server {

struct ServerSettings {
    ServiceConfig config;
    std::vector<std::string> buckets;
    std::vector<std::string> keyOrder;   // key ids in the order given; the first is --print-env's
    std::string listen = "127.0.0.1:0", controlAt, controlTokenFile, dataDir, portFile, tlsCert, tlsKey;
    JournalLimits journal;
    ServerLimits limits;
    bool printEnv = false;
};

// Prints "vrel-oss-server: MESSAGE" and ends the process with status 2.
[[noreturn]] void fail(const std::string &message);

// Reads argv through the rows; --help and --version print and end the process, and the
// first bad word or value ends it through fail(). The checks across options come after.
ServerSettings readCommandLine(int argc, char **argv);

}  // namespace vrel::server

#endif
