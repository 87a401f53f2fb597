// Parsing vrel-mount's command line. Connection settings go through the code the vrel
// tool uses, so both take the same options, key file and environment.
#include "options.h"

#include "compression.h"

#include <cctype>
#include <iostream>
#include <string_view>

namespace vrel::mount {
namespace {

constexpr const char *kHelp = R"(usage: vrel-mount [OPTIONS] MOUNTPOINT

Mounts one bucket of an OSS object store (or a prefix of it) as a directory, so that
every program can read and write the files that libvrel stores. Stop it with
umount MOUNTPOINT or fusermount3 -u MOUNTPOINT.

)";

constexpr const char *kHelpTail = R"(Mount:
  --prefix PREFIX          mount the keys under PREFIX (default: the whole bucket)
  --compress METHOD        compression of files written:
                           {methods}
  --read-only              refuse every change
  --cache-size SIZE        decoded bytes kept in memory for reads (default 256M;
                           suffixes K, M, G)
  --list-ttl SECONDS       how long a listing of the bucket is trusted (default 2;
                           fractions such as 0.5 allowed, 0: list every time)
  -j, --jobs N             requests at once, in worker processes, to learn the
                           lengths of a directory's files when it is first listed
                           (default 8; 1: one at a time, as they are asked for)
  --retries N              attempts per request, at least 1 (default 3)
  --retry-interval US      pause step between attempts in microseconds (default 100)
  --log FILE               append the log to FILE (default: standard error in the
                           foreground; in the background the system log, or the
                           standard error it was started with when there is no
                           system log)
  -o OPTIONS               FUSE mount options, such as allow_other
  -f, --foreground         stay in the foreground
  -h, --help               show this help
  --version                show the version

Exit status: 0 after a clean unmount, 2 for a usage error, 3 when the bucket cannot
be reached with the keys given, 4 when the mount itself fails.
)";

int usage(std::string_view text) {
    std::cerr << "vrel-mount: " << vrel::tool::redact(text) << " (see vrel-mount --help)\n";
    return kUsage;
}

// A size in bytes with an optional K, M or G suffix (powers of 1024).
bool parseSize(std::string_view text, uint64_t &out) {
    uint64_t scale = 1;
    if (!text.empty()) {
        switch (std::toupper(static_cast<unsigned char>(text.back()))) {
            case 'K': scale = uint64_t{1} << 10; break;
            case 'M': scale = uint64_t{1} << 20; break;
            case 'G': scale = uint64_t{1} << 30; break;
            default: break;
        }
        if (scale != 1) text.remove_suffix(1);
    }
    int32_t value = 0;
    if (!vrel::tool::parseWholeNumber(text, 0, INT32_MAX, value)) return false;
    out = static_cast<uint64_t>(value) * scale;
    return true;
}

// Seconds with up to three decimals, as milliseconds.
bool parseSeconds(std::string_view text, int32_t &ms) {
    size_t dot = text.find('.');
    std::string_view whole = text.substr(0, dot);
    std::string fraction = dot == std::string_view::npos ? "" : std::string(text.substr(dot + 1));
    if (fraction.size() > 3) return false;
    for (char c : fraction)
        if (!std::isdigit(static_cast<unsigned char>(c))) return false;
    fraction.resize(3, '0');
    int32_t seconds = 0, thousandths = 0;
    if (!vrel::tool::parseWholeNumber(whole.empty() ? "0" : whole, 0, 86400, seconds)) return false;
    if (!vrel::tool::parseWholeNumber(fraction, 0, 999, thousandths)) return false;
    ms = seconds * 1000 + thousandths;
    return true;
}

bool takesValue(std::string_view name) {
    return vrel::tool::isConnectionOption(name) || name == "--prefix" || name == "--compress" ||
           name == "--cache-size" || name == "--list-ttl" || name == "--jobs" || name == "--retries" ||
           name == "--retry-interval" || name == "--log" || name == "-o";
}

}  // namespace

