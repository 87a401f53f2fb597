// Help texts of the vrel tool: the whole tool, with the overview and each command's help
// from the command rows, and the words the shell completion offers.
#include <iostream>

#include "cli.h"
#include "command_rows.h"
#include "compression.h"

namespace vrel::tool {
namespace {

// Ends with the "Commands:" heading because printHelp writes the overview of each command row
// straight after it.
constexpr const char *kGeneralHelp = R"(usage: vrel [OPTIONS] COMMAND [ARGS]

Use one bucket of an OSS object store like a simple file system.

Every KEY and PREFIX may be given marked as vrel://BUCKET/KEY, the form the Python
module takes: it names the bucket too (over --bucket and OSS_BUCKET), and
vrel://BUCKET alone is the whole bucket. A bare argument is a key where a command can
only take a key; sync, whose sides can be either, takes its remote side only marked.

Commands:
)";

// Only a heading: printHelp appends ownOptionHelp() to it and passes the joined text through
// withMethodWords.
constexpr const char *kOptionsHeading = R"(Other options (short ones combine: -lh, -rf):
)";

// These numbers and their order describe behaviour coded elsewhere, so they must change together.
// The order 3, 4, 1, 5 follows rank() in dispatch.cpp, where kService outranks kLocal, then
// kAbsent, then kSkipped. 130 and 143 are 128 plus the signal number, as onSignal exits.
constexpr const char *kExitHelp = R"(Exit status:
  0  success (exists: every object exists)
  1  the object, or every object under the prefix, does not exist (ls, du, rm -r,
     cp -r and get -r of a PREFIX with nothing under it; not for the whole bucket)
  2  usage error: bad arguments or option values, missing connection settings
  3  the service refused or failed the request, or the object cannot be read
  4  a local file could not be read or written
  5  something was skipped: a local entry that is no file (a broken link, a link to
     a directory without -L, a FIFO, a device), a key that is no safe local path,
     or keys holding a NUL byte, which rm -r cannot name and leaves
  130, 143  interrupted by SIGINT (Ctrl-C) or SIGTERM: workers stop, the partial
     files of fetches in progress are removed, one line says what was interrupted
With several items the most serious status wins, in the order 3, 4, 1, 5.

A progress bar is drawn on standard error when it is a terminal; it counts bytes of
file data (the files' lengths, not the stored sizes), moving within large files, and
shows a spinner with the time waited while a request stalls or is retried. Commands
over many objects end with a one-line summary on standard error ("N files, BYTES in
TIME, F failed", then skipped, unchanged and deleted counts), bytes counted the same
way. A failure prints one line on standard error that ends with the library's error
text; no secret is ever printed.
)";

}  // namespace

// An empty command asks for the help of the whole tool. The result is false only for a name
// without a command row, and then nothing has been printed, so the caller can still report the
// error itself.
bool printHelp(std::string_view command) {
    if (command.empty()) {
        std::cout << kGeneralHelp;
        // The list follows the order of commandRows(), so a new row appears here without any edit
        // to the texts above.
        for (const CommandRow &row : commandRows()) std::cout << row.overview;
        std::cout << "\n" << connectionHelp() << "\n" << withMethodWords(kOptionsHeading + ownOptionHelp()) << "\n"
                  << kExitHelp;
        return true;
    }
    const CommandRow *row = findCommand(command);
    if (row == nullptr) return false;
    std::cout << withMethodWords(row->help);
    return true;
}

// Writes one line of words separated by spaces: the command names for an empty command, otherwise
// the words of that command's row.
void printCompletionWords(std::string_view command) {
    if (command.empty()) {
        std::string names;
        // The space goes in front of each name except the first, so the line has no blank at
        // either end.
        for (const CommandRow &row : commandRows()) names += (names.empty() ? "" : " ") + std::string(row.name);
        std::cout << names << "\n";
        return;
    }
    // An unknown command prints nothing at all, not even an empty line.
    if (const CommandRow *row = findCommand(command)) std::cout << completionWords(*row) << "\n";
}

}  // namespace vrel::tool
