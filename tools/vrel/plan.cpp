// Carrying out the plans of the tree commands, and the work of each kind of item.
#include "plan.h"

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <iostream>
#include <optional>
#include <set>

#include "stored_meta.h"
#include "output.h"

namespace vrel::tool {

// stat follows links, so a link to a directory counts as one. A path that is missing or cannot be
// examined gives false.
bool isDirectory(const std::string &path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The work functions below pass false for bar, since carryOut already draws one bar for the whole
// plan.
TransferOptions transferOptions(const Options &opts, bool bar) {
    TransferOptions how;
    how.bar = bar && !opts.quiet;
    how.compression = opts.compression;
    return how;
}

// The status from fail is dropped on purpose: worse merges kSkipped into the report, so a graver
// status recorded earlier survives.
void skipItem(WorkReport &report, const std::string &context, const std::string &what, const std::string &why) {
    fail(kSkipped, context, "skipped " + what + ": " + why);
    ++report.skipped;
    report.status = worse(report.status, kSkipped);
}

void skipEntries(WorkReport &report, const std::string &context, const std::vector<SkippedEntry> &skipped) {
    for (const SkippedEntry &entry : skipped) skipItem(report, context, entry.path, entry.why);
}

// A dry run never calls work; it prints one line per item to standard output and counts the items
// as done. Otherwise runWork carries the items out. Either way, what the planning step already
// recorded in plan.before is added at the end.
WorkReport carryOut(const Options &opts, const Plan &plan, const WorkFn &work) {
    WorkReport report;
    if (opts.dryRun) {
        std::string out;
        for (const WorkItem &item : plan.items) {
            out += std::string("would ") + plan.verb + " " + escapeKey(item.from);
            // Items without a target, such as deletions, print no arrow.
            if (!item.to.empty()) out += " -> " + escapeKey(item.to);
            out += '\n';
        }
        std::cout << out << std::flush;
        report.done = static_cast<int64_t>(plan.items.size());
    } else {
        // The sum is the bar's full length only when the plan counts bytes; otherwise the bar
        // counts items.
        int64_t total = 0;
        for (const WorkItem &item : plan.items) total += item.size;
        ProgressBar bar(plan.label, plan.bytes ? total : static_cast<int64_t>(plan.items.size()),
                        plan.bytes ? ProgressBar::Unit::kBytes : ProgressBar::Unit::kObjects, !opts.quiet);
        report = runWork(opts, plan.items, work, bar, plan.label);
    }
    // Must come after the branches, because the assignment from runWork replaces the whole report
    // and would wipe out anything added earlier.
    report.skipped += plan.before.skipped;
    report.unchanged += plan.before.unchanged;
    report.failed += plan.before.failed;
    report.status = worse(report.status, plan.before.status);
    return report;
}

// Byte figures are left out of a dry run's summary, as nothing was moved.
int carryOutAndSum(const Options &opts, const Plan &plan, const WorkFn &work, const std::string &extra) {
    WorkReport report = carryOut(opts, plan, work);
    printSummary(plan.what + (opts.dryRun ? " (dry run, nothing done)" : ""), report, plan.noun,
                 plan.bytes && !opts.dryRun, extra);
    return report.status;
}

namespace {

// For sync: whether the object key holds what the local file holds, by the time and
// length stored with it (or their CRC-64 with --checksum), exactly; for an object stored
// without them, by its length and the plan's rule for times. stat keeps the object's
// stat for the transfer that follows.
bool alreadyThere(const WorkContext &c, const WorkItem &item, const std::string &key, const std::string &local,
                  bool checksum, const std::string &context, int &status, StatEx &stat) {
    // A false result has two meanings, transfer the item or the stat failed, so callers must look
    // at status after every false.
    status = kOk;
    // A negative length means no comparison was asked for. No request is made and stat stays
    // untouched.
    if (item.sameIfLength < 0) return false;
    status = statObjectEx(c.fs, key, context, stat.record);
    if (status != kOk || !stat.record.stat.exists) return false;
    // The local path is handed over only with --checksum; otherwise the stored time and length
    // decide without reading the file. kUnknown means the object carries nothing to compare with.
    switch (sameAsStored(storedMetaOf(stat.record), item.sameIfLength, item.localMtimeNs, checksum ? &local : nullptr)) {
        case Same::kYes: return true;
        case Same::kNo: return false;
        case Same::kUnknown: break;
    }
    // Without a stored CRC-64 nothing confirms the bytes.
    if (checksum) return false;
    // Last resort for objects without stored times: equal lengths count as unchanged unless the
    // source is newer. With a stored length of 500 and sameIfLength 500, the item is skipped, but
    // with sourceNewer set it is transferred. An object that is no container is always
    // transferred, since it has no container length to compare.
    return !item.sourceNewer && stat.record.stat.method != VREL_METHOD_NOT_CONTAINER &&
           static_cast<int64_t>(stat.record.stat.length) == item.sameIfLength;
}

}  // namespace

// The settings are captured by value, so the returned function does not depend on opts staying
// alive.
WorkFn storeWork(const Options &opts) {
    const TransferOptions how = transferOptions(opts, false);
    const bool checksum = opts.checksum;
    return [how, checksum](const WorkContext &c, const WorkItem &item, int64_t &bytes) {
        bytes = 0;
        const std::string context = "put " + escapeKey(item.to);
        // A marker stands for a directory, so there is no file to compare or send; the library
        // only creates the directory entry.
        if (item.marker) {
            note("mkdir " + escapeKey(item.to));
            const int32_t result = vrelCreateDirectory(c.fs, item.to.c_str());
            noteRetries("mkdir " + escapeKey(item.to), result == 0);
            return result == 0 ? static_cast<int>(kOk) : failWithResult(kService, context, result, "failed");
        }
        int status = kOk;
        StatEx stat;
        // Unchanged is tested first, then status: without the second test a failed stat would pass
        // for "must be stored".
        if (alreadyThere(c, item, item.to, item.from, checksum, context, status, stat)) return kUnchangedItem;
        if (status != kOk) return status;
        return storeFile(c.fs, item.from, item.to, how, bytes);
    };
}

// The mirror of storeWork: the key is item.from and the local path item.to, so the arguments of
// alreadyThere change places.
WorkFn fetchWork(const Options &opts) {
    const TransferOptions how = transferOptions(opts, false);
    const bool checksum = opts.checksum;
    return [how, checksum](const WorkContext &c, const WorkItem &item, int64_t &bytes) {
        bytes = 0;
        const std::string context = "get " + escapeKey(item.from);
        int status = kOk;
        StatEx stat;
        if (alreadyThere(c, item, item.from, item.to, checksum, context, status, stat)) return kUnchangedItem;
        if (status != kOk) return status;
        // The fetch stats the object (once: a comparison's stat serves it) for the time and
        // mode stored with it.
        TransferOptions known = how;
        // Null when no comparison was made or the object is absent. The pointer refers to the
        // local stat, so it is valid only during this call of fetchFile.
        known.known = stat.record.stat.exists ? &stat.record : nullptr;
        known.mtime = item.mtime;
        return fetchFile(c.fs, item.from, item.to, context, known, bytes);
    };
}

WorkFn copyWork() {
    return [](const WorkContext &c, const WorkItem &item, int64_t &bytes) {
        bytes = 0;
        note("copy " + escapeKey(item.from) + " to " + escapeKey(item.to));
        // The destination has a handle of its own, c.dst, so that a copy can go to another bucket.
        const int32_t result = vrelFileCopy(c.fs, item.from.c_str(), c.dst, item.to.c_str());
        noteRetries("copy " + escapeKey(item.from), result == 0);
        // The cast keeps both returns of type int; a lambda without a declared return type needs
        // them to agree.
        if (result == 0) return static_cast<int>(kOk);
        return failWithResult(statusFor(result), "cp " + escapeKey(item.from), result);
    };
}

WorkFn deleteWork() {
    return [](const WorkContext &c, const WorkItem &item, int64_t &bytes) {
        bytes = 0;
        note("delete " + escapeKey(item.from));
        const int32_t result = vrelDelete(c.fs, item.from.c_str(), 0);
        noteRetries("delete " + escapeKey(item.from), result == 0);
        if (result == 0) return static_cast<int>(kOk);
        // A 404 becomes kAbsent through statusFor and is printed as a failure; --force is not
        // considered here.
        return failWithResult(statusFor(result), "rm " + escapeKey(item.from), result);
    };
}

// Does for a dry run the comparison that storeWork and fetchWork make during real work, which a
// dry run never reaches. Unchanged items are counted in plan.before and dropped, so only those
// that would be transferred are printed. upward means local to bucket. If a stat fails, some items
// have already been moved out of plan.items, so the plan must not be used after an error.
int compareBeforeDryRun(const Options &opts, bool upward, Plan &plan) {
    FsHandle fs;
    if (int status = openFs(opts, "", fs); status != kOk) return status;
    std::vector<WorkItem> left;
    for (WorkItem &item : plan.items) {
        const std::string &key = upward ? item.to : item.from;
        const std::string &local = upward ? item.from : item.to;
        int status = kOk;
        StatEx stat;
        // The same handle fills both places of the context, as alreadyThere reads only fs.
        if (alreadyThere(WorkContext{fs.get(), fs.get()}, item, key, local, opts.checksum, plan.what, status, stat))
            ++plan.before.unchanged;
        else if (status != kOk)
            return status;
        else
            left.push_back(std::move(item));
    }
    plan.items = std::move(left);
    return kOk;
}

// Opens a connection just for the listing. Entries are appended to out, which is not cleared
// first.
int listTree(const Options &opts, const std::string &prefix, const std::string &context, std::vector<Listed> &out) {
    FsHandle fs;
    if (int status = openFs(opts, "", fs); status != kOk) return status;
    return listAll(fs.get(), prefix, context, out);
}

// Turns a listing into fetch items below dir. A key that cannot be placed there is recorded as
// skipped in plan.before and does not stop the rest; only failing to make dir itself returns an
// error.
int planFetches(const Options &opts, const std::string &prefix, const std::string &dir,
                const std::vector<Listed> &listed, Plan &plan) {
    namespace stdfs = std::filesystem;
    std::error_code ec;
    if (!opts.dryRun) stdfs::create_directories(dir, ec);
    // Tests for the directory itself and uses ec only for the message. A dry run makes nothing, so
    // dir may still be missing then.
    if (!opts.dryRun && !isDirectory(dir))
        return fail(kLocal, plan.what, "cannot make the directory " + dir + (ec ? ": " + ec.message() : ""));
    // weakly_canonical resolves links but accepts a path whose end does not exist yet, as in a dry
    // run.
    const stdfs::path root = stdfs::weakly_canonical(dir, ec);
    const std::string context = plan.label + " -r";
    std::set<std::string> cleaned;   // the folders already rid of stale temporary files
    // Directories are made here, before any worker runs, so workers never race for them.
    for (const Listed &entry : listed) {
        // Every key must start with prefix, as a listing under it gives; a key shorter than prefix
        // would make substr throw. Prefix "t1/" and key "t1/a/b.txt" leave "a/b.txt", the form the
        // filters match.
        const std::string rest = entry.key.substr(prefix.size());
        if (rest.empty()) continue;   // the marker of the prefix itself is DIR
        if (!passesFilters(opts.filters, rest)) continue;
        std::string why;
        std::optional<std::string> relative = safeRelativePath(rest, why);
        if (!relative) {
            skipItem(plan.before, context, escapeKey(entry.key), why);
            continue;
        }
        const stdfs::path target = root / *relative;
        const stdfs::path folder = relative->ends_with('/') ? target : target.parent_path();
        if (!opts.dryRun) stdfs::create_directories(folder, ec);
        // A local link on the way must not lead out of DIR either.
        const stdfs::path real = stdfs::weakly_canonical(folder, ec);
        // Compares whole path components, not characters: for root /data/out, the folder
        // /data/out2 differs at the last component and is refused, though its text starts the
        // same. Reaching root.end() means that all of root was matched.
        auto [inside, _] = std::mismatch(root.begin(), root.end(), real.begin(), real.end());
        if (ec || inside != root.end()) {
            skipItem(plan.before, context, escapeKey(entry.key), "its directory is not inside " + dir);
            continue;
        }
        // insert reports true only for a folder's first key, so each folder is cleaned once
        // however many files go into it.
        if (!opts.dryRun && cleaned.insert(folder.string()).second) removeStaleParts(folder.string());
        if (relative->ends_with('/')) continue;   // a directory marker: the directory is made
        // The listed size includes the container header, so it is taken off for the content
        // length. An object of header size plus 100 gives 100; one no larger than the header gives
        // 0, never a negative length.
        const int64_t length = entry.size > VREL_CONTAINER_HEADER_SIZE ? entry.size - VREL_CONTAINER_HEADER_SIZE : 0;
        WorkItem item{entry.key, target.string(), length, entry.size};
        item.mtime = entry.mtime;
        plan.items.push_back(std::move(item));
    }
    return kOk;
}

}  // namespace vrel::tool