void printMountHelp() {
    std::cout << kHelp << vrel::tool::kConnectionHelp << "\n" << vrel::tool::withMethodWords(kHelpTail);
}

int parseMountCommandLine(int argc, char **argv, MountOptions &opts) {
    bool options_done = false;
    for (int i = 1; i < argc; ++i) {
        std::string_view arg = argv[i];
        if (options_done || !arg.starts_with("-")) {
            if (!opts.mountpoint.empty()) return usage("one mount point only, not also '" + std::string(arg) + "'");
            opts.mountpoint = arg;
            continue;
        }
        if (arg == "--") {
            options_done = true;
            continue;
        }
        if (arg == "-h" || arg == "--help") {
            opts.help = true;
            continue;
        }
        if (arg == "--version") {
            opts.version = true;
            continue;
        }
        if (arg == "-f" || arg == "--foreground") {
            opts.foreground = true;
            continue;
        }
        if (arg == "--read-only") {
            opts.readOnly = true;
            continue;
        }
        std::string_view name = arg == "-j" ? "--jobs" : arg;
        std::string value;
        bool inline_value = false;
        if (size_t eq = arg.find('='); eq != std::string_view::npos && arg.starts_with("--")) {
            name = arg.substr(0, eq);
            value = arg.substr(eq + 1);
            inline_value = true;
        }
        if (!takesValue(name)) return usage("unknown option " + std::string(name));
        if (!inline_value) {
            if (i + 1 >= argc) return usage("option " + std::string(name) + " needs a value");
            value = argv[++i];
        }
        if (vrel::tool::isConnectionOption(name)) {
            vrel::tool::setConnectionOption(name, value, opts.connection);
            vrel::tool::blankSecretArgument(name, argv[i], inline_value);
        } else if (name == "--prefix") {
            opts.prefix = value;
            if (!opts.prefix.empty() && !opts.prefix.ends_with('/')) opts.prefix += '/';
        } else if (name == "--compress") {
            if (!vrel::tool::parseCompression(value, opts.compressType, opts.compressLevel))
                return usage(vrel::tool::compressionRefusal(value));
        } else if (name == "--cache-size") {
            if (!parseSize(value, opts.cacheBytes))
                return usage("--cache-size takes a size such as 512M, not '" + value + "'");
        } else if (name == "--list-ttl") {
            if (!parseSeconds(value, opts.listTtlMs))
                return usage("--list-ttl takes seconds such as 2 or 0.5, not '" + value + "'");
        } else if (name == "--jobs") {
            if (!vrel::tool::parseWholeNumber(value, 1, 64, opts.jobs))
                return usage("--jobs takes a number of requests from 1 to 64, not '" + value + "'");
        } else if (name == "--retries") {
            if (!vrel::tool::parseWholeNumber(value, 1, INT32_MAX, opts.retries))
                return usage("--retries takes a whole number of at least 1, not '" + value + "'");
            opts.retriesSet = true;
        } else if (name == "--retry-interval") {
            if (!vrel::tool::parseWholeNumber(value, 0, INT32_MAX, opts.retryInterval))
                return usage("--retry-interval takes microseconds (0 or more), not '" + value + "'");
            opts.intervalSet = true;
        } else if (name == "--log") {
            opts.logFile = value;
        } else if (name == "-o") {
            opts.fuseOptions.push_back(value);
        }
    }
    if (opts.help || opts.version) return kOk;
    if (opts.mountpoint.empty()) return usage("no mount point given");

    std::string problem;
    switch (vrel::tool::completeConnectionSettings(opts.connection, problem)) {
        case vrel::tool::SettingsProblem::kNone: break;
        case vrel::tool::SettingsProblem::kUsage: return usage(problem);
        case vrel::tool::SettingsProblem::kUnreadableFile:
            std::cerr << "vrel-mount: " << problem << "\n";
            return kLocal;
    }
    if (std::string missing = vrel::tool::missingSetting(opts.connection, {}); !missing.empty()) return usage(missing);
    return kOk;
}

}  // namespace vrel::mount
