// Help texts of the vrel tool: the whole tool, with the overview and each command's help
// from the command rows, and the words the shell completion offers.
#include <iostream>

#include "cli.h"
#include "command_rows.h"
#include "compression.h"

namespace vrel::tool {
namespace {

constexpr const char *kGeneralHelp = R"(usage: vrel [OPTIONS] COMMAND [ARGS]

Use one bucket of an OSS object store like a simple file system.

Commands:
)";

constexpr const char *kGeneralHelpTail = R"(Other options (short ones combine: -lh, -rf):
  --compress METHOD        compression of put: {methods}
  --retries N              attempts per request, at least 1 (default 3)
  --retry-interval US      pause step between attempts in microseconds (default 100)
  --dst-bucket NAME        cp: copy into this bucket of the same service
  -r, -R, --recursive      put, get, rm, cp, mv: a whole tree; ls: every key
  -j, --jobs N             trees, sync, rm of several keys: N transfers at once, in
                           separate processes (default 8)
  --raw-prefix             get -r, cp -r, mv -r, rm -r, du: PREFIX is a start of keys
                           as given ("t1" also covers "t12/x"); without it a tree's
                           PREFIX is a directory ("t1" means "t1/")
  --include PATTERN, --exclude PATTERN
                           trees and sync: take or leave the paths below the tree's
                           top that match the shell pattern (* and ? also match /);
                           the last pattern that matches decides, and a path none
                           matches is taken; repeat them in the order wanted
  --dry-run                rm, cp, mv, put -r, get -r, sync: print what would be done
                           ("would store FILE -> KEY"), do nothing
  --delete                 sync: remove from the destination what the source lacks
  -L, --follow-links       put -r, sync: also enter links to directories (a link back
                           into a directory above it is skipped as a loop)
  -l, --long               ls: stored size and owner
  -h, --human-readable     ls -l, du: sizes as 1.5K, 12M, 3.4G
  --json                   ls, du: one JSON document on standard output
  -f, --force              rm: an absent key or prefix is no failure
  -q, --quiet              no progress bar and no summary line
  -v, --verbose            say each request made and each retry, on standard error
  --help                   show help (also: vrel COMMAND --help; -h outside ls and du)
  --version                show the version

Exit status:
  0  success (exists: every object exists)
  1  the object, or every object under the prefix, does not exist (ls, du, rm -r,
     cp -r and get -r of a PREFIX with nothing under it; not for the whole bucket)
  2  usage error: bad arguments or option values, missing connection settings
  3  the service refused or failed the request, or the object cannot be read
  4  a local file could not be read or written
  5  something was skipped: a local entry that is no file (a broken link, a link to
     a directory without -L, a FIFO, a device), or a key that is no safe local path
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

bool printHelp(std::string_view command) {
    if (command.empty()) {
        std::cout << kGeneralHelp;
        for (const CommandRow &row : commandRows()) std::cout << row.overview;
        std::cout << "\n" << kConnectionHelp << "\n" << withMethodWords(kGeneralHelpTail);
        return true;
    }
    const CommandRow *row = findCommand(command);
    if (row == nullptr) return false;
    std::cout << withMethodWords(row->help);
    return true;
}

void printCompletionWords(std::string_view command) {
    if (command.empty()) {
        std::string names;
        for (const CommandRow &row : commandRows()) names += (names.empty() ? "" : " ") + std::string(row.name);
        std::cout << names << "\n";
        return;
    }
    if (const CommandRow *row = findCommand(command)) std::cout << completionWords(*row) << "\n";
}

}  // namespace vrel::tool
