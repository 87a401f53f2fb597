// The vrel command-line tool: shared pieces of its option parser, connection set-up and
// commands. The tool uses libvrel through its public header only.
#ifndef VREL_TOOL_CLI_H
#define VREL_TOOL_CLI_H

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "connection.h"
#include "vrel.h"

namespace vrel::tool {

// Exit statuses, listed in --help. Scripts rely on them, so they never change.
enum Exit : int {
    kOk = 0,
    kAbsent = 1,   // the object or prefix does not exist (also exists' "no")
    kUsage = 2,    // bad command line, option value or missing connection setting
    kService = 3,  // the service refused or failed the request, or the object is unreadable
    kLocal = 4,    // a local file could not be read or written
};

// The connection settings (endpoint, bucket, keys) come from the base.
struct Options : Connection {
    std::string command;
    std::vector<std::string> args;

    std::string dst_bucket;
    bool have_dst_bucket = false;

    bool compress_set = false;
    int32_t compress_type = VREL_COMPRESS_NONE;
    int32_t compress_level = 0;

    bool retries_set = false;
    int32_t retries = 3;
    bool interval_set = false;
    int32_t retry_interval = 100;

    bool recursive = false;
    bool long_list = false;
    bool help = false;
    bool version = false;
};

// Parses argv into opts; on a usage error prints one line and returns kUsage, else kOk.
// Connection settings missing from the command line are taken from the environment.
// A key secret given on the command line is blanked in argv afterwards.
int parseCommandLine(int argc, char **argv, Options &opts);

// Prints the help of the whole tool (empty command) or of one command to stdout.
// Returns false for an unknown command.
bool printHelp(std::string_view command);

// Prints "vrel: CONTEXT: TEXT" (redacted) on stderr and returns status.
int fail(int status, std::string_view context, std::string_view text);
// The same with the library's last-error text (or fallback when it is empty).
int failWithLastError(int status, std::string_view context, std::string_view fallback = {});
// The exit status for a status code from the library about one object: 404 means absent.
int statusFor(int32_t code);

// Runs opts.command; every command opens what it needs and closes it again.
int runCommand(const Options &opts);

}  // namespace vrel::tool

#endif
