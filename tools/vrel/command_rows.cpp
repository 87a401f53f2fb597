// The rows of the vrel tool's commands, and the options some of them take, with the
// words each option is completed by and the way it reads in a message.
#include "command_rows.h"

#include <cstdint>
#include <vector>

#include "commands.h"
#include "listed.h"

namespace vrel::tool {
namespace {

// An upper bound for maxArgs that no command line can reach, so a check of the form count <=
// maxArgs needs no special case. It stands in the rows of exists and rm, which take one argument
// or more.
constexpr size_t kMany = SIZE_MAX;

// The order of the rows is visible to users: misplacedOption names commands in this order.
// Designated initialisers have to follow the order of the members in CommandRow, so a member moved
// there has to move in each row too. A row lists only the options it takes, ten at most; the slots
// left over keep Applies::kNever, which the loops below pass over. The braced words {methods} in
// put's help and {method names} in stat's are plain text at this point and are handed out as they
// stand, while the braces in ls's help belong to its JSON example. The help row has a null run, so
// test run before calling through it.
constexpr CommandRow kRows[] = {
    {.name = "put",
     .overview = R"(  put FILE|- KEY           store a local file (or standard input) as KEY; a KEY ending
                           in / stores it under that prefix with the file's name
  put -r DIR PREFIX        store every file under DIR below PREFIX/
)",
     .help = R"(usage: vrel put [--compress METHOD] FILE|- KEY
       vrel put -r [-j N] [--compress METHOD] DIR PREFIX

Stores the local FILE (or standard input for -) as the object KEY, replacing what KEY
held. A KEY ending in / means "under this prefix": the object is KEY followed by the
file's name. METHOD is {methods}; compression that does
not pay is stored as is. Files are limited to 2^31 - 9 bytes and are held in memory
while they are stored; with compression the encoded copy is held as well, up to about
twice the file.

An empty FILE is stored as an empty file.

With -r every file under DIR is stored as PREFIX/RELATIVE/PATH, N at a time, and each
empty directory as a marker PREFIX/RELATIVE/PATH/. Links to files are followed; links
to directories only with -L, and a link back into a directory above it never (a loop).
Every entry that is not stored (a broken link, an unfollowed link to a directory, a
FIFO, a device, a socket, an unreadable directory) is named on standard error and
counted as skipped (exit status 5). --include and --exclude choose by the path below
DIR; --dry-run prints what would be stored. A summary line ends the run.
)",
     .minArgs = 2, .maxArgs = 2, .options = {{OptionId::kRecursive, Applies::kAlways}, {OptionId::kCompress, Applies::kAlways}, {OptionId::kJobs, Applies::kAlways}, {OptionId::kDryRun, Applies::kWithTree}, {OptionId::kFilters, Applies::kWithTree}, {OptionId::kFollowLinks, Applies::kWithTree}}, .run = runPut, .localArg = 0},
    {.name = "get",
     .overview = R"(  get KEY FILE|DIR|-       fetch KEY into a local file, into a directory, or to stdout
  get -r PREFIX DIR        fetch every object under PREFIX/ into DIR
)",
     .help = R"(usage: vrel get KEY FILE|DIR|-
       vrel get -r [-j N] PREFIX DIR

Fetches the object KEY, whatever its compression, into the local FILE (written next to
it under a temporary name and renamed when complete), into DIR under the key's last
name, or to standard output for -.

The temporary name is short (.vrel-PID-N.part beside the file), so every name the
file system takes can be fetched; it is removed on failure and on Ctrl-C.

With -r every object under PREFIX/ (a / is added unless PREFIX ends in one, or with
--raw-prefix every key that begins with PREFIX) is fetched into DIR at its key's path
relative to PREFIX, N at a time; directory markers become directories. Each file takes
the time and mode stored with it (set-id and sticky bits left out). Keys that would
leave DIR or are no plain path (an absolute path, a . or .. segment, an empty segment)
are skipped and named, exit status 5. --include and --exclude choose by the path below
PREFIX; --dry-run prints what would be fetched.
)",
     .minArgs = 2, .maxArgs = 2, .options = {{OptionId::kRecursive, Applies::kAlways}, {OptionId::kJobs, Applies::kAlways}, {OptionId::kDryRun, Applies::kWithTree}, {OptionId::kFilters, Applies::kWithTree}, {OptionId::kRawPrefix, Applies::kWithTree}}, .run = runGet, .localArg = 1},
    {.name = "sync",
     .overview = R"(  sync DIR vrel://B/PREFIX store what is missing or differs under PREFIX/
  sync vrel://B/PREFIX DIR fetch what is missing or differs into DIR
)",
     .help = R"(usage: vrel sync [-j N] [--delete] [--dry-run] [--include P] [--exclude P] DIR vrel://BUCKET/PREFIX
       vrel sync [-j N] [--delete] [--dry-run] [--include P] [--exclude P] vrel://BUCKET/PREFIX DIR

