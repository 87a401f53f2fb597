// The vrel command-line tool: its options, exit statuses and commands. The tool uses
// libvrel through its public header only.
#ifndef VREL_TOOL_CLI_H
#define VREL_TOOL_CLI_H

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "compression.h"
#include "connection.h"
#include "vrel.h"

namespace vrel::tool {

// Exit statuses, listed in --help and the manual page. Scripts rely on them, so they
// never change. A command over several items exits with the most serious status among
// them, in the order kService, kLocal, kAbsent, kSkipped.
enum Exit : int {
    kOk = 0,
    kAbsent = 1,   // the object, or every object under a prefix, does not exist
    kUsage = 2,    // bad command line, option value or missing connection setting
    kService = 3,  // the service refused or failed the request, or the object is unreadable
    kLocal = 4,    // a local file could not be read or written
    kSkipped = 5,  // nothing was done for an item: a local entry that is no file, a key that is no safe local path,
                   // or keys holding a NUL byte, which rm -r cannot name and leaves
};

// The more serious of two exit statuses, in the order above.
int worse(int a, int b);

struct Options {
    std::string command;
    std::vector<std::string> args;
    std::vector<bool> remote;   // per argument: given as vrel://BUCKET/KEY (now the key)

    ConnectionSettings connection;
    std::string dstBucket;
    bool haveDstBucket = false;

    std::optional<CompressionSetting> compression;   // --compress, when given

    bool jobsSet = false;
    int jobs = 8;

    bool recursive = false;
    bool rawPrefix = false;     // --raw-prefix: a tree argument is a start of keys, not a directory
    bool dryRun = false;        // --dry-run: say what would be done, do nothing
    bool deleteExtra = false;   // sync --delete: remove what the source no longer has
    bool wholeBucket = false;   // sync --whole-bucket: an empty prefix with --delete is meant
    bool checksum = false;      // sync --checksum: compare by CRC-64, not by time
    bool followLinks = false;   // -L, --follow-links: put -r and sync also enter links to directories
    // --include and --exclude in command-line order: the last pattern that matches a
    // relative path decides; a path no pattern matches is taken.
    struct Filter {
        bool include;
        std::string pattern;
    };
    std::vector<Filter> filters;
    bool longList = false;
    bool shortH = false;   // -h: human-readable sizes in ls and du, help everywhere else
    bool human = false;    // --human-readable
    bool json = false;
    bool force = false;
    bool quiet = false;
    bool verbose = false;
    bool help = false;
    bool version = false;
    bool completionWords = false;   // --completion-words, for the shell completion
};

// Parses argv into opts; on a usage error prints one line and returns kUsage, else kOk.
// Connection settings missing from the command line are taken from the environment.
// A key secret or token given on the command line is blanked in argv afterwards.
int parseCommandLine(int argc, char **argv, Options &opts);

// The help lines of the tool's own options, from their rows.
std::string ownOptionHelp();

// Whether -h means --help for this command (every command but ls and du).
bool shortHMeansHelp(std::string_view command);

// Prints the help of the whole tool (empty command) or of one command to stdout.
// Returns false for an unknown command.
bool printHelp(std::string_view command);

// Prints the words the shell completion offers: the command names (empty command), or
// the options of one command besides those every command takes.
void printCompletionWords(std::string_view command);

// Runs opts.command; every command opens what it needs and closes it again.
int runCommand(const Options &opts);

}  // namespace vrel::tool

#endif
