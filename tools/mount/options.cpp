// vrel-mount's command line: the rows of its own options, read with the connection rows
// the vrel tool also takes, so both take the same options, key file and environment.
#include "options.h"

#include "compression.h"
#include "option_rows.h"

#include <cctype>
#include <iostream>
#include <string_view>

namespace vrel::mount {
namespace {

// The raw string ends in an empty line, so the connection options that printMountHelp prints next
// start a paragraph of their own.
constexpr const char *kHelp = R"(usage: vrel-mount [OPTIONS] MOUNTPOINT

Mounts one bucket of an OSS object store (or a prefix of it) as a directory, so that
every program can read and write the files that libvrel stores. Stop it with
umount MOUNTPOINT or fusermount3 -u MOUNTPOINT.

)";

constexpr const char *kExitHelp = R"(
Exit status: 0 after a clean unmount, 2 for a usage error, 3 when the bucket cannot
be reached with the keys given, 4 when the mount itself fails.
)";

// Returns kUsage so that a caller can print and leave in one statement. The text may quote words
// of the command line, so it passes through redact before it reaches standard error.
int usage(std::string_view text) {
    std::cerr << "vrel-mount: " << vrel::tool::redact(text) << " (see vrel-mount --help)\n";
    return kUsage;
}

// A size in bytes with an optional K, M or G suffix (powers of 1024).
bool parseSize(std::string_view text, uint64_t &out) {
    // Stays 1 when there is no suffix, so a plain number counts bytes. "512M" gives scale 1048576,
    // leaves "512" and ends as 536870912.
    uint64_t scale = 1;
    if (!text.empty()) {
        // toupper is undefined for negative values, hence the cast. Lower-case suffixes work too.
        switch (std::toupper(static_cast<unsigned char>(text.back()))) {
            case 'K': scale = uint64_t{1} << 10; break;
            case 'M': scale = uint64_t{1} << 20; break;
            case 'G': scale = uint64_t{1} << 30; break;
            default: break;
        }
        // An unknown last letter is left in place, for the number parser to judge along with the
        // digits.
        if (scale != 1) text.remove_suffix(1);
    }
    // The number is held to 31 bits before scaling, so even the largest one with G stays below
    // 2^61 and the product cannot overflow. On failure out is not touched and the default
    // survives.
    int32_t value = 0;
    if (!vrel::tool::parseWholeNumber(text, 0, INT32_MAX, value)) return false;
    out = static_cast<uint64_t>(value) * scale;
    return true;
}

// Seconds with up to three decimals, as milliseconds.
bool parseSeconds(std::string_view text, int32_t &ms) {
    // Without a dot, find gives npos and whole is the entire text.
    size_t dot = text.find('.');
    std::string_view whole = text.substr(0, dot);
    std::string fraction = dot == std::string_view::npos ? "" : std::string(text.substr(dot + 1));
    // Finer than a millisecond cannot be kept, so "0.0005" is refused instead of being rounded to
    // something else.
    if (fraction.size() > 3) return false;
    for (char c : fraction)
        if (!std::isdigit(static_cast<unsigned char>(c))) return false;
    // Pads on the right, because the digits are decimals: "5" becomes "500" and "05" becomes
    // "050". Unpadded, 0.5 seconds would count as 5 ms. An empty fraction becomes "000".
    fraction.resize(3, '0');
    int32_t seconds = 0, thousandths = 0;
    // An empty whole part counts as 0, so ".5" is 500 ms. The limit of one day keeps the result at
    // 86400999 at most, well inside 32 bits.
    if (!vrel::tool::parseWholeNumber(whole.empty() ? "0" : whole, 0, 86400, seconds)) return false;
    if (!vrel::tool::parseWholeNumber(fraction, 0, 999, thousandths)) return false;
    // "1.25" arrives here as 1 and 250 and gives 1250.
    ms = seconds * 1000 + thousandths;
    return true;
}

using Row = vrel::options::OptionRow<MountOptions>;

