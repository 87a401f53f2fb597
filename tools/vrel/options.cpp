// Command line of the vrel tool: long options with values, combined short flags and
// the positional arguments. Connection options are handed to connection.cpp.
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <iostream>

#include "cli.h"
#include "compression.h"

namespace vrel::tool {
namespace {

int usage(std::string_view text) {
    std::cerr << "vrel: " << redact(text) << " (see vrel --help)\n";
    return kUsage;
}

bool parseInt(std::string_view text, long min, long max, int32_t &out) {
    return parseWholeNumber(text, min, max, out);
}

bool parseCompress(std::string_view text, Options &opts) {
    opts.compressSet = true;
    return parseCompression(text, opts.compressType, opts.compressLevel);
}

constexpr int kMaxJobs = 64;

// Options of the tool itself that take a value (connection options come on top).
bool takesValue(std::string_view name) {
    return isConnectionOption(name) || name == "--dst-bucket" || name == "--compress" || name == "--retries" ||
           name == "--retry-interval" || name == "--jobs" || name == "--include" || name == "--exclude";
}

int takeValue(std::string_view name, const std::string &value, Options &opts) {
    if (isConnectionOption(name)) {
        setConnectionOption(name, value, opts.connection);
    } else if (name == "--dst-bucket") {
        opts.dstBucket = value;
        opts.haveDstBucket = true;
    } else if (name == "--compress") {
        if (!parseCompress(value, opts))
            return usage(compressionRefusal(value));
    } else if (name == "--retries") {
        if (!parseInt(value, 1, INT32_MAX, opts.retries))
            return usage("--retries takes a whole number of at least 1, not '" + value + "'");
        opts.retriesSet = true;
    } else if (name == "--retry-interval") {
        if (!parseInt(value, 0, INT32_MAX, opts.retryInterval))
            return usage("--retry-interval takes microseconds (0 or more), not '" + value + "'");
        opts.intervalSet = true;
    } else if (name == "--include" || name == "--exclude") {
        if (value.empty()) return usage(std::string(name) + " takes a pattern, not an empty text");
        opts.filters.push_back({name == "--include", value});
    } else if (name == "--jobs") {
        int32_t jobs = 0;
        if (!parseInt(value, 1, kMaxJobs, jobs))
            return usage("-j takes a number of transfers from 1 to " + std::to_string(kMaxJobs) + ", not '" + value + "'");
        opts.jobs = jobs;
        opts.jobsSet = true;
    }
    return kOk;
}

// A flag without a value, by its long name or its letter.
bool takeFlag(std::string_view name, Options &opts) {
    struct Flag {
        char letter;
        const char *name;
        bool Options::*field;
    };
    static constexpr Flag kFlags[] = {
        {'r', "--recursive", &Options::recursive}, {'R', nullptr, &Options::recursive},
        {'l', "--long", &Options::longList},       {'h', nullptr, &Options::shortH},
        {0, "--human-readable", &Options::human},  {0, "--json", &Options::json},
        {'f', "--force", &Options::force},         {'q', "--quiet", &Options::quiet},
        {'v', "--verbose", &Options::verbose},     {0, "--help", &Options::help},
        {0, "--version", &Options::version},       {0, "--dry-run", &Options::dryRun},
        {0, "--delete", &Options::deleteExtra},    {0, "--raw-prefix", &Options::rawPrefix},
        {'L', "--follow-links", &Options::followLinks},
        {0, "--completion-words", &Options::completionWords},
    };
    for (const Flag &flag : kFlags) {
        bool match = name.size() == 1 ? flag.letter == name[0] : flag.name && name == flag.name;
        if (match) {
            opts.*flag.field = true;
            return true;
        }
    }
    return false;
}

}  // namespace

bool shortHMeansHelp(std::string_view command) { return command != "ls" && command != "du"; }

int parseCommandLine(int argc, char **argv, Options &opts) {
    bool optionsDone = false;
    for (int i = 1; i < argc; ++i) {
        std::string_view arg = argv[i];
        if (optionsDone || arg == "-" || !arg.starts_with("-")) {
            if (opts.command.empty())
                opts.command = arg;
            else
                opts.args.emplace_back(arg);
            continue;
        }
        if (arg == "--") {
            optionsDone = true;
            continue;
        }
        if (!arg.starts_with("--")) {
            // Combined short flags (-lh, -rf); -j takes the rest or the next argument.
            for (size_t at = 1; at < arg.size(); ++at) {
                if (arg[at] == 'j') {
                    std::string value(arg.substr(at + 1));
                    if (value.empty()) {
                        if (i + 1 >= argc) return usage("option -j needs a value");
                        value = argv[++i];
                    }
                    if (int status = takeValue("--jobs", value, opts); status != kOk) return status;
                    break;
                }
                if (!takeFlag(arg.substr(at, 1), opts)) return usage("unknown option -" + std::string(1, arg[at]));
            }
            continue;
        }
        if (takeFlag(arg, opts)) continue;
        // --name=value or --name value
        std::string_view name = arg;
        std::string value;
        bool inlineValue = false;
        if (size_t eq = arg.find('='); eq != std::string_view::npos) {
            name = arg.substr(0, eq);
            value = arg.substr(eq + 1);
            inlineValue = true;
        }
        if (!takesValue(name)) return usage("unknown option " + std::string(name));
        if (!inlineValue) {
            if (i + 1 >= argc) return usage("option " + std::string(name) + " needs a value");
            value = argv[++i];
        }
        blankSecretArgument(name, argv[i], inlineValue);
        if (int status = takeValue(name, value, opts); status != kOk) return status;
    }
    if (opts.shortH) {
        if (shortHMeansHelp(opts.command))
            opts.help = true;
        else
            opts.human = true;
    }

    std::string why;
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
