// Many transfers at once. The library's last-error text and its count of open file
// systems are process-wide, so transfers that shared a process would overwrite each
// other's messages: each runs in a worker process with file systems of its own, and the
// workers report back through pipes to the parent, which alone prints and draws.
#ifndef VREL_TOOL_WORKERS_H
#define VREL_TOOL_WORKERS_H

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "cli.h"
#include "progress.h"

namespace vrel::tool {

struct WorkItem {
    std::string from, to;
    int64_t size = 0;                  // bytes it is expected to move (for the bar)
    int64_t stored = -1;               // its stored size, when a listing told it
    int64_t mtime = 0;                 // the object's time, when a listing told it
    bool marker = false;               // put: store the directory marker to, no file
    int64_t sameIfLength = -1;         // sync: compare with the object first; the local file's length
    int64_t localMtimeNs = -1;         // sync: the local file's time, compared with the stored one
    bool sourceNewer = false;          // sync: the times differ by the listing (objects stored without theirs)
};

struct WorkContext {
    OssFileSystem *fs = nullptr;
    OssFileSystem *dst = nullptr;      // the --dst-bucket file system, or fs
};

// Does one item; returns its exit status (failures already reported) and the bytes moved,
// or kUnchangedItem for an item that needed no transfer (sync).
constexpr int kUnchangedItem = -1;
using WorkFn = std::function<int(const WorkContext &, const WorkItem &, int64_t &bytes)>;

struct WorkReport {
    int64_t done = 0, failed = 0, skipped = 0, unchanged = 0;
    int64_t bytes = 0;
    int status = kOk;                  // the most serious status of all items
    double seconds = 0;
};

// Runs work over every item, opts.jobs at a time. The caller has closed every file
// system of its own, so that the HTTP layer is shut down before workers are forked; with
// one job (or one item) the items run in this process instead. bar counts bytes or
// items, as its unit says, under label and the count of items finished; bytes move
// within each file as workers report them, and the total follows the lengths the files
// turned out to have.
WorkReport runWork(const Options &opts, const std::vector<WorkItem> &items, const WorkFn &work, ProgressBar &bar,
                   const std::string &label);

// "put -r DIR: 12 files, 3.4M in 1.2 s, 1 failed, 2 skipped" on standard error, unless
// -q; the byte count (bytes of file data) only with withBytes; "N unchanged" when some
// were.
void printSummary(const std::string &what, const WorkReport &report, const char *noun, bool withBytes,
                  const std::string &extra = {});

}  // namespace vrel::tool

#endif
