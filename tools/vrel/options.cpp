// Command line, environment and help texts of the vrel tool. Connection settings come
// from options first and the OSS_* environment variables second; the library itself
// never reads the environment.
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>

#include "cli.h"

namespace vrel::tool {
namespace {

constexpr const char *kGeneralHelp = R"(usage: vrel [OPTIONS] COMMAND [ARGS]

Use one bucket of an OSS object store like a simple file system.

Commands:
  put FILE|- KEY           store a local file (or standard input) as KEY
  get KEY FILE|-           fetch KEY into a local file (or standard output)
  cat KEY                  write KEY to standard output
  ls [-l] [PREFIX]         list the keys under PREFIX (-l: stored size and owner too)
  du [PREFIX]              total stored size and number of objects under PREFIX
  mkdir KEY                make a directory marker KEY/
  exists KEY               exit status 0 when KEY exists, 1 when it does not
  rm KEY                   delete the object KEY
  rm -r PREFIX             delete every object whose key begins with PREFIX
  cp SRC DST               copy one object inside the service
  cp -r SRCPREFIX DSTPREFIX
                           copy every object under SRCPREFIX to DSTPREFIX
  help [COMMAND]           show this help, or the help of one command

Connection (options win over the environment):
  --endpoint HOST[:PORT]   service endpoint, e.g. http://127.0.0.1:9000   [OSS_ENDPOINT]
  --bucket NAME            bucket to work on                              [OSS_BUCKET]
  --key-id ID              access key id                                  [OSS_ACCESS_KEY_ID]
  --key-secret-file FILE   read the access key secret from the first line of FILE
                                                                          [OSS_ACCESS_KEY_SECRET]
  --key-secret SECRET      the secret itself; other users can see command lines,
                           so prefer the file or the environment variable
  --token TOKEN            security token of temporary keys               [OSS_SESSION_TOKEN]

Other options:
  --compress METHOD        compression of put: none (default), lz4, zstd or zstd:LEVEL
  --retries N              attempts per request, at least 1 (default 3)
  --retry-interval US      pause step between attempts in microseconds (default 100)
  --dst-bucket NAME        cp: copy into this bucket of the same service
  -r, --recursive          rm, cp: work on a whole prefix
  -l, --long               ls: show stored size and owner
  -h, --help               show help (also: vrel COMMAND --help)
  --version                show the version

Exit status:
  0  success (exists: the object exists)
  1  the object or prefix does not exist
  2  usage error: bad arguments or option values, missing connection settings
  3  the service refused or failed the request, or the object cannot be read
  4  a local file could not be read or written

A progress bar is drawn on standard error for cp -r and for put and get of large files
when standard error is a terminal. A failure prints one line on standard error that
ends with the library's error text.
)";

struct CommandHelp {
    const char *name;
    const char *text;
};

constexpr CommandHelp kCommandHelp[] = {
    {"put", R"(usage: vrel put [--compress METHOD] FILE|- KEY

Stores the local FILE (or standard input for -) as the object KEY, replacing what KEY
held. METHOD is none (default), lz4, zstd or zstd:LEVEL; compression that does not
pay is stored as is. Files are limited to 2 GiB - 1 byte and are held in memory
while they are stored. An empty file cannot be stored through the library's files.
)"},
    {"get", R"(usage: vrel get KEY FILE|-

Fetches the object KEY, whatever its compression, into the local FILE (written next
to it under a temporary name and renamed when complete) or to standard output for -.
)"},
    {"cat", R"(usage: vrel cat KEY

Writes the object KEY, whatever its compression, to standard output.
)"},
    {"ls", R"(usage: vrel ls [-l] [PREFIX]

Lists the keys that begin with PREFIX (the whole bucket when left out), one a line.
With -l each line shows the stored size in bytes (the object as the service holds it,
8-byte header included; 2GiB+ for objects of 2 GiB or more), the owner and the key.
)"},
    {"du", R"(usage: vrel du [PREFIX]

Prints the total stored size in bytes of the objects under PREFIX, their number and
the prefix, separated by tabs.
)"},
    {"mkdir", R"(usage: vrel mkdir KEY

Stores an empty directory marker KEY/ (one "/" is added unless KEY ends in one).
)"},
    {"exists", R"(usage: vrel exists KEY

Prints nothing; the exit status is 0 when the object KEY exists, 1 when it does not,
and 3 when the service could not be asked.
)"},
    {"rm", R"(usage: vrel rm KEY
       vrel rm -r PREFIX

Deletes the object KEY (exit status 1 when there is none), or with -r every object
whose key begins with PREFIX, at any depth. PREFIX is used as given: "logs" also
matches "logs2/x". The empty prefix is refused.
)"},
    {"cp", R"(usage: vrel cp [--dst-bucket NAME] SRC DST
       vrel cp -r [--dst-bucket NAME] SRCPREFIX DSTPREFIX

Copies the object SRC to DST inside the service, or with -r every object under
SRCPREFIX to the same relative key under DSTPREFIX (a progress bar on a terminal).
Copies keep their stored bytes and compression. --dst-bucket names another bucket
of the same service as the destination; the copy is made with the same credentials.
)"},
    {"help", R"(usage: vrel help [COMMAND]

Shows the help of the tool or of one command.
)"},
};

int usage(std::string_view text) {
    std::cerr << "vrel: " << redact(text) << " (see vrel --help)\n";
    return kUsage;
}

bool parseInt(std::string_view text, long min, long max, int32_t &out) {
    return parseWholeNumber(text, min, max, out);
}

bool parseCompress(std::string_view text, Options &opts) {
    opts.compress_set = true;
    return parseCompression(text, opts.compress_type, opts.compress_level);
}

bool takesValue(std::string_view name) {
    return isConnectionOption(name) || name == "--dst-bucket" || name == "--compress" ||
           name == "--retries" || name == "--retry-interval";
}

}  // namespace