Makes PREFIX/ hold what the local directory DIR holds, or DIR what is under PREFIX/:
the first argument is the source. The remote side is always given marked, as
vrel://BUCKET/PREFIX (vrel://BUCKET alone is the whole bucket); two bare arguments, or
two marked ones, are refused and nothing is sent. Only what is missing or differs is
transferred. Every file is stored with its time (to the nanosecond), mode, length and
CRC-64, and a file differs from its object when the length or time stored with it is
not exactly the file's (with --checksum: its CRC-64; read locally, nothing downloaded);
the service's clock plays no part. A fetched file takes the stored time and mode (no
set-id bits), so a sync down after a sync up moves nothing. Objects stored without
these are compared by length and by the listing's time, as before. With --delete,
what the destination has below the tree and the source does not is removed, but only
when every entry of the source was read and transferred: after a skipped entry (an
unreadable directory, an unfollowed link to a directory, ...) or a failed transfer
nothing is deleted, and the summary says so. --delete into the whole bucket is refused
unless --whole-bucket asks for it. --compress applies to what is stored, -L as for put
-r. The summary counts the files moved, the ones found unchanged and the ones deleted.
A second sync of an unchanged tree sends its listing and one ranged read of 8 bytes
per file (what was stored with it), as does --dry-run, which lists only what would move.
)",
     .minArgs = 2, .maxArgs = 2, .options = {{OptionId::kCompress, Applies::kAlways}, {OptionId::kJobs, Applies::kAlways}, {OptionId::kDryRun, Applies::kAlways}, {OptionId::kFilters, Applies::kAlways}, {OptionId::kFollowLinks, Applies::kAlways}, {OptionId::kDelete, Applies::kAlways}, {OptionId::kWholeBucket, Applies::kAlways}, {OptionId::kChecksum, Applies::kAlways}}, .run = runSync, .keyed = false, .markedSides = true},
    {.name = "cat",
     .overview = R"(  cat KEY                  write KEY to standard output
)",
     .help = R"(usage: vrel cat KEY

Writes the object KEY, whatever its compression, to standard output.
)",
     .minArgs = 1, .maxArgs = 1, .options = {}, .run = runCat},
    {.name = "ls",
     .overview = R"(  ls [-l] [-h] [-R] [--json] [PREFIX]
                           list one level under PREFIX (PRE name/ for deeper keys);
                           -R lists every key
)",
     .help = R"(usage: vrel ls [-l] [-h] [-R] [--json] [PREFIX]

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
)",
     .minArgs = 0, .maxArgs = 1, .options = {{OptionId::kRecursive, Applies::kAlways}, {OptionId::kLong, Applies::kAlways}, {OptionId::kHuman, Applies::kAlways}, {OptionId::kJson, Applies::kAlways}}, .run = runList, .keyed = false},
    {.name = "du",
     .overview = R"(  du [-h] [--json] [PREFIX]
                           total stored size and number of objects under PREFIX
)",
     .help = R"(usage: vrel du [-h] [--json] [PREFIX]

Prints the total stored size in bytes of the objects under PREFIX/ (a / is added
unless PREFIX ends in one; with --raw-prefix every key that begins with PREFIX), their
number and the prefix, separated by tabs (-h: the size as 1.5K, 12M; --json: one JSON
object). A PREFIX under which nothing exists is exit status 1.
)",
     .minArgs = 0, .maxArgs = 1, .options = {{OptionId::kHuman, Applies::kAlways}, {OptionId::kJson, Applies::kAlways}, {OptionId::kRawPrefix, Applies::kAlways}}, .run = runDu, .keyed = false},
    {.name = "stat",
     .overview = R"(  stat KEY                 method, length, time and entity tag of one object
)",
     .help = R"(usage: vrel stat KEY

