// put, get, cat, cp, rm, exists and mkdir, and the table that checks each command's
// arguments and options before it runs.
#include "commands.h"

#include <sys/stat.h>

#include <climits>
#include <cstring>
#include <filesystem>
#include <iostream>

#include "output.h"
#include "transfer.h"
#include "tree.h"
#include "workers.h"

namespace vrel::tool {
namespace {

bool isDirectory(const std::string &path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

TransferOptions transferOptions(const Options &opts, bool bar) {
    TransferOptions how;
    how.bar = bar && !opts.quiet;
    if (opts.compressSet) {
        how.compressType = opts.compressType;
        how.compressLevel = opts.compressLevel;
    }
    return how;
}

// The key a prefix copy gives a listed key, the way the library's prefix copy derives
// it: one trailing "/" of either prefix makes no difference.
std::string copyDestination(const std::string &from, const std::string &to, const std::string &key) {
    auto trimmed = [](const std::string &p) { return p.ends_with('/') ? p.substr(0, p.size() - 1) : p; };
    const std::string source = trimmed(from);
    return trimmed(to) + key.substr(source.size());
}

int putTree(const Options &opts) {
    const std::string &dir = opts.args[0];
    const std::string &prefix = opts.args[1];
    const std::string what = "put -r " + dir;
    if (!isDirectory(dir)) return fail(kLocal, what, dir + " is not a directory");
    std::vector<LocalFile> files;
    std::string why;
    if (!walkLocalTree(dir, files, why)) return fail(kLocal, what, why);
    std::vector<WorkItem> items;
    int64_t total = 0;
    for (const LocalFile &file : files) {
        items.push_back({file.path, joinKey(prefix, file.relative), file.size});
        total += file.size;
    }
    const TransferOptions how = transferOptions(opts, false);
    ProgressBar bar("put " + dir, total, ProgressBar::Unit::kBytes, !opts.quiet);
    WorkReport report = runWork(opts, items, [&](const WorkContext &c, const WorkItem &item, int64_t &bytes) {
        return storeFile(c.fs, item.from, item.to, how, bytes);
    }, bar, "put");
    printSummary(what, report, "files", true);
    return report.status;
}

int getTree(const Options &opts) {
    const std::string prefix = asDirectoryPrefix(opts.args[0]);
    const std::string &dir = opts.args[1];
    const std::string what = "get -r " + escapeKey(prefix);
    std::vector<Listed> listed;
    {
        FsHandle fs;
        if (int status = openFs(opts, "", fs); status != kOk) return status;
        if (int status = listAll(fs.get(), prefix, what, listed); status != kOk) return status;
    }   // closed before the workers start
    if (listed.empty() && !prefix.empty()) return fail(kAbsent, what, "no objects under this prefix");

    namespace stdfs = std::filesystem;
    std::error_code ec;
    stdfs::create_directories(dir, ec);
    if (!isDirectory(dir)) return fail(kLocal, what, "cannot make the directory " + dir + (ec ? ": " + ec.message() : ""));
    const stdfs::path root = stdfs::canonical(dir, ec);

    // Directories are made here, before any worker runs, so workers never race for them.
    WorkReport refused;
    std::vector<WorkItem> items;
    int64_t total = 0;
    for (const Listed &entry : listed) {
        const std::string rest = entry.key.substr(prefix.size());
        if (rest.empty()) continue;   // the marker of the prefix itself is DIR
        std::string why;
        std::optional<std::string> relative = safeRelativePath(rest, why);
        if (!relative) {
            fail(kSkipped, "get -r", "skipped " + escapeKey(entry.key) + ": " + why);
            ++refused.skipped;
            refused.status = worse(refused.status, kSkipped);
            continue;
        }
        const stdfs::path target = root / *relative;
        const stdfs::path folder = relative->ends_with('/') ? target : target.parent_path();
        stdfs::create_directories(folder, ec);
        // A local link on the way must not lead out of DIR either.
        const stdfs::path real = stdfs::weakly_canonical(folder, ec);
        auto [inside, _] = std::mismatch(root.begin(), root.end(), real.begin(), real.end());
        if (ec || inside != root.end()) {
            fail(kSkipped, "get -r", "skipped " + escapeKey(entry.key) + ": its directory is not inside " + dir);
            ++refused.skipped;
            refused.status = worse(refused.status, kSkipped);
            continue;
        }
        if (relative->ends_with('/')) continue;   // a directory marker: the directory is made
        const int64_t length = entry.size > 8 ? entry.size - 8 : 0;
        items.push_back({entry.key, target.string(), length, entry.size});
        total += length;
    }
    const TransferOptions how = transferOptions(opts, false);
    ProgressBar bar("get " + escapeKey(prefix), total, ProgressBar::Unit::kBytes, !opts.quiet);
    WorkReport report = runWork(opts, items, [&](const WorkContext &c, const WorkItem &item, int64_t &bytes) {
        TransferOptions known = how;
        known.storedSize = item.stored;
        return fetchFile(c.fs, item.from, item.to, "get " + escapeKey(item.from), known, bytes);
    }, bar, "get");
    report.skipped += refused.skipped;
    report.status = worse(report.status, refused.status);
    printSummary(what, report, "files", true);
    return report.status;
}

int copyTree(const Options &opts) {
    const std::string &from = opts.args[0];
    const std::string &to = opts.args[1];
    const std::string what = "cp -r " + escapeKey(from);
    std::vector<Listed> listed;
    {
        FsHandle fs;
        if (int status = openFs(opts, "", fs); status != kOk) return status;
        if (int status = listAll(fs.get(), from, what, listed); status != kOk) return status;
    }
    if (listed.empty()) return fail(kAbsent, what, "no objects under this prefix");
    std::vector<WorkItem> items;
    for (const Listed &entry : listed) items.push_back({entry.key, copyDestination(from, to, entry.key), 1});
    ProgressBar bar("cp " + escapeKey(from), static_cast<int64_t>(items.size()), ProgressBar::Unit::kObjects, !opts.quiet);
    WorkReport report = runWork(opts, items, [](const WorkContext &c, const WorkItem &item, int64_t &bytes) {
        note("copy " + escapeKey(item.from) + " to " + escapeKey(item.to));
        int32_t result = vrelFileCopy(c.fs, item.from.c_str(), c.dst, item.to.c_str());
        noteRetries("copy " + escapeKey(item.from), result == 0);
        bytes = 0;
        if (result == 0) return static_cast<int>(kOk);
        return failWithLastError(statusFor(result), "cp " + escapeKey(item.from), "status " + std::to_string(result));
    }, bar, "cp");
    printSummary(what, report, "objects", false);
    return report.status;
}

// The local file a get writes: FILE as given, or DIR/NAME for an existing directory or a
// target ending in "/".
int localTarget(const std::string &key, const std::string &target, const std::string &context, std::string &out) {
    if (target == "-" || (!target.ends_with('/') && !isDirectory(target))) {
        out = target;
        return kOk;
    }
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
        key += lastName(source);
    }
    FsHandle fs;
    if (int status = openFs(opts, "", fs); status != kOk) return status;
    int64_t bytes = 0;
    return storeFile(fs.get(), source, key, transferOptions(opts, true), bytes);
}

int runGet(const Options &opts) {
    if (opts.recursive) return getTree(opts);
    const std::string &key = opts.args[0];
    const std::string context = "get " + escapeKey(key);
    std::string target;
    if (int status = localTarget(key, opts.args[1], context, target); status != kOk) return status;
    FsHandle fs;
    if (int status = openFs(opts, "", fs); status != kOk) return status;
    int64_t bytes = 0;
    return fetchFile(fs.get(), key, target, context, transferOptions(opts, true), bytes);
}

int runCat(const Options &opts) {
    FsHandle fs;
    if (int status = openFs(opts, "", fs); status != kOk) return status;
    int64_t bytes = 0;
    return fetchFile(fs.get(), opts.args[0], "-", "cat " + escapeKey(opts.args[0]), transferOptions(opts, false), bytes);
}

int runCopy(const Options &opts) {
    if (opts.recursive) return copyTree(opts);
    const std::string &from = opts.args[0];
    std::string to = opts.args[1];
    if (to.ends_with('/')) to += lastName(from);
    const std::string context = "cp " + escapeKey(from);
    if (lastName(from).empty() && opts.args[1].ends_with('/'))
        return fail(kUsage, context, "the source ends in / and gives no name to copy under " + opts.args[1]);
    FsHandle fs, dst;
    if (int status = openFs(opts, "", fs); status != kOk) return status;
    if (opts.haveDstBucket) {
        if (int status = openFs(opts, opts.dstBucket, dst); status != kOk) return status;
    }
    note("copy " + escapeKey(from) + " to " + escapeKey(to));
    int32_t result = vrelFileCopy(fs.get(), from.c_str(), opts.haveDstBucket ? dst.get() : fs.get(), to.c_str());
    noteRetries("copy " + escapeKey(from), result == 0);
    return result == 0 ? kOk : failWithLastError(statusFor(result), context, "status " + std::to_string(result));
}

int runRemove(const Options &opts) {
    if (opts.recursive) {
        for (const std::string &prefix : opts.args)
            if (prefix.empty()) return fail(kUsage, "rm -r", "refusing to delete the whole bucket (empty prefix)");
        FsHandle fs;
        if (int status = openFs(opts, "", fs); status != kOk) return status;
        int status = kOk;
        for (const std::string &prefix : opts.args) {
            const std::string context = "rm -r " + escapeKey(prefix);
            int32_t count = 0;
            note("list " + escapeKey(prefix) + " (is anything there)");
            vrelObjectSize(fs.get(), prefix.c_str(), &count);
            if (count == 0) {
                if (vrelGetLastError()[0] != '\0') {
                    status = worse(status, failWithLastError(kService, context));
                } else if (!opts.force) {
                    status = worse(status, fail(kAbsent, context, "no objects under this prefix"));
                }
                continue;
            }
            note("delete every key under " + escapeKey(prefix) + " (" + std::to_string(count) + " objects)");
            int32_t result = vrelDelete(fs.get(), prefix.c_str(), 1);
            noteRetries("delete " + escapeKey(prefix), result == 0);
            if (result != 0)
                status = worse(status, failWithLastError(statusFor(result), context, "status " + std::to_string(result)));
        }
        return status;
    }
    std::vector<WorkItem> items;
    for (const std::string &key : opts.args) items.push_back({key, {}, 1});
    const bool force = opts.force;
    ProgressBar bar("rm", static_cast<int64_t>(items.size()), ProgressBar::Unit::kObjects,
                    !opts.quiet && items.size() > 1);
    WorkReport report = runWork(opts, items, [force](const WorkContext &c, const WorkItem &item, int64_t &bytes) {
        bytes = 0;
        const std::string context = "rm " + escapeKey(item.from);
        note("exists " + escapeKey(item.from));
        int32_t exists = vrelExists(c.fs, item.from.c_str());
        if (exists == 0) return force ? static_cast<int>(kOk) : fail(kAbsent, context, "no such object");
        if (exists != 1) return failWithLastError(kService, context, "status " + std::to_string(exists));
        note("delete " + escapeKey(item.from));
        int32_t result = vrelDelete(c.fs, item.from.c_str(), 0);
        noteRetries("delete " + escapeKey(item.from), result == 0);
        if (result == 0) return static_cast<int>(kOk);
        return failWithLastError(statusFor(result), context, "status " + std::to_string(result));
    }, bar, "rm");
    if (items.size() > 1) printSummary("rm", report, "objects", false);
    return report.status;
}

int runExists(const Options &opts) {
    FsHandle fs;
    if (int status = openFs(opts, "", fs); status != kOk) return status;
    int status = kOk;
    for (const std::string &key : opts.args) {
        note("exists " + escapeKey(key));
        int32_t result = vrelExists(fs.get(), key.c_str());
        noteRetries("exists " + escapeKey(key), result == 0 || result == 1);
        if (result == 0) status = worse(status, kAbsent);
        else if (result != 1)
            status = worse(status, failWithLastError(kService, "exists " + escapeKey(key), "status " + std::to_string(result)));
    }
    return status;
}

int runMkdir(const Options &opts) {
    FsHandle fs;
    if (int status = openFs(opts, "", fs); status != kOk) return status;
    note("mkdir " + escapeKey(opts.args[0]));
    int32_t result = vrelCreateDirectory(fs.get(), opts.args[0].c_str());
    noteRetries("mkdir " + escapeKey(opts.args[0]), result == 0);
    return result == 0 ? kOk : failWithLastError(kService, "mkdir " + escapeKey(opts.args[0]));
}

}  // namespace vrel::tool
