// The command line checked against the command's row before it runs, and the order of
// seriousness of exit statuses.
#include <cstdint>
#include <iostream>

#include "command_rows.h"
#include "commands.h"
#include "filters.h"
#include "interrupt.h"
#include "output.h"
#include "remote.h"

namespace vrel::tool {
namespace {

// Exit numbers do not follow seriousness, so they are ranked here: ok, skipped, absent, anything
// else (such as kUsage), local, service.
int rank(int status) {
    switch (status) {
        case kOk: return 0;
        case kSkipped: return 1;
        case kAbsent: return 2;
        case kLocal: return 4;
        case kService: return 5;
        default: return 3;
    }
}

// A throttled or briefly failing service is waited for over seconds by default: up to
// kAttempts attempts, pausing n x kInterval after failed attempt n (0.5 + 1 + ... + 2.5
// s, 7.5 s in all). --retries and --retry-interval replace either.
constexpr int32_t kAttempts = 6;
constexpr int32_t kInterval = 500000;   // microseconds

ConnectionSettings withToolRetries(ConnectionSettings settings) {
    if (!settings.retriesSet) settings.retries = kAttempts;
    if (!settings.intervalSet) settings.retryInterval = kInterval;
    settings.retriesSet = settings.intervalSet = true;
    return settings;
}

}  // namespace

// On equal rank the earlier status a is kept. kAbsent with kLocal gives kLocal in either order.
int worse(int a, int b) { return rank(b) > rank(a) ? b : a; }

int runCommand(const Options &given) {
    Options opts = given;
    const CommandRow *rule = findCommand(opts.command);
    if (!rule || !rule->run) {
        std::cerr << "vrel: unknown command '" << redact(opts.command) << "' (see vrel --help)\n";
        return kUsage;
    }
    auto misuse = [&](const std::string &text) {
        std::cerr << "vrel " << rule->name << ": " << redact(text) << " (see vrel " << rule->name << " --help)\n";
        return kUsage;
    };
    if (opts.args.size() < rule->minArgs || opts.args.size() > rule->maxArgs)
        return misuse(opts.args.size() < rule->minArgs ? "missing arguments" : "too many arguments");
    for (OptionId option : commandOptions()) {
        const Applies applies = appliesTo(*rule, option);
        const bool allowed = applies == Applies::kAlways || (applies == Applies::kWithTree && opts.recursive);
        if (optionGiven(opts, option) && !allowed) return misuse(misplacedOption(option));
    }
    if (std::string why; !resolveRemoteArguments(opts, why)) return misuse(why);
    if (rule->keyed && !opts.recursive) {
        // put's first argument and get's second are local paths.
        for (size_t i = 0; i < opts.args.size(); ++i) {
            const bool local = rule->localArg >= 0 && static_cast<size_t>(rule->localArg) == i;
            if (!local && opts.args[i].empty()) return misuse("the key must not be empty");
        }
    }

    std::string what = opts.command + (opts.recursive ? " -r" : "");
    if (!opts.args.empty()) what.append(" ").append(escapeKey(opts.args[0]));
    handleInterrupts(what, opts.command == "get" || (opts.command == "sync" && opts.remote[0]));
    setVerbosity(opts.quiet, opts.verbose);
    setEndpointForHints(opts.connection.endpoint);
    applyRetrySettings(withToolRetries(opts.connection));
    note("retries: up to " + std::to_string(VREL_RETRY_SIZE) + " attempts per request, pausing n x " +
         std::to_string(VREL_RETRY_INTERVAL) + " us after failed attempt n");
    const int status = rule->run(opts);
    if (!opts.filters.empty() && status != kUsage) warnAboutUnmatchedFilters(opts.filters);
    return status;
}

}  // namespace vrel::tool