Prints what the object KEY is, one "name: value" a line: the key, its stored size,
the container method ({method names}), the length of the file it holds, the
time it was last modified (UTC) and its entity tag. An object that is no container (a
directory marker, say) is shown as such.
)",
     .minArgs = 1, .maxArgs = 1, .options = {}, .run = runStat},
    {.name = "mkdir",
     .overview = R"(  mkdir KEY                make a directory marker KEY/
)",
     .help = R"(usage: vrel mkdir KEY

Stores an empty directory marker KEY/ (one "/" is added unless KEY ends in one).
)",
     .minArgs = 1, .maxArgs = 1, .options = {}, .run = runMkdir},
    {.name = "exists",
     .overview = R"(  exists KEY...            exit status 0 when every KEY exists, 1 when one does not
)",
     .help = R"(usage: vrel exists KEY...

Prints nothing; the exit status is 0 when every object KEY exists, 1 when one does
not, and 3 when the service could not be asked. A KEY ending in / is a directory: it
exists when its marker does or when any object is under it.
)",
     .minArgs = 1, .maxArgs = kMany, .options = {}, .run = runExists},
    {.name = "rm",
     .overview = R"(  rm [-f] KEY...           delete objects
  rm -r [-f] PREFIX...     delete every object under PREFIX/
)",
     .help = R"(usage: vrel rm [-f] [-j N] KEY...
       vrel rm -r [-f] PREFIX...

Deletes the objects KEY (exit status 1 when one was not there), N at a time, or with
-r every object under the directory PREFIX/, at any depth: "logs" means "logs/", and
"logs2/x" stays. With --raw-prefix PREFIX is a start of keys as given ("logs" also
deletes "logs2/x"). The empty prefix is refused. With -f an absent key or prefix is no
failure. --include and --exclude choose by the path below PREFIX; --dry-run prints
what would be deleted. Without them a tree is deleted by the library's delete by
prefix, one multi-delete request per 1000 keys (when one is refused, the keys left are
named); keys holding a NUL byte, which no listing names, are left and counted (exit
status 5). A summary line ends a run over several objects.
)",
     .minArgs = 1, .maxArgs = kMany, .options = {{OptionId::kRecursive, Applies::kAlways}, {OptionId::kJobs, Applies::kAlways}, {OptionId::kForce, Applies::kAlways}, {OptionId::kDryRun, Applies::kAlways}, {OptionId::kFilters, Applies::kWithTree}, {OptionId::kRawPrefix, Applies::kWithTree}}, .run = runRemove},
    {.name = "cp",
     .overview = R"(  cp SRC DST               copy one object inside the service (DST/ keeps the name)
  cp -r SRCPREFIX DSTPREFIX
                           copy every object under SRCPREFIX/ to DSTPREFIX/
)",
     .help = R"(usage: vrel cp [--dst-bucket NAME] SRC DST
       vrel cp -r [-j N] [--dst-bucket NAME] SRCPREFIX DSTPREFIX

Copies the object SRC to DST inside the service (a DST ending in / means DST followed
by SRC's last name), or with -r every object under SRCPREFIX/ to the same relative key
under DSTPREFIX/ (--raw-prefix: both as given), N at a time; --include, --exclude and
--dry-run as for rm -r. Copies keep their stored bytes and compression. A tree whose
copy would land on a key of the source tree itself is refused before anything is sent.
--dst-bucket names another bucket of the same service as the destination; the copy is
made with the same credentials.
)",
     .minArgs = 2, .maxArgs = 2, .options = {{OptionId::kRecursive, Applies::kAlways}, {OptionId::kDstBucket, Applies::kAlways}, {OptionId::kJobs, Applies::kAlways}, {OptionId::kDryRun, Applies::kAlways}, {OptionId::kFilters, Applies::kWithTree}, {OptionId::kRawPrefix, Applies::kWithTree}}, .run = runCopy},
    {.name = "mv",
     .overview = R"(  mv SRC DST, mv -r SRCPREFIX DSTPREFIX
                           copy inside the service, then delete the sources once
                           every copy is in place
)",
     .help = R"(usage: vrel mv SRC DST
       vrel mv -r [-j N] SRCPREFIX DSTPREFIX

