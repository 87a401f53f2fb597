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
  put -r DIR PREFIX        store every file under DIR below PREFIX
  get KEY FILE|DIR|-       fetch KEY into a local file, into a directory, or to stdout
  get -r PREFIX DIR        fetch every object under PREFIX into DIR
  cat KEY                  write KEY to standard output
  ls [-l] [-h] [-R] [--json] [PREFIX]
                           list one level under PREFIX (PRE name/ for deeper keys);
                           -R lists every key
  du [-h] [--json] [PREFIX]
                           total stored size and number of objects under PREFIX
  stat KEY                 stored size, container method and length of one object
  mkdir KEY                make a directory marker KEY/
  exists KEY...            exit status 0 when every KEY exists, 1 when one does not
  rm [-f] KEY...           delete objects
  rm -r [-f] PREFIX...     delete every object whose key begins with PREFIX
  cp SRC DST               copy one object inside the service (DST/ keeps the name)
  cp -r SRCPREFIX DSTPREFIX
                           copy every object under SRCPREFIX to DSTPREFIX
  help [COMMAND]           show this help, or the help of one command

)";

constexpr const char *kGeneralHelpTail = R"(Other options (short ones combine: -lh, -rf):
  --compress METHOD        compression of put: none (default), lz4, zstd or zstd:LEVEL
  --retries N              attempts per request, at least 1 (default 3)
  --retry-interval US      pause step between attempts in microseconds (default 100)
  --dst-bucket NAME        cp: copy into this bucket of the same service
  -r, -R, --recursive      put, get, rm, cp: a whole tree; ls: every key
  -j, --jobs N             put -r, get -r, cp -r, rm of several keys: N transfers at
                           once, in separate processes (default 8)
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
  5  something was skipped: an empty file (the library stores no empty file), or a
     key that is no safe local path
With several items the most serious status wins, in the order 3, 4, 1, 5.

A progress bar is drawn on standard error when it is a terminal. Commands over many
objects end with a one-line summary on standard error. A failure prints one line on
standard error that ends with the library's error text; no secret is ever printed.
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

The library stores no empty file: an empty FILE is skipped with a message and exit
status 5.

With -r every file under DIR (symbolic links followed to files, not into directories)
is stored as PREFIX/RELATIVE/PATH, N at a time; empty files are skipped and named. A
summary line ends the run.
)"},
    {"get", R"(usage: vrel get KEY FILE|DIR|-
       vrel get -r [-j N] PREFIX DIR

Fetches the object KEY, whatever its compression, into the local FILE (written next to
it under a temporary name and renamed when complete), into DIR under the key's last
name, or to standard output for -.

With -r every object under PREFIX (a / is added unless PREFIX ends in one) is fetched
into DIR at its key's path relative to PREFIX, N at a time; directory markers become
directories. Keys that would leave DIR or are no plain path (an absolute path, a . or
.. segment, an empty segment) are skipped and named, exit status 5.
)"},
    {"cat", R"(usage: vrel cat KEY

Writes the object KEY, whatever its compression, to standard output.
)"},
    {"ls", R"(usage: vrel ls [-l] [-h] [-R] [--json] [PREFIX]

Lists one level under PREFIX (the whole bucket when left out): the keys whose rest
after PREFIX's last / holds no further /, by that rest, and one line PRE name/ for
each deeper level. With -R (--recursive) every key under PREFIX is listed in full.
With -l each line shows the stored size in bytes (the object as the service holds it,
8-byte header included; 2GiB+ for objects of 2 GiB or more) and the owner; -h shows
sizes as 1.5K, 12M. --json prints one JSON array of {"key", "size", "owner"} (and
{"prefix"} for the levels), with full keys. Newlines and other control characters in
keys are printed escaped (\n, \xHH; a backslash as \\).

A PREFIX under which nothing exists is exit status 1.
)"},
    {"du", R"(usage: vrel du [-h] [--json] [PREFIX]

Prints the total stored size in bytes of the objects under PREFIX, their number and
the prefix, separated by tabs (-h: the size as 1.5K, 12M; --json: one JSON object).
A PREFIX under which nothing exists is exit status 1.
)"},
    {"stat", R"(usage: vrel stat KEY

Prints the stored size of the object KEY, its owner, the container method (stored,
or compressed) and the length of the file it holds, one "name: value" a line.
An object that is no container (a directory marker, say) is shown as such.
)"},
    {"mkdir", R"(usage: vrel mkdir KEY

Stores an empty directory marker KEY/ (one "/" is added unless KEY ends in one).
)"},
    {"exists", R"(usage: vrel exists KEY...

Prints nothing; the exit status is 0 when every object KEY exists, 1 when one does
not, and 3 when the service could not be asked.
)"},
    {"rm", R"(usage: vrel rm [-f] [-j N] KEY...
       vrel rm -r [-f] PREFIX...

Deletes the objects KEY (exit status 1 when one was not there), N at a time, or with
-r every object whose key begins with PREFIX, at any depth. PREFIX is used as given:
"logs" also matches "logs2/x". The empty prefix is refused. With -f an absent key or
prefix is no failure.
)"},
    {"cp", R"(usage: vrel cp [--dst-bucket NAME] SRC DST
       vrel cp -r [-j N] [--dst-bucket NAME] SRCPREFIX DSTPREFIX

Copies the object SRC to DST inside the service (a DST ending in / means DST followed
by SRC's last name), or with -r every object under SRCPREFIX to the same relative key
under DSTPREFIX, N at a time. Copies keep their stored bytes and compression.
--dst-bucket names another bucket of the same service as the destination; the copy is
made with the same credentials.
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
