// vrel: a command-line tool over libvrel, for scripts and for a look into a bucket.
#include <iostream>

#include "cli.h"

// Reads the command line into one Options and answers the requests for version, completion words
// and help itself, so that a command without these goes on to runCommand, whose result becomes the
// exit status.
int main(int argc, char **argv) {
    using namespace vrel::tool;
    Options opts;
    if (int status = parseCommandLine(argc, argv, opts); status != kOk) return status;
    if (opts.version) {
        std::cout << "vrel " VREL_TOOL_VERSION " (libvrel " VREL_VERSION_STRING ")\n";
        return kOk;
    }
    if (opts.completionWords) {
        printCompletionWords(opts.command);
        return kOk;
    }
    if (opts.command == "help") {
        std::string topic = opts.args.empty() ? "" : opts.args[0];
        if (printHelp(topic)) return kOk;
        std::cerr << "vrel: no help for '" << redact(topic) << "' (see vrel --help)\n";
        return kUsage;
    }
    // Tested before the empty command, so a bare vrel --help is handled here and not refused for
    // naming no command.
    if (opts.help) {
        if (printHelp(opts.command)) return kOk;
        std::cerr << "vrel: unknown command '" << redact(opts.command) << "' (see vrel --help)\n";
        return kUsage;
    }
    if (opts.command.empty()) {
        std::cerr << "vrel: no command given (see vrel --help)\n";
        return kUsage;
    }
    return runCommand(opts);
}