bool printHelp(std::string_view command) {
    if (command.empty()) {
        std::cout << kGeneralHelp;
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

int parseCommandLine(int argc, char **argv, Options &opts) {
    bool options_done = false;
    for (int i = 1; i < argc; ++i) {
        std::string_view arg = argv[i];
        if (options_done || arg == "-" || !arg.starts_with("-")) {
            if (opts.command.empty())
                opts.command = arg;
            else
                opts.args.emplace_back(arg);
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
        if (arg == "-r" || arg == "-R" || arg == "--recursive") {
            opts.recursive = true;
            continue;
        }
        if (arg == "-l" || arg == "--long") {
            opts.long_list = true;
            continue;
        }
        // --name=value or --name value
        std::string_view name = arg;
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
        if (isConnectionOption(name)) {
            setConnectionOption(opts, name, value, inline_value ? std::strchr(argv[i], '=') + 1 : argv[i]);
        } else if (name == "--dst-bucket") {
            opts.dst_bucket = value;
            opts.have_dst_bucket = true;
        } else if (name == "--compress") {
            if (!parseCompress(value, opts))
                return usage("--compress takes none, lz4, zstd or zstd:LEVEL, not '" + value + "'");
        } else if (name == "--retries") {
            if (!parseInt(value, 1, INT32_MAX, opts.retries))
                return usage("--retries takes a whole number of at least 1, not '" + value + "'");
            opts.retries_set = true;
        } else if (name == "--retry-interval") {
            if (!parseInt(value, 0, INT32_MAX, opts.retry_interval))
                return usage("--retry-interval takes microseconds (0 or more), not '" + value + "'");
            opts.interval_set = true;
        }
    }

    std::string problem;
    switch (finishConnection(opts, problem)) {
        case ConnectionFault::kNone: break;
        case ConnectionFault::kBadValue: return usage(problem);
        case ConnectionFault::kUnreadableFile:
            std::cerr << "vrel: " << problem << "\n";
            return kLocal;
    }
    return kOk;
}

}  // namespace vrel::tool
