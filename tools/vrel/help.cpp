// Help texts of the vrel tool: the whole tool and one text per command.
#include <iostream>

#include "cli.h"

namespace vrel::tool {
namespace {

constexpr const char *kGeneralHelp = R"(usage: vrel [OPTIONS] COMMAND [ARGS]

Use one bucket of an OSS object store like a simple file system.

Commands:
  put FILE|- KEY           store a local file (or standard input) as KEY; a KEY ending
                           in / stores it under that prefix with the file's name
  put -r DIR PREFIX        store every file under DIR below PREFIX/
  get KEY FILE|DIR|-       fetch KEY into a local file, into a directory, or to stdout
  get -r PREFIX DIR        fetch every object under PREFIX/ into DIR
  sync DIR PREFIX          store what is missing or differs under PREFIX/
  sync PREFIX DIR          fetch what is missing or differs into DIR
  cat KEY                  write KEY to standard output
  ls [-l] [-h] [-R] [--json] [PREFIX]
                           list one level under PREFIX (PRE name/ for deeper keys);
                           -R lists every key
  du [-h] [--json] [PREFIX]
                           total stored size and number of objects under PREFIX
  stat KEY                 method, length, time and entity tag of one object
  mkdir KEY                make a directory marker KEY/
  exists KEY...            exit status 0 when every KEY exists, 1 when one does not
  rm [-f] KEY...           delete objects
  rm -r [-f] PREFIX...     delete every object under PREFIX/
  cp SRC DST               copy one object inside the service (DST/ keeps the name)
  cp -r SRCPREFIX DSTPREFIX
                           copy every object under SRCPREFIX/ to DSTPREFIX/
  mv SRC DST, mv -r SRCPREFIX DSTPREFIX
                           copy inside the service, then delete the sources once
                           every copy is in place
  help [COMMAND]           show this help, or the help of one command

)";

constexpr const char *kGeneralHelpTail = R"(Other options (short ones combine: -lh, -rf):
  --compress METHOD        compression of put: none (default), lz4, zstd or zstd:LEVEL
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

struct CommandHelp {
    const char *name;
    const char *text;
};

constexpr CommandHelp kCommandHelp[] = {
    {"put", R"(usage: vrel put [--compress METHOD] FILE|- KEY
       vrel put -r [-j N] [--compress METHOD] DIR PREFIX

Stores the local FILE (or standard input for -) as the object KEY, replacing what KEY
held. A KEY ending in / means "under this prefix": the object is KEY followed by the
file's name. METHOD is none (default), lz4, zstd or zstd:LEVEL; compression that does
not pay is stored as is. Files are limited to 2^31 - 9 bytes and are held in memory
while they are stored.

An empty FILE is stored as an empty file.

With -r every file under DIR is stored as PREFIX/RELATIVE/PATH, N at a time, and each
empty directory as a marker PREFIX/RELATIVE/PATH/. Links to files are followed; links
to directories only with -L, and a link back into a directory above it never (a loop).
Every entry that is not stored (a broken link, an unfollowed link to a directory, a
FIFO, a device, a socket, an unreadable directory) is named on standard error and
counted as skipped (exit status 5). --include and --exclude choose by the path below
DIR; --dry-run prints what would be stored. A summary line ends the run.
)"},
    {"get", R"(usage: vrel get KEY FILE|DIR|-
       vrel get -r [-j N] PREFIX DIR

Fetches the object KEY, whatever its compression, into the local FILE (written next to
it under a temporary name and renamed when complete), into DIR under the key's last
name, or to standard output for -.

The temporary name is short (.vrel-PID-N.part beside the file), so every name the
file system takes can be fetched; it is removed on failure and on Ctrl-C.

With -r every object under PREFIX/ (a / is added unless PREFIX ends in one, or with
--raw-prefix every key that begins with PREFIX) is fetched into DIR at its key's path
relative to PREFIX, N at a time; directory markers become directories. Keys that would
leave DIR or are no plain path (an absolute path, a . or .. segment, an empty segment)
are skipped and named, exit status 5. --include and --exclude choose by the path below
PREFIX; --dry-run prints what would be fetched.
)"},
    {"cat", R"(usage: vrel cat KEY

Writes the object KEY, whatever its compression, to standard output.
)"},
    {"ls", R"(usage: vrel ls [-l] [-h] [-R] [--json] [PREFIX]

Lists one level under PREFIX (the whole bucket when left out): the keys whose rest
after PREFIX's last / holds no further /, by that rest, and one line PRE name/ for
each deeper level. With -R (--recursive) every key under PREFIX is listed in full.
With -l each line shows the stored size in bytes (the object as the service holds it,
8-byte header included; 2GiB+ for objects of 2 GiB or more), the owner and the time it
was last modified (UTC, YYYY-MM-DD HH:MM:SS); -h shows sizes as 1.5K, 12M. --json
prints one JSON array of {"key", "size", "owner", "mtime"} (mtime in seconds since the
epoch; and {"prefix"} for the levels), with full keys. Newlines and other control characters in
keys are printed escaped (\n, \xHH; a backslash as \\).

A PREFIX under which nothing exists is exit status 1.
)"},
    {"du", R"(usage: vrel du [-h] [--json] [PREFIX]

Prints the total stored size in bytes of the objects under PREFIX/ (a / is added
unless PREFIX ends in one; with --raw-prefix every key that begins with PREFIX), their
number and the prefix, separated by tabs (-h: the size as 1.5K, 12M; --json: one JSON
object). A PREFIX under which nothing exists is exit status 1.
)"},
    {"stat", R"(usage: vrel stat KEY

Prints what the object KEY is, one "name: value" a line: the key, its stored size,
the container method (stored, LZ4 or Zstandard), the length of the file it holds, the
time it was last modified (UTC) and its entity tag. An object that is no container (a
directory marker, say) is shown as such.
)"},
    {"mkdir", R"(usage: vrel mkdir KEY

Stores an empty directory marker KEY/ (one "/" is added unless KEY ends in one).
)"},
    {"exists", R"(usage: vrel exists KEY...

Prints nothing; the exit status is 0 when every object KEY exists, 1 when one does
not, and 3 when the service could not be asked. A KEY ending in / is a directory: it
exists when its marker does or when any object is under it.
)"},
    {"rm", R"(usage: vrel rm [-f] [-j N] KEY...
       vrel rm -r [-f] PREFIX...

Deletes the objects KEY (exit status 1 when one was not there), N at a time, or with
-r every object under the directory PREFIX/, at any depth: "logs" means "logs/", and
"logs2/x" stays. With --raw-prefix PREFIX is a start of keys as given ("logs" also
deletes "logs2/x"). The empty prefix is refused. With -f an absent key or prefix is no
failure. --include and --exclude choose by the path below PREFIX; --dry-run prints
what would be deleted. A summary line ends a run over several objects.
)"},
    {"cp", R"(usage: vrel cp [--dst-bucket NAME] SRC DST
       vrel cp -r [-j N] [--dst-bucket NAME] SRCPREFIX DSTPREFIX

Copies the object SRC to DST inside the service (a DST ending in / means DST followed
by SRC's last name), or with -r every object under SRCPREFIX/ to the same relative key
under DSTPREFIX/ (--raw-prefix: both as given), N at a time; --include, --exclude and
--dry-run as for rm -r. Copies keep their stored bytes and compression.
--dst-bucket names another bucket of the same service as the destination; the copy is
made with the same credentials.
)"},
    {"mv", R"(usage: vrel mv SRC DST
       vrel mv -r [-j N] SRCPREFIX DSTPREFIX

Moves the object SRC to DST (a DST ending in / keeps SRC's last name), or with -r every
object under SRCPREFIX/ to the same relative key under DSTPREFIX/: a copy inside the
service, then the deletion of the sources, which starts only after every copy has
succeeded. When a copy fails nothing is deleted. --include, --exclude, --raw-prefix and
--dry-run as for cp -r.
)"},
    {"sync", R"(usage: vrel sync [-j N] [--delete] [--dry-run] [--include P] [--exclude P] DIR PREFIX
       vrel sync [-j N] [--delete] [--dry-run] [--include P] [--exclude P] PREFIX DIR

Makes PREFIX/ hold what the local directory DIR holds, or DIR what is under PREFIX/:
the first argument is the source, and it is taken as the local directory when a
directory of that name exists. Only what is missing or differs is transferred. A file
differs from its object when their lengths differ (a compressed object's length is read
from its header) or when the source is newer; on the way down, when the times differ,
since a fetched file takes its object's time. With --delete, what the destination has
below the tree and the source does not is removed (after every transfer succeeded).
--compress applies to what is stored, -L as for put -r. The summary counts the files
moved, the ones found unchanged and the ones deleted. A second sync of an unchanged
tree sends only its listing.
)"},
    {"help", R"(usage: vrel help [COMMAND]

Shows the help of the tool or of one command.
)"},
};

}  // namespace

bool printHelp(std::string_view command) {
    if (command.empty()) {
        std::cout << kGeneralHelp << kConnectionHelp << "\n" << kGeneralHelpTail;
        return true;
    }
    for (const CommandHelp &help : kCommandHelp) {
        if (command == help.name) {
            std::cout << help.text;
            return true;
        }
    }
    return false;
}

}  // namespace vrel::tool
