// The tree forms of put, get, cp, rm and mv. Every argument names a directory ("t1"
// means "t1/"), or with --raw-prefix a start of keys; --include and --exclude choose by
// the path below it.
#include <algorithm>
#include <chrono>
#include <set>

#include "commands.h"
#include "output.h"
#include "plan.h"

namespace vrel::tool {
namespace {

// The objects under prefix, filtered by their path below it: kOk, kAbsent when there
// are none (reported unless allowed), or a listing failure. every receives each key
// listed, filtered out or not, when given.
int listFiltered(const Options &opts, const std::string &prefix, const std::string &what, std::vector<Listed> &out,
                 bool emptyIsFine = false, std::set<std::string> *every = nullptr) {
    std::vector<Listed> listed;
    if (int status = listTree(opts, prefix, what, listed); status != kOk) return status;
    if (listed.empty() && !prefix.empty() && !emptyIsFine) return fail(kAbsent, what, "no objects under this prefix");
    for (Listed &entry : listed) {
        if (every) every->insert(entry.key);
        if (passesFilters(opts.filters, std::string_view(entry.key).substr(prefix.size()))) out.push_back(std::move(entry));
    }
    return kOk;
}

// The copies of a tree: each listed key under from to the same path under to.
Plan copyPlan(const std::string &from, const std::string &to, const std::vector<Listed> &listed,
              const std::string &what) {
    Plan plan{what, "cp", "objects", false, "copy", {}, {}};
    // From "t1/" to "t2/", the key "t1/a/b" becomes "t2/a/b". The expected size is 1 for each
    // object, so all weigh the same whatever their length.
    for (const Listed &entry : listed) plan.items.push_back({entry.key, to + entry.key.substr(from.size()), 1});
    return plan;
}

// A copy whose destination is a key of the source tree (one being copied, or one the
// filters leave) would replace it before or while it is copied, and a move would then
// delete it: such a tree is refused before anything is sent. Only copies within one
// bucket can meet their sources.
int refuseCollisions(const Plan &copies, const std::set<std::string> &sources, const std::string &what) {
    for (const WorkItem &item : copies.items)
        if (sources.count(item.to))
            return fail(kUsage, what, "the copy of " + escapeKey(item.from) + " would replace the source " +
                                          escapeKey(item.to) + " (source and destination overlap)");
    return kOk;
}

}  // namespace

int putTree(const Options &opts) {
    const std::string &dir = opts.args[0];
    const std::string prefix = asDirectoryPrefix(opts.args[1]);
    const std::string what = "put -r " + dir;
    if (!isDirectory(dir)) return fail(kLocal, what, dir + " is not a directory");
    std::vector<LocalFile> files;
    std::vector<SkippedEntry> skipped;
    std::string why;
    if (!walkLocalTree(dir, opts.followLinks, files, skipped, why)) return fail(kLocal, what, why);
    Plan plan{what, "put", "files", true, "store", {}, {}};
    skipEntries(plan.before, "put -r", skipped);
    for (const LocalFile &file : files) {
        if (!passesFilters(opts.filters, file.relative + (file.emptyDirectory ? "/" : ""))) continue;
        WorkItem item{file.path, prefix + file.relative + (file.emptyDirectory ? "/" : ""), file.size};
        item.marker = file.emptyDirectory;
        plan.items.push_back(std::move(item));
    }
    return carryOutAndSum(opts, plan, storeWork(opts));
}

int getTree(const Options &opts) {
    const std::string prefix = treePrefix(opts, opts.args[0]);
    const std::string what = "get -r " + escapeKey(prefix);
    std::vector<Listed> listed;
    if (int status = listFiltered(opts, prefix, what, listed); status != kOk) return status;
    Plan plan{what, "get", "files", true, "fetch", {}, {}};
    if (int status = planFetches(opts, prefix, opts.args[1], listed, plan); status != kOk) return status;
    return carryOutAndSum(opts, plan, fetchWork(opts));
}

int copyTree(const Options &opts) {
    const std::string from = treePrefix(opts, opts.args[0]);
    const std::string to = treePrefix(opts, opts.args[1]);
    const std::string what = "cp -r " + escapeKey(from);
    std::vector<Listed> listed;
    std::set<std::string> sources;
    if (int status = listFiltered(opts, from, what, listed, false, &sources); status != kOk) return status;
    const Plan copies = copyPlan(from, to, listed, what);
    if (!opts.haveDstBucket || opts.dstBucket == opts.connection.bucket) {
        if (int status = refuseCollisions(copies, sources, what); status != kOk) return status;
    }
    return carryOutAndSum(opts, copies, copyWork());
}

namespace {

// The keys under prefix that no listing names, as they hold a NUL byte: no delete by
// prefix reaches them, so after one they are still there. Says how many were left and
// adds them to the skipped; kSkipped, kOk when there are none, or the count's failure.
int reportUnnamedKeys(OssFileSystem *fs, const std::string &prefix, const std::string &context, WorkReport &report) {
    int64_t unnamed = 0;
    note("count the keys under " + escapeKey(prefix) + " that hold a NUL byte (listing)");
    const int32_t result = vrelCountUnnamedKeys(fs, prefix.c_str(), &unnamed);
    noteRetries("count the keys under " + escapeKey(prefix) + " that hold a NUL byte", result == 0);
    if (result != 0) return failWithResult(kService, context, result);
    if (unnamed == 0) return kOk;
    report.skipped += unnamed;
    const bool one = unnamed == 1;
    return fail(kSkipped, context,
                std::to_string(unnamed) + (one ? " key" : " keys") + " under " + escapeKey(prefix) +
                    " could not be named (" + (one ? "it holds" : "they hold") + " a NUL byte) and " +
                    (one ? "was" : "were") + " left");
}

// rm -r without filters: each prefix goes by the library's delete by prefix, its listing
// and one multi-delete request per 1000 keys instead of one request per key. When it
// fails, what a new listing still shows is what could not be deleted; keys that no
// listing can name are counted after the delete and said to be left.
int removeByPrefix(const Options &opts, const Plan &plan, const std::vector<std::pair<std::string, int64_t>> &prefixes) {
    const auto start = std::chrono::steady_clock::now();
    WorkReport report = plan.before;
    FsHandle fs;
    if (int status = openFs(opts, "", fs); status != kOk) return status;
    for (const auto &[prefix, count] : prefixes) {
        const std::string context = "rm -r " + escapeKey(prefix);
        note("delete every object under " + escapeKey(prefix) + " (listing, then multi-delete)");
        const int32_t result = vrelDelete(fs.get(), prefix.c_str(), 1);
        noteRetries("delete " + escapeKey(prefix), result == 0);
        if (result == 0) {
            report.done += count;
        } else {
            report.status = worse(report.status, failWithResult(kService, context, result));
            std::vector<Listed> left;
            if (listAll(fs.get(), prefix, context, left) != kOk) {
                report.failed += count;
                continue;
            }
            const int64_t kept = std::min(count, static_cast<int64_t>(left.size()));
            for (const Listed &entry : left) emitLine("vrel: " + context + ": left " + escapeKey(entry.key));
            report.done += count - kept;
            report.failed += kept;
        }
        report.status = worse(report.status, reportUnnamedKeys(fs.get(), prefix, context, report));
    }
    report.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    printSummary(plan.what, report, plan.noun, false);
    return report.status;
}

// A tree that lists as empty may still hold keys that no listing names: those are said
// to be left (kSkipped) rather than the tree absent. kAbsent (kOk with -f) when it holds
// nothing at all.
int emptyTree(const Options &opts, const std::string &prefix, const std::string &context, WorkReport &report) {
    FsHandle fs;
    if (int status = openFs(opts, "", fs); status != kOk) return status;
    const int status = reportUnnamedKeys(fs.get(), prefix, context, report);
    if (status != kOk || opts.force) return status;
    return fail(kAbsent, context, "no objects under this prefix");
}

}  // namespace

int removeTree(const Options &opts) {
    for (const std::string &argument : opts.args)
        if (treePrefix(opts, argument).empty())
            return fail(kUsage, "rm -r", "refusing to delete the whole bucket (empty prefix)");
    Plan plan{"rm -r", "rm", "objects", false, "delete", {}, {}};
    std::vector<std::pair<std::string, int64_t>> prefixes;   // each with the objects listed under it
    for (const std::string &argument : opts.args) {
        const std::string prefix = treePrefix(opts, argument);
        std::vector<Listed> listed;
        const std::string context = "rm -r " + escapeKey(prefix);
        const bool byPrefix = opts.filters.empty() && !opts.dryRun;
        int status = listFiltered(opts, prefix, context, listed, opts.force || byPrefix);
        if (status == kOk && byPrefix && listed.empty()) status = emptyTree(opts, prefix, context, plan.before);
        if (status == kAbsent || status == kSkipped) {
            plan.before.status = worse(plan.before.status, status);
            continue;
        }
        if (status != kOk) return status;
        if (!listed.empty()) prefixes.emplace_back(prefix, static_cast<int64_t>(listed.size()));
        for (const Listed &entry : listed) plan.items.push_back({entry.key, {}, 1});
    }
    if (opts.args.size() == 1) plan.what = "rm -r " + escapeKey(treePrefix(opts, opts.args[0]));
    if (plan.items.empty()) return plan.before.status;
    if (opts.filters.empty() && !opts.dryRun) return removeByPrefix(opts, plan, prefixes);
    return carryOutAndSum(opts, plan, deleteWork());
}

int moveTree(const Options &opts) {
    const std::string from = treePrefix(opts, opts.args[0]);
    const std::string to = treePrefix(opts, opts.args[1]);
    const std::string what = "mv -r " + escapeKey(from);
    if (from.empty()) return fail(kUsage, what, "refusing to move the whole bucket (empty prefix)");
    if (to.starts_with(from))
        return fail(kUsage, what, "the destination lies inside the source: " + escapeKey(to));
    std::vector<Listed> listed;
    std::set<std::string> sources;
    if (int status = listFiltered(opts, from, what, listed, false, &sources); status != kOk) return status;
    Plan copies = copyPlan(from, to, listed, what);
    copies.verb = "move";
    if (int status = refuseCollisions(copies, sources, what); status != kOk) return status;
    WorkReport copied = carryOut(opts, copies, copyWork());
    if (opts.dryRun || copied.failed > 0 || copied.status != kOk) {
        printSummary(what + (opts.dryRun ? " (dry run, nothing done)" : ""), copied, "objects", false,
                     copied.failed > 0 ? "; nothing deleted, since a copy failed" : "");
        return copied.status;
    }
    // Every copy is in place: only now do the sources go.
    Plan deletes{what, "mv", "objects", false, "delete", {}, {}};
    for (const Listed &entry : listed) deletes.items.push_back({entry.key, {}, 1});
    WorkReport deleted = carryOut(opts, deletes, deleteWork());
    deleted.seconds += copied.seconds;
    printSummary(what, deleted, "objects", false,
                 deleted.failed > 0 ? "; the copies are all in place, " + std::to_string(deleted.failed) +
                                          " sources could not be deleted" : "");
    return deleted.status;
}

}  // namespace vrel::tool