// In the order of vrel-mount --help.
constexpr Row kOwnRows[] = {
    {.name = "--prefix", .value = "PREFIX", .help = "mount the keys under PREFIX (default: the whole bucket)",
     .take = [](MountOptions &o, const std::string &v) {
         // A take function returns an empty string to accept the value, else the refusal to print.
         // The slash added here keeps the rule that a prefix is empty or ends in "/": "data"
         // becomes "data/", which does not match a key such as "database/x".
         o.prefix = v;
         if (!o.prefix.empty() && !o.prefix.ends_with('/')) o.prefix += '/';
         return std::string();
     }},
    {.name = "--compress", .value = "METHOD", .help = "compression of files written:\n{methods}",
     .take = [](MountOptions &o, const std::string &v) {
         return vrel::tool::parseCompression(v, o.compressType, o.compressLevel) ? std::string()
                                                                                  : vrel::tool::compressionRefusal(v);
     }},
    {.name = "--read-only", .help = "refuse every change", .flag = &MountOptions::readOnly},
    {.name = "--cache-size", .value = "SIZE",
     .help = "decoded bytes kept in memory for reads (default 256M;\n"
             "suffixes K, M, G)",
     .take = [](MountOptions &o, const std::string &v) {
         return parseSize(v, o.cacheBytes) ? std::string() : "--cache-size takes a size such as 512M, not '" + v + "'";
     }},
    {.name = "--list-ttl", .value = "SECONDS",
     .help = "how long a directory's listing is trusted (default 2;\n"
             "fractions such as 0.5 allowed, 0: list every time)",
     .take = [](MountOptions &o, const std::string &v) {
         return parseSeconds(v, o.listTtlMs) ? std::string()
                                             : "--list-ttl takes seconds such as 2 or 0.5, not '" + v + "'";
     }},
    {.name = "--jobs", .letter = 'j', .value = "N",
     .help = "requests at once, in worker processes, to learn the\n"
             "lengths of a directory's files when it is first listed\n"
             "(default 8; 1: one at a time, as they are asked for)",
     .take = [](MountOptions &o, const std::string &v) {
         // The bounds are repeated in the refusal below, so the two must change together.
         return vrel::tool::parseWholeNumber(v, 1, 64, o.jobs)
                    ? std::string()
                    : "--jobs takes a number of requests from 1 to 64, not '" + v + "'";
     }},
    {.name = "--log", .value = "FILE",
     .help = "append the log to FILE (default: standard error in the\n"
             "foreground; in the background the system log, or the\n"
             "standard error it was started with when there is no\n"
             "system log)",
     .text = &MountOptions::logFile},
    // FUSE's own spelling, handed on as given; one option word per -o, as FUSE reads it.
    {.letter = 'o', .value = "OPTIONS", .help = "FUSE mount options, such as allow_other",
     .take = [](MountOptions &o, const std::string &v) {
         // Repeated -o options add up in the order given, where a repeated --prefix replaces the
         // earlier one. The order must be kept, since maxReadOf takes the last max_read among
         // them.
         o.fuseOptions.push_back(v);
         return std::string();
     }},
    {.name = "--foreground", .letter = 'f', .help = "stay in the foreground", .flag = &MountOptions::foreground},
    {.name = "--help", .letter = 'h', .help = "show this help", .flag = &MountOptions::help},
    {.name = "--version", .help = "show the version", .flag = &MountOptions::version},
};

}  // namespace

// Goes to standard output, unlike the refusals. The mount's part is built from the same rows the
// parser reads, so an option added to kOwnRows shows up here by itself.
void printMountHelp() {
    std::cout << kHelp << vrel::tool::connectionHelp() << "\nMount:\n"
              << vrel::tool::withMethodWords(vrel::options::helpLines(std::span<const Row>(kOwnRows), vrel::tool::kHelpColumn))
              << kExitHelp;
}

// Works in two stages: first the words of argv, then the connection settings they left open.
// Values are written into opts as they are read, so after a refusal opts may be partly filled and
// only the returned status counts.
int parseMountCommandLine(int argc, char **argv, MountOptions &opts) {
    // The two row sets write to different targets, the connection rows to opts.connection and the
    // mount's own rows to opts itself. parseArguments sees both through their common base.
    const vrel::options::Rows<vrel::tool::ConnectionSettings> connection(vrel::tool::connectionRows(), opts.connection);
    const vrel::options::Rows<MountOptions> own(kOwnRows, opts);
    const vrel::options::RowSet *const tables[] = {&connection, &own};
    vrel::options::Problem refusal = vrel::options::parseArguments(
        argc, argv, vrel::options::Grammar::kWordPerOption, tables, [&](std::string_view arg) {
            // This function gets the words that are no option. An empty mountpoint means none was
            // seen so far, so a second one is refused by name.
            if (!opts.mountpoint.empty()) return "one mount point only, not also '" + std::string(arg) + "'";
            opts.mountpoint = arg;
            return std::string();
        });
    // An option missing its value is named by its long spelling (-j: --jobs).
    if (refusal.kind == vrel::options::Problem::Kind::kNoValue && !refusal.row.name.empty())
        refusal.word = refusal.row.name;
    if (refusal.kind != vrel::options::Problem::Kind::kNone) return usage(vrel::options::describe(refusal));
    // Must come before the checks below, so that --help and --version work with no mount point and
    // no keys.
    if (opts.help || opts.version) return kOk;
    if (opts.mountpoint.empty()) return usage("no mount point given");

    std::string problem;
    // A usage problem ends with status 2 and the hint at --help, an unreadable file with status 4
    // and no hint, since the command line is not at fault there.
    switch (vrel::tool::completeConnectionSettings(opts.connection, problem)) {
        case vrel::tool::SettingsProblem::kNone: break;
        case vrel::tool::SettingsProblem::kUsage: return usage(problem);
        case vrel::tool::SettingsProblem::kUnreadableFile:
            std::cerr << "vrel-mount: " << problem << "\n";
            return kLocal;
    }
    // Checked only after the settings were completed, because one that is absent from the command
    // line may have been filled in by then.
    if (std::string missing = vrel::tool::missingSetting(opts.connection, {}); !missing.empty()) return usage(missing);
    return kOk;
}

}  // namespace vrel::mount
