// Command line of the vrel tool: the rows of its own options, read with the connection
// rows every tool takes by the parser of option_rows.h; short flags combine (-lh, -rf).
#include <cstdlib>
#include <iostream>

#include "cli.h"
#include "compression.h"
#include "option_rows.h"

namespace vrel::tool {
namespace {

// The text goes through redact because it can quote an argument just as it was typed. The return
// value is kUsage, so a caller can print the problem and leave in one statement.
int usage(std::string_view text) {
    std::cerr << "vrel: " << redact(text) << " (see vrel --help)\n";
    return kUsage;
}

// Serves both the range check of --jobs and the text of its refusal, so the two cannot disagree.
constexpr int kMaxJobs = 64;

using Row = options::OptionRow<Options>;

// Both filter options append to the one list, which keeps them in command-line order; the order
// matters because the last matching pattern decides. For example, --include a --exclude b gives
// {true, "a"}, {false, "b"}. As in the take functions below, a returned text is the refusal and an
// empty one means the value was accepted.
std::string takeFilter(Options &opts, bool include, const std::string &pattern) {
    if (pattern.empty()) return std::string(include ? "--include" : "--exclude") + " takes a pattern, not an empty text";
    opts.filters.push_back({include, pattern});
    return {};
}

// In the order of vrel --help; a row without help is said by the line of another.
constexpr Row kOwnRows[] = {
    {.name = "--compress", .value = "METHOD", .help = "compression of put: {methods}",
     .take = [](Options &o, const std::string &v) {
         // Parsed into a local first, so a refused METHOD leaves o.compression as it was.
         CompressionSetting setting;
         if (!parseCompression(v, setting.type, setting.level)) return compressionRefusal(v);
         o.compression = setting;
         return std::string();
     }},
    {.name = "--dst-bucket", .value = "NAME", .help = "cp: copy into this bucket of the same service",
     .take = [](Options &o, const std::string &v) {
         // The flag records that the option was given, which the name alone would not tell if it
         // were empty.
         o.dstBucket = v;
         o.haveDstBucket = true;
         return std::string();
     }},
    {.name = "--recursive", .letter = 'r', .label = "-r, -R, --recursive",
     .help = "put, get, rm, cp, mv: a whole tree; ls: every key", .flag = &Options::recursive},
    {.letter = 'R', .flag = &Options::recursive},
    {.name = "--jobs", .letter = 'j', .value = "N",
     .help = "trees, sync, rm of several keys: N transfers at once, in\n"
             "separate processes (default 8)",
     .take = [](Options &o, const std::string &v) {
         // -j 1 and -j 64 pass; -j 0 and -j 65 get the refusal, and o.jobs keeps its earlier
         // value.
         int32_t jobs = 0;
         if (!parseWholeNumber(v, 1, kMaxJobs, jobs))
             return "-j takes a number of transfers from 1 to " + std::to_string(kMaxJobs) + ", not '" + v + "'";
         // jobsSet tells an explicit -j 8 from the default of 8.
         o.jobs = jobs;
         o.jobsSet = true;
         return std::string();
     }},
    {.name = "--raw-prefix",
     .help = "get -r, cp -r, mv -r, rm -r, du: PREFIX is a start of keys\n"
             "as given (\"t1\" also covers \"t12/x\"); without it a tree's\n"
             "PREFIX is a directory (\"t1\" means \"t1/\")",
     .flag = &Options::rawPrefix},
    {.name = "--include", .value = "PATTERN", .label = "--include PATTERN, --exclude PATTERN",
     .help = "trees and sync: take or leave the paths below the tree's\n"
             "top that match the pattern, as rsync and rclone read it: a\n"
             "leading / anchors it at the top, a trailing / matches a\n"
             "directory and all below it, * and ? stay within a name, **\n"
             "crosses /, and **/ also matches at the top; without a /\n"
             "it matches a name at any depth. The last pattern that\n"
             "matches decides, a path none matches is taken, and a\n"
             "pattern that matched nothing is warned about",
     .take = [](Options &o, const std::string &v) { return takeFilter(o, true, v); }},
    {.name = "--exclude", .value = "PATTERN",
     .take = [](Options &o, const std::string &v) { return takeFilter(o, false, v); }},
    {.name = "--dry-run",
     .help = "rm, cp, mv, put -r, get -r, sync: print what would be done\n"
             "(\"would store FILE -> KEY\"), do nothing",
     .flag = &Options::dryRun},
    {.name = "--delete", .help = "sync: remove from the destination what the source lacks",
     .flag = &Options::deleteExtra},
    {.name = "--checksum", .help = "sync: a file is unchanged when its CRC-64 is the one stored\n"
                                    "with its object (read locally, nothing downloaded)",
     .flag = &Options::checksum},
    {.name = "--whole-bucket", .help = "sync --delete: the empty prefix (the whole bucket) is meant",
     .flag = &Options::wholeBucket},
    {.name = "--follow-links", .letter = 'L',
     .help = "put -r, sync: also enter links to directories (a link back\n"
             "into a directory above it is skipped as a loop)",
     .flag = &Options::followLinks},
    {.name = "--long", .letter = 'l', .help = "ls: stored size and owner", .flag = &Options::longList},
    {.name = "--human-readable", .label = "-h, --human-readable", .help = "ls -l, du: sizes as 1.5K, 12M, 3.4G",
     .flag = &Options::human},
    {.letter = 'h', .flag = &Options::shortH},
    {.name = "--json", .help = "ls, du: one JSON document on standard output", .flag = &Options::json},
    {.name = "--force", .letter = 'f', .help = "rm: an absent key or prefix is no failure", .flag = &Options::force},
    {.name = "--quiet", .letter = 'q', .help = "no progress bar and no summary line", .flag = &Options::quiet},
    {.name = "--verbose", .letter = 'v', .help = "say each request made and each retry, on standard error",
     .flag = &Options::verbose},
    {.name = "--help", .help = "show help (also: vrel COMMAND --help; -h outside ls and du)", .flag = &Options::help},
    {.name = "--version", .help = "show the version", .flag = &Options::version},
    {.name = "--completion-words", .flag = &Options::completionWords},
};

}  // namespace

// An empty command is neither ls nor du, so a plain "vrel -h" asks for help.
bool shortHMeansHelp(std::string_view command) { return command != "ls" && command != "du"; }

// Built from the same rows the parser reads, so an option added to kOwnRows needs no second entry
// elsewhere to appear in the help.
std::string ownOptionHelp() { return options::helpLines(std::span<const Row>(kOwnRows), kHelpColumn); }

// Fills opts in three steps that depend on each other: read all arguments, settle what -h meant,
// then complete the connection settings. On failure the message is already printed and opts may be
// partly filled, so the caller should only pass the status on.
int parseCommandLine(int argc, char **argv, Options &opts) {
    // Each row set pairs a table with the object its rows fill, so one parser can serve two
    // settings types through RowSet pointers.
    const options::Rows<ConnectionSettings> connection(connectionRows(), opts.connection);
    const options::Rows<Options> own(kOwnRows, opts);
    const options::RowSet *const tables[] = {&connection, &own};
    const options::Problem problem =
        options::parseArguments(argc, argv, options::Grammar::kCombinedLetters, tables, [&](std::string_view arg) {
            // The first argument that is no option names the command and the rest keep their
            // order: "cp a b" gives command "cp" and args "a", "b". Whether such a command exists
            // is not checked here.
            if (opts.command.empty())
                opts.command = arg;
            else
                opts.args.emplace_back(arg);
            return std::string();
        });
    if (problem.kind != options::Problem::Kind::kNone) return usage(options::describe(problem));
    // The meaning of -h depends on the command, which is certain only once all arguments are read,
    // so the row merely sets shortH. "ls -lh" sets longList and shortH, and shortH then becomes
    // human; "put -h" becomes help.
    if (opts.shortH) {
        if (shortHMeansHelp(opts.command))
            opts.help = true;
        else
            opts.human = true;
    }

    std::string why;
    // Must follow the parsing, as it works on the values the options left in opts.connection. A
    // usage problem points the user to --help; an unreadable file does not, since the command line
    // itself was well formed, and returns kLocal instead.
    switch (completeConnectionSettings(opts.connection, why)) {
        case SettingsProblem::kNone: break;
        case SettingsProblem::kUsage: return usage(why);
        case SettingsProblem::kUnreadableFile:
            std::cerr << "vrel: " << redact(why) << "\n";
            return kLocal;
    }
    return kOk;
}

}  // namespace vrel::tool
