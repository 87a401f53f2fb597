// sync: makes a prefix hold what a local directory holds, or the other way round,
// moving only what is missing or differs. A file differs from its copy when the length
// or time stored with the object is not exactly the file's (with --checksum, the CRC-64
// stored with it); an object stored without them differs when their lengths differ or
// the source is newer by the listing (on the way down, when the times differ). With
// --delete what the source no longer has goes from the destination, once every entry of
// the source was read and transferred.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <iostream>
#include <map>
#include <set>

#include "commands.h"
#include "stored_meta.h"
#include "output.h"
#include "plan.h"

namespace vrel::tool {
namespace {

constexpr int64_t kHeader = VREL_CONTAINER_HEADER_SIZE;

// Whether a file of length bytes may be what a listed object holds: stored whole, the
// object's size is its length plus the header; a smaller object may be a compressed
// container of that length. Anything else differs without asking.
bool mayHold(int64_t length, int64_t stored) {
    return stored >= kHeader && stored <= length + kHeader;
}

// The item goes into the plan, to be transferred, or first compared by the worker with
// what was stored with the object (one ranged request) unless the sizes already differ.
void decide(Plan &plan, WorkItem item, int64_t length, int64_t stored, bool sourceNewer, int64_t localMtimeNs) {
    if (mayHold(length, stored)) {
        item.sameIfLength = length;
        item.localMtimeNs = localMtimeNs;
        item.sourceNewer = sourceNewer;
    }
    plan.items.push_back(std::move(item));
}

std::string deletedText(const WorkReport &deletes) {
    if (deletes.done == 0 && deletes.failed == 0) return {};
    std::string text = ", " + std::to_string(deletes.done) + " deleted";
    if (deletes.failed > 0) text += " (" + std::to_string(deletes.failed) + " could not be)";
    return text;
}

// Runs the transfers, then the deletions, and sums both up in one line. Any entry of
// the source that was not read (skipped) or not transferred (failed) holds back every
// deletion: what the destination has of it may be its only copy.
int finish(const Options &opts, const Plan &transfers, const WorkFn &work, const Plan &deletes, const WorkFn &remove) {
    WorkReport moved = carryOut(opts, transfers, work);
    WorkReport deleted;
    const int64_t unread = moved.skipped + moved.failed;
    std::string extra;
    if (!deletes.items.empty() && unread == 0) {
        deleted = carryOut(opts, deletes, remove);
        extra = deletedText(deleted);
    } else if (!deletes.items.empty()) {
        extra = "; nothing deleted, since " + std::to_string(unread) +
                (unread == 1 ? " entry was" : " entries were") + " skipped or failed";
    }
    moved.status = worse(moved.status, deleted.status);
    moved.seconds += deleted.seconds;
    printSummary(transfers.what + (opts.dryRun ? " (dry run, nothing done)" : ""), moved, "files", !opts.dryRun, extra);
    return moved.status;
}

int syncUp(const Options &opts, const std::string &dir, const std::string &prefix) {
    const std::string what = "sync " + dir + " " + escapeKey(prefix);
    std::vector<LocalFile> files;
    std::vector<SkippedEntry> skipped;
    std::string why;
    if (!walkLocalTree(dir, opts.followLinks, files, skipped, why)) return fail(kLocal, what, why);
    std::vector<Listed> listed;
    if (int status = listTree(opts, prefix, what, listed); status != kOk) return status;
    std::map<std::string, const Listed *> objects;
    for (const Listed &entry : listed) objects[entry.key] = &entry;

    Plan plan{what, "sync", "files", true, "store", {}, {}};
    skipEntries(plan.before, "sync", skipped);
    std::set<std::string> present;   // keys the local tree has, directories included
    for (const LocalFile &file : files) {
        if (!passesFilters(opts.filters, file.relative + (file.emptyDirectory ? "/" : ""))) continue;
        const std::string key = prefix + file.relative + (file.emptyDirectory ? "/" : "");
        for (size_t slash = file.relative.find('/'); slash != std::string::npos; slash = file.relative.find('/', slash + 1))
            present.insert(prefix + file.relative.substr(0, slash + 1));
        present.insert(key);
        auto found = objects.find(key);
        WorkItem item{file.path, key, file.size};
        item.marker = file.emptyDirectory;
        if (found == objects.end()) {
            plan.items.push_back(std::move(item));
        } else if (file.emptyDirectory) {
            ++plan.before.unchanged;
        } else {
            item.stored = found->second->size;
            decide(plan, std::move(item), file.size, found->second->size, file.mtime > found->second->mtime,
                   file.mtimeNs);
        }
    }
    Plan deletes{what, "sync", "objects", false, "delete", {}, {}};
    if (opts.deleteExtra) {
        for (const Listed &entry : listed) {
            const std::string rest = entry.key.substr(prefix.size());
            if (rest.empty() || present.count(entry.key) || !passesFilters(opts.filters, rest)) continue;
            deletes.items.push_back({entry.key, {}, 1});
        }
    }
    if (opts.dryRun) {
        if (int status = compareBeforeDryRun(opts, true, plan); status != kOk) return status;
    }
    return finish(opts, plan, storeWork(opts), deletes, deleteWork());
}

int syncDown(const Options &opts, const std::string &prefix, const std::string &dir) {
    const std::string what = "sync " + escapeKey(prefix) + " " + dir;
    std::vector<Listed> listed;
    if (int status = listTree(opts, prefix, what, listed); status != kOk) return status;
    if (listed.empty() && !prefix.empty()) return fail(kAbsent, what, "no objects under this prefix");
    Plan fetches{what, "get", "files", true, "fetch", {}, {}};
    if (int status = planFetches(opts, prefix, dir, listed, fetches); status != kOk) return status;

    Plan plan{what, "sync", "files", true, "fetch", {}, fetches.before};
    std::set<std::string> present;
    for (WorkItem &item : fetches.items) {
        present.insert(item.from.substr(prefix.size()));
        struct stat st {};
        if (::stat(item.to.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
            plan.items.push_back(std::move(item));
            continue;
        }
        const int64_t length = static_cast<int64_t>(st.st_size);
        const int64_t stored = item.stored;
        const bool differentTime = st.st_mtime != item.mtime;
        decide(plan, std::move(item), length, stored, differentTime, mtimeNsOf(st));
    }
    Plan deletes{what, "sync", "files", false, "remove", {}, {}};
    if (opts.deleteExtra && isDirectory(dir)) {
        std::vector<LocalFile> files;
        std::vector<SkippedEntry> ignored;
        std::string why;
        if (!walkLocalTree(dir, false, files, ignored, why)) return fail(kLocal, what, why);
        for (const LocalFile &file : files) {
            if (file.emptyDirectory || !passesFilters(opts.filters, file.relative)) continue;
            if (!present.count(file.relative)) deletes.items.push_back({file.path, {}, 1});
        }
    }
    WorkFn removeLocal = [](const WorkContext &, const WorkItem &item, int64_t &bytes) {
        bytes = 0;
        if (::unlink(item.from.c_str()) == 0) return static_cast<int>(kOk);
        return fail(kLocal, "sync", "cannot remove " + item.from + ": " + std::strerror(errno));
    };
    if (opts.dryRun) {
        if (int status = compareBeforeDryRun(opts, false, plan); status != kOk) return status;
    }
    return finish(opts, plan, fetchWork(opts), deletes, removeLocal);
}

}  // namespace

int runSync(const Options &opts) {
    // The remote side comes marked (the command line refuses two bare sides); the other
    // is the local directory.
    if (!opts.remote[1]) return syncDown(opts, asDirectoryPrefix(opts.args[0]), opts.args[1]);
    const std::string &dir = opts.args[0];
    const std::string prefix = asDirectoryPrefix(opts.args[1]);
    if (prefix.empty() && opts.deleteExtra && !opts.wholeBucket)
        return fail(kUsage, "sync " + dir,
                    "refusing to delete from the whole bucket (empty prefix); --whole-bucket asks for it");
    if (!isDirectory(dir)) return fail(kLocal, "sync " + dir, "no such directory: " + dir);
    return syncUp(opts, dir, prefix);
}

}  // namespace vrel::tool
