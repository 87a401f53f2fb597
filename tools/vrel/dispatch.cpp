// Which options and how many arguments each command takes, checked before it runs, and
// the order of seriousness of exit statuses.
#include <cstdint>
#include <iostream>

#include "commands.h"
#include "interrupt.h"
#include "output.h"

namespace vrel::tool {
namespace {

constexpr size_t kMany = SIZE_MAX;

struct CommandRule {
    const char *name;
    size_t minArgs = 0, maxArgs = 0;
    bool recursive = false, longList = false, human = false, json = false;
    bool compress = false, dstBucket = false, jobs = false, force = false;
    int (*run)(const Options &) = nullptr;
    bool keyed = true;   // the arguments are keys that must not be empty (without -r)
    // Tree options: --dry-run, --include/--exclude and --raw-prefix (with -r, or always
    // for a command that is a tree command by nature), -L, --delete.
    bool dryRun = false, filters = false, rawPrefix = false, followLinks = false, deleteExtra = false;
    bool treeAlways = false;
};

constexpr CommandRule kRules[] = {
    {.name = "put", .minArgs = 2, .maxArgs = 2, .recursive = true, .compress = true, .jobs = true, .run = runPut,
     .dryRun = true, .filters = true, .followLinks = true},
    {.name = "get", .minArgs = 2, .maxArgs = 2, .recursive = true, .jobs = true, .run = runGet, .dryRun = true,
     .filters = true, .rawPrefix = true},
    {.name = "sync", .minArgs = 2, .maxArgs = 2, .compress = true, .jobs = true, .run = runSync, .keyed = false,
     .dryRun = true, .filters = true, .followLinks = true, .deleteExtra = true, .treeAlways = true},
    {.name = "cat", .minArgs = 1, .maxArgs = 1, .run = runCat},
    {.name = "ls", .minArgs = 0, .maxArgs = 1, .recursive = true, .longList = true, .human = true, .json = true,
     .run = runList, .keyed = false},
    {.name = "du", .minArgs = 0, .maxArgs = 1, .human = true, .json = true, .run = runDu, .keyed = false,
     .rawPrefix = true, .treeAlways = true},
    {.name = "stat", .minArgs = 1, .maxArgs = 1, .run = runStat},
    {.name = "mkdir", .minArgs = 1, .maxArgs = 1, .run = runMkdir},
    {.name = "exists", .minArgs = 1, .maxArgs = kMany, .run = runExists},
    {.name = "rm", .minArgs = 1, .maxArgs = kMany, .recursive = true, .jobs = true, .force = true, .run = runRemove,
     .dryRun = true, .filters = true, .rawPrefix = true},
    {.name = "cp", .minArgs = 2, .maxArgs = 2, .recursive = true, .dstBucket = true, .jobs = true, .run = runCopy,
     .dryRun = true, .filters = true, .rawPrefix = true},
    {.name = "mv", .minArgs = 2, .maxArgs = 2, .recursive = true, .jobs = true, .run = runMove, .dryRun = true,
     .filters = true, .rawPrefix = true},
};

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

}  // namespace

int worse(int a, int b) { return rank(b) > rank(a) ? b : a; }

int runCommand(const Options &opts) {
    const CommandRule *rule = nullptr;
    for (const CommandRule &r : kRules)
        if (opts.command == r.name) rule = &r;
    if (!rule) {
        std::cerr << "vrel: unknown command '" << redact(opts.command) << "' (see vrel --help)\n";
        return kUsage;
    }
    auto misuse = [&](const std::string &text) {
        std::cerr << "vrel " << rule->name << ": " << redact(text) << " (see vrel " << rule->name << " --help)\n";
        return kUsage;
    };
    if (opts.args.size() < rule->minArgs || opts.args.size() > rule->maxArgs)
        return misuse(opts.args.size() < rule->minArgs ? "missing arguments" : "too many arguments");
    const struct {
        bool given, allowed;
        const char *text;
    } checks[] = {
        {opts.recursive, rule->recursive, "-r does not apply here"},
        {opts.longList, rule->longList, "-l does not apply here"},
        {opts.human, rule->human, "-h/--human-readable applies to ls and du only"},
        {opts.json, rule->json, "--json applies to ls and du only"},
        {opts.compressSet, rule->compress, "--compress applies to put only"},
        {opts.haveDstBucket, rule->dstBucket, "--dst-bucket applies to cp only"},
        {opts.jobsSet, rule->jobs, "-j applies to put, get, rm, cp, mv and sync only"},
        {opts.force, rule->force, "-f applies to rm only"},
        {opts.dryRun, rule->dryRun && (opts.recursive || rule->treeAlways || opts.command == "rm" ||
                                       opts.command == "cp" || opts.command == "mv"),
         "--dry-run applies to rm, mv, cp, put -r, get -r and sync only"},
        {!opts.filters.empty(), rule->filters && (opts.recursive || rule->treeAlways),
         "--include and --exclude apply to put -r, get -r, cp -r, mv -r, rm -r and sync only"},
        {opts.rawPrefix, rule->rawPrefix && (opts.recursive || rule->treeAlways),
         "--raw-prefix applies to get -r, cp -r, mv -r, rm -r and du only"},
        {opts.followLinks, rule->followLinks && (opts.recursive || rule->treeAlways),
         "-L applies to put -r and sync only"},
        {opts.deleteExtra, rule->deleteExtra, "--delete applies to sync only"},
    };
    for (const auto &check : checks)
        if (check.given && !check.allowed) return misuse(check.text);
    if (rule->keyed && !opts.recursive) {
        // put's first argument and get's second are local paths.
        for (size_t i = 0; i < opts.args.size(); ++i) {
            bool local = (opts.command == "put" && i == 0) || (opts.command == "get" && i == 1);
            if (!local && opts.args[i].empty()) return misuse("the key must not be empty");
        }
    }

    std::string what = opts.command + (opts.recursive ? " -r" : "");
    if (!opts.args.empty()) what += " " + escapeKey(opts.args[0]);
    handleInterrupts(what);
    setVerbosity(opts.quiet, opts.verbose);
    setEndpointForHints(opts.connection.endpoint);
    if (opts.retriesSet) vrelSetRetryTimes(opts.retries);
    if (opts.intervalSet) vrelSetRetryInterval(opts.retryInterval);
    note("retries: up to " + std::to_string(VREL_RETRY_SIZE) + " attempts per request, pausing n x " +
         std::to_string(VREL_RETRY_INTERVAL) + " us after failed attempt n");
    return rule->run(opts);
}

}  // namespace vrel::tool