Moves the object SRC to DST (a DST ending in / keeps SRC's last name), or with -r every
object under SRCPREFIX/ to the same relative key under DSTPREFIX/: a copy inside the
service, then the deletion of the sources, which starts only after every copy has
succeeded. When a copy fails nothing is deleted. Trees that overlap are moved only when
no copy lands on a key of the source tree (mv -r p/sub p with a p/sub/sub/f is refused,
since p/sub/sub/f would replace p/sub/f), and a destination inside the source is
refused. --include, --exclude, --raw-prefix and --dry-run as for cp -r.
)",
     .minArgs = 2, .maxArgs = 2, .options = {{OptionId::kRecursive, Applies::kAlways}, {OptionId::kJobs, Applies::kAlways}, {OptionId::kDryRun, Applies::kAlways}, {OptionId::kFilters, Applies::kWithTree}, {OptionId::kRawPrefix, Applies::kWithTree}}, .run = runMove},
    {.name = "help",
     .overview = R"(  help [COMMAND]           show this help, or the help of one command
)",
     .help = R"(usage: vrel help [COMMAND]

Shows the help of the tool or of one command.
)",
     .minArgs = 0, .maxArgs = 1, .options = {}, .run = nullptr, .keyed = false},
};

// What is the same for an option whichever command it is given to. Where the option applies is
// kept in the command rows instead, so a command gains or loses an option in its own row and both
// the message and the completion words follow.
struct OptionInfo {
    OptionId id;
    // All spellings of the option, separated by single spaces, since completionWords joins these
    // strings with a space into one flat list. Filters have two words here, --include and
    // --exclude, because both feed the one list Options::filters.
    const char *words;     // what a shell completes
    // At most one "%s", since misplacedOption replaces only the first. It is found by a plain
    // search and not by printf, so no other character in the text is special. A message without it
    // is used whole.
    const char *message;   // its line when given where it does not apply; "%s": the commands
    // A pointer to a bool member, so it can only name options that have a flag of their own.
    // Compression is an optional and the filters are a vector, hence their null entries. For
    // --jobs it is jobsSet and not jobs, because jobs holds 8 even when the option was not given.
    bool Options::*given;  // nullptr: optionGiven asks the option's own field
};

// One row for each OptionId, looked up by id, so the order is free except for the first row, which
// infoOf falls back to. A new OptionId needs a row here, an entry in kCommandOptions and a place
// in the rows of the commands that take it. For kHuman the flag is the one of --human-readable; -h
// is held apart in shortH because it asks for help in every command but ls and du.
constexpr OptionInfo kOptionInfo[] = {
    {OptionId::kRecursive, "--recursive -r -R", "-r does not apply here", &Options::recursive},
    {OptionId::kLong, "--long -l", "-l does not apply here", &Options::longList},
    {OptionId::kHuman, "--human-readable -h", "-h/--human-readable applies to %s only", &Options::human},
    {OptionId::kJson, "--json", "--json applies to %s only", &Options::json},
    {OptionId::kCompress, "--compress", "--compress applies to %s only", nullptr},
    {OptionId::kDstBucket, "--dst-bucket", "--dst-bucket applies to %s only", &Options::haveDstBucket},
    {OptionId::kJobs, "--jobs -j", "-j applies to %s only", &Options::jobsSet},
    {OptionId::kForce, "--force -f", "-f applies to %s only", &Options::force},
    {OptionId::kDryRun, "--dry-run", "--dry-run applies to %s only", &Options::dryRun},
    {OptionId::kFilters, "--include --exclude", "--include and --exclude apply to %s only", nullptr},
    {OptionId::kRawPrefix, "--raw-prefix", "--raw-prefix applies to %s only", &Options::rawPrefix},
    {OptionId::kFollowLinks, "--follow-links -L", "-L applies to %s only", &Options::followLinks},
    {OptionId::kDelete, "--delete", "--delete applies to %s only", &Options::deleteExtra},
    {OptionId::kWholeBucket, "--whole-bucket", "--whole-bucket applies to %s only", &Options::wholeBucket},
    {OptionId::kChecksum, "--checksum", "--checksum applies to %s only", &Options::checksum},
};

// Holds each OptionId once. A caller that walks this list to check a command line never asks about
// an option left out of it, so such an option would be accepted by commands that do not take it.
constexpr OptionId kCommandOptions[] = {
    OptionId::kRecursive, OptionId::kLong,   OptionId::kHuman,     OptionId::kJson,        OptionId::kCompress,
    OptionId::kDstBucket, OptionId::kJobs,   OptionId::kForce,     OptionId::kDryRun,      OptionId::kFilters,
    OptionId::kRawPrefix, OptionId::kFollowLinks, OptionId::kDelete, OptionId::kWholeBucket, OptionId::kChecksum,
};

