// put, get, cat, cp, mv, rm, exists and mkdir of single objects; the tree forms are in
// trees.cpp.
#include "commands.h"

#include <unistd.h>

#include <climits>
#include <cstring>
#include <iostream>

#include "output.h"
#include "plan.h"

namespace vrel::tool {
namespace {

// The local file a get writes: FILE as given, or DIR/NAME for an existing directory or a
// target ending in "/".
int localTarget(const std::string &key, const std::string &target, const std::string &context, std::string &out) {
    // "-" and a plain file name go through unchanged, and the rest handles directories. For the
    // key "photos/a.jpg", the target "out" stays "out" when no such directory exists and becomes
    // "out/a.jpg" when one does.
    if (target == "-" || (!target.ends_with('/') && !isDirectory(target))) {
        out = target;
        return kOk;
    }
    // Only a target ending in "/" can fail here, because the test above already let other
    // non-directories through as file names. The directory is not created.
    if (!isDirectory(target)) return fail(kLocal, context, "no such directory: " + target);
    const std::string name = lastName(key);
    if (name.empty()) return fail(kUsage, context, "the key ends in / and gives no file name inside " + target);
    out = asDirectoryPrefix(target) + name;
    return kOk;
}

}  // namespace

int runPut(const Options &opts) {
    if (opts.recursive) return putTree(opts);
    const std::string &source = opts.args[0];
    std::string key = opts.args[1];
    if (key.ends_with('/')) {
        // "under this prefix", as cp treats a directory.
        if (source == "-") return fail(kUsage, "put " + escapeKey(key), "standard input has no name to put under " + key);
        // Putting "docs/a.txt" to "in/" stores "in/a.txt"; only the last part of the local path
        // survives.
        key += lastName(source);
    }
    FsHandle fs;
    if (int status = openFs(opts, "", fs); status != kOk) return status;
    int64_t bytes = 0;
    // storeFile needs somewhere to write its byte count, but a single put prints no summary, so
    // the count is dropped.
    return storeFile(fs.get(), source, key, transferOptions(opts, true), bytes);
}

int runGet(const Options &opts) {
    if (opts.recursive) return getTree(opts);
    const std::string &key = opts.args[0];
    const std::string context = "get " + escapeKey(key);
    std::string target;
    // The local path is settled before a file system is opened, so a bad target is reported
    // without needing one.
    if (int status = localTarget(key, opts.args[1], context, target); status != kOk) return status;
    FsHandle fs;
    if (int status = openFs(opts, "", fs); status != kOk) return status;
    if (target != "-") {
        // The slash is kept in the directory part: "out/a.bin" gives "out/" and "/a.bin" gives
        // "/". A bare "a.bin" gives the empty string, so the root and the no-directory case stay
        // distinct.
        const size_t slash = target.rfind('/');
        removeStaleParts(slash == std::string::npos ? std::string() : target.substr(0, slash + 1));
    }
    int64_t bytes = 0;
    return fetchFile(fs.get(), key, target, context, transferOptions(opts, true), bytes);
}

int runCat(const Options &opts) {
    FsHandle fs;
    if (int status = openFs(opts, "", fs); status != kOk) return status;
    int64_t bytes = 0;
    // The same fetch as a get whose target is "-", but with false where runGet passes true to
    // transferOptions.
    return fetchFile(fs.get(), opts.args[0], "-", "cat " + escapeKey(opts.args[0]), transferOptions(opts, false), bytes);
}

namespace {

// The destination key of a one-object cp or mv: DST, or DST followed by SRC's last name
// for a DST ending in "/". kOk, or a usage failure (reported).
int singleDestination(const Options &opts, const std::string &context, std::string &to) {
    const std::string &from = opts.args[0];
    to = opts.args[1];
    if (!to.ends_with('/')) return kOk;
    // Checked before appending, since an empty name would leave the destination as the bare
    // prefix. Otherwise "a/b.txt" to "c/" becomes "c/b.txt".
    if (lastName(from).empty())
        return fail(kUsage, context, "the source ends in / and gives no name to put under " + opts.args[1]);
    to += lastName(from);
    return kOk;
}

// Shared by cp and mv: verb sets the wording of the messages and decides whether the source is
// deleted after the copy.
int copyOne(const Options &opts, const std::string &verb) {
    const std::string &from = opts.args[0];
    const std::string context = verb + " " + escapeKey(from);
    std::string to;
    if (int status = singleDestination(opts, context, to); status != kOk) return status;
    // A dry run returns before any file system is opened, so it prints the planned line without
    // finding out whether the source exists.
    if (opts.dryRun) {
        std::cout << "would " << (verb == "mv" ? "move " : "copy ") << escapeKey(from) << " -> " << escapeKey(to)
                  << "\n" << std::flush;
        return kOk;
    }
    FsHandle fs, dst;
    if (int status = openFs(opts, "", fs); status != kOk) return status;
    // dst stays unopened unless a second bucket was named; the copy below then uses fs for both
    // sides.
    if (opts.haveDstBucket) {
        if (int status = openFs(opts, opts.dstBucket, dst); status != kOk) return status;
    }
    note("copy " + escapeKey(from) + " to " + escapeKey(to));
    int32_t result = vrelFileCopy(fs.get(), from.c_str(), opts.haveDstBucket ? dst.get() : fs.get(), to.c_str());
    noteRetries("copy " + escapeKey(from), result == 0);
    // The local file hint is given only if the first argument was not marked as remote and a local
    // path of that name exists. Any other absent source goes to failAbsent.
    if (statusFor(result) == kAbsent) {
        // One text for an absent object, whichever command meets it.
        if (!opts.remote.empty() && !opts.remote[0] && ::access(from.c_str(), F_OK) == 0)
            return fail(kAbsent, context, "no such object; " + from + " is a local file (vrel put stores it)");
        return failAbsent(fs.get(), from, context);
    }
    if (result != 0) return failWithResult(statusFor(result), context, result);
    if (verb != "mv" || to == from) return kOk;
    // The copy is in place: only now does the source go.
    note("delete " + escapeKey(from));
    result = vrelDelete(fs.get(), from.c_str(), 0);
    noteRetries("delete " + escapeKey(from), result == 0);
    if (result == 0) return kOk;
    // Always kService here, whatever the delete returned, because the copy already exists and the
    // move is only half done. The text tells the user that both objects may now be there.
    return failWithResult(kService, context, result, "copied to " + escapeKey(to) + ", but the source could not be deleted");
}

}  // namespace

int runCopy(const Options &opts) { return opts.recursive ? copyTree(opts) : copyOne(opts, "cp"); }

int runMove(const Options &opts) { return opts.recursive ? moveTree(opts) : copyOne(opts, "mv"); }

int runRemove(const Options &opts) {
    if (opts.recursive) return removeTree(opts);
    std::vector<WorkItem> items;
    // Duplicates are kept: a key given twice makes two items, and the one that runs after the
    // object is gone finds it absent.
    for (const std::string &key : opts.args) items.push_back({key, {}, 1});
    if (opts.dryRun) {
        for (const WorkItem &item : items) std::cout << "would delete " << escapeKey(item.from) << "\n";
        std::cout << std::flush;
        return kOk;
    }
    const bool force = opts.force;
    ProgressBar bar("rm", static_cast<int64_t>(items.size()), ProgressBar::Unit::kObjects,
                    !opts.quiet && items.size() > 1);
    // Handles one key, using the file system that runWork passes in c. Its return value is the
    // item's status.
    WorkReport report = runWork(opts, items, [force](const WorkContext &c, const WorkItem &item, int64_t &bytes) {
        bytes = 0;
        const std::string context = "rm " + escapeKey(item.from);
        note("exists " + escapeKey(item.from));
        int32_t exists = vrelExists(c.fs, item.from.c_str());
        // vrelExists answers 1 for present and 0 for absent; other values are failures. With
        // force, an absent key counts as success. The cast to int matters because every return of
        // the lambda must deduce the same type.
        if (exists == 0) return force ? static_cast<int>(kOk) : failAbsent(c.fs, item.from, context);
        if (exists != 1) return failWithResult(kService, context, exists);
        note("delete " + escapeKey(item.from));
        int32_t result = vrelDelete(c.fs, item.from.c_str(), 0);
        noteRetries("delete " + escapeKey(item.from), result == 0);
        if (result == 0) return static_cast<int>(kOk);
        return failWithResult(statusFor(result), context, result);
    }, bar, "rm");
    // One key gets neither bar nor summary; both start at two.
    if (items.size() > 1) printSummary("rm", report, "objects", false);
    return report.status;
}

int runExists(const Options &opts) {
    FsHandle fs;
    if (int status = openFs(opts, "", fs); status != kOk) return status;
    // Every key is tried even after a failure, and worse() keeps the most serious status: an
    // absent key followed by a failing one ends as kService, and a later absent key does not lower
    // it.
    int status = kOk;
    for (const std::string &key : opts.args) {
        note("exists " + escapeKey(key));
        int32_t result = vrelExists(fs.get(), key.c_str());
        // 0 is a proper answer from the service as well as 1, so neither counts as a failed
        // request.
        noteRetries("exists " + escapeKey(key), result == 0 || result == 1);
        if (result == 0 && key.ends_with('/')) {
            // A directory is there when objects are under it, with or without a marker.
            note("list " + escapeKey(key) + " (anything under it)");
            int32_t count = 1;
            VrelFileInfo *info = vrelListDirectory(fs.get(), key.c_str(), &count);
            // A null list alone does not mean failure: with no error text it stands for an empty
            // listing. The answer is taken before the list is freed.
            const bool listed = info != nullptr || vrelGetLastError()[0] == '\0';
            vrelFreeFileInfo(info, count);
            if (!listed) {
                status = worse(status, failWithLastError(kService, "exists " + escapeKey(key)));
                // result is still 0 at this point, so going on would also count the failed listing
                // as an absent key.
                continue;
            }
            result = count > 0 ? 1 : 0;
        }
        // An absent key prints nothing and shows only in the exit status, while a failure also
        // gets its line.
        if (result == 0) status = worse(status, kAbsent);
        else if (result != 1) status = worse(status, failWithResult(kService, "exists " + escapeKey(key), result));
    }
    return status;
}

int runMkdir(const Options &opts) {
    FsHandle fs;
    if (int status = openFs(opts, "", fs); status != kOk) return status;
    note("mkdir " + escapeKey(opts.args[0]));
    int32_t result = vrelCreateDirectory(fs.get(), opts.args[0].c_str());
    noteRetries("mkdir " + escapeKey(opts.args[0]), result == 0);
    return result == 0 ? kOk : failWithResult(kService, "mkdir " + escapeKey(opts.args[0]), result, "failed");
}

}  // namespace vrel::tool