// Returns a reference into the constant table, so it stays valid for the whole run and the callers
// may keep pointers to its strings.
const OptionInfo &infoOf(OptionId option) {
    for (const OptionInfo &info : kOptionInfo)
        if (info.id == option) return info;
    // Reached only for an id without a row. It gives the function a defined result, but that
    // result is the row of --recursive: its words, its message and its flag would then answer for
    // the other option.
    return kOptionInfo[0];
}

}  // namespace

// The span views the constant table and copies nothing, so it and the pointers inside it are valid
// until the program ends.
std::span<const CommandRow> commandRows() { return kRows; }

// The returned pointer leads into kRows and is not owned by the caller.
const CommandRow *findCommand(std::string_view name) {
    // The loop variable has to be a reference, as its address is returned; a copy would be gone by
    // then. The comparison is between a string_view and a C string, so it is by content, exact and
    // case-sensitive: "sy" does not find sync, and an empty name finds nothing.
    for (const CommandRow &row : kRows)
        if (name == row.name) return &row;
    return nullptr;
}

// For kDryRun the answer is kWithTree in put's row, kAlways in sync's and kNever in cat's. A
// caller that gets kWithTree still has to look at whether -r was given, which this function does
// not know.
Applies appliesTo(const CommandRow &row, OptionId option) {
    // Unused slots carry the default id kRecursive, so an id match alone does not mean that the
    // row lists the option; the kNever test tells them apart. The first match decides, so an
    // option belongs in a row once.
    for (const OptionUse &use : row.options)
        if (use.applies != Applies::kNever && use.id == option) return use.applies;
    return Applies::kNever;
}

// Tells whether the option was given, not whether it applies; appliesTo answers that.
bool optionGiven(const Options &opts, OptionId option) {
    // These two tests have to come before the last line: both options have a null member pointer
    // in kOptionInfo, and reading through one is undefined behaviour. One --include or --exclude
    // is enough to count as given.
    if (option == OptionId::kFilters) return !opts.filters.empty();
    // Asks whether a setting is present, not which one, so any method named with --compress counts
    // as given.
    if (option == OptionId::kCompress) return opts.compression.has_value();
    // Reads the bool of opts that the table's member pointer selects, for example opts.json for
    // kJson. A further option without a bool of its own needs a test above this line.
    return opts.*infoOf(option).given;
}

// For kJson the rows of ls and du match, which gives "--json applies to ls and du only".
std::string misplacedOption(OptionId option) {
    std::vector<std::string> where;
    for (const CommandRow &row : kRows) {
        const Applies applies = appliesTo(row, option);
        // Where the option needs the tree form, the name gets " -r", so the message shows the form
        // that would be accepted: for kFollowLinks the list is "put -r" and "sync". The name is
        // made a std::string first because two C strings cannot be joined with +.
        if (applies != Applies::kNever) where.push_back(std::string(row.name) + (applies == Applies::kWithTree ? " -r" : ""));
    }
    const std::string message = infoOf(option).message;
    // In "--json applies to %s only" the mark is at 18, so the first 18 characters are kept, the
    // list of commands is put in, and the text goes on from 20, past the two characters of the
    // mark. The message for kRecursive has no mark and is returned unchanged, without the list
    // gathered above.
    const size_t at = message.find("%s");
    return at == std::string::npos ? message : message.substr(0, at) + listed(where, "and") + message.substr(at + 2);
}

// For du this gives "--human-readable -h --json --raw-prefix", in the order of the row. Options
// that need -r are offered as well, since the row alone does not tell whether -r will be typed. A
// command without options of its own, such as cat, gives an empty string.
std::string completionWords(const CommandRow &row) {
    std::string out;
    for (const OptionUse &use : row.options) {
        // Without this the unused slots would each add the words of kRecursive, their default id,
        // and cat would offer --recursive ten times over.
        if (use.applies == Applies::kNever) continue;
        // The separator goes before every entry but the first, so the result has no space at
        // either end.
        if (!out.empty()) out += ' ';
        out += infoOf(use.id).words;
    }
    return out;
}

// A view of a constant array, valid for the whole run. Each id in it can be passed to optionGiven,
// appliesTo and misplacedOption, which together tell whether an option was given, whether the
// command takes it, and what to print when it does not.
std::span<const OptionId> commandOptions() { return kCommandOptions; }

}  // namespace vrel::tool
