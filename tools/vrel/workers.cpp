// Worker processes of the vrel tool: the parent hands out item numbers through one pipe
// per worker and reads back message lines and results through another.
#include "workers.h"

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>

#include "interrupt.h"
#include "output.h"
#include "transfer.h"
#include "wire/chars.h"
#include "worker_pipes.h"

namespace vrel::tool {
namespace {

constexpr int kRedrawMs = 100;
constexpr char kLine = 'L';   // a message line to print
constexpr char kDone = 'D';   // an item finished: index, status, bytes
constexpr char kMoved = 'P';  // bytes of the item in hand moved so far

struct DoneRecord {
    uint32_t index;
    int32_t status;
    int64_t bytes;
};

struct Worker {
    pid_t pid = -1;
    int commands = -1;                 // parent writes item numbers here
    int results = -1;                  // parent reads records here
    int64_t current = -1;              // the item it works on
    int64_t moved = 0;                 // bytes of it moved so far
};

void account(WorkReport &report, int status, int64_t bytes) {
    if (status == kUnchangedItem) {
        ++report.unchanged;
        return;
    }
    if (status == kOk) {
        ++report.done;
        report.bytes += bytes;
    } else if (status == kSkipped) {
        ++report.skipped;
    } else {
        ++report.failed;
    }
    report.status = worse(report.status, status);
}

// The bytes of a tree: what finished items moved and what the items in hand have moved
// so far, out of a total that starts at the expected sizes and takes each finished
// item's real length, so that the bar ends where the summary does.
struct ByteCount {
    int64_t finished = 0;
    int64_t total = 0;
    void finish(const WorkItem &item, int64_t bytes) {
        finished += bytes;
        total += bytes - item.size;
    }
};

// Bytes moved, or the number of finished items.
void showProgress(ProgressBar &bar, const std::string &label, const WorkReport &report, size_t total,
                  const ByteCount &bytes, int64_t inHand) {
    const int64_t finished = report.done + report.failed + report.skipped + report.unchanged;
    if (bar.unit() == ProgressBar::Unit::kObjects) {
        bar.update(finished);
        return;
    }
    bar.setLabel(label + " " + std::to_string(finished) + "/" + std::to_string(total));
    bar.setTotal(bytes.total);
    bar.update(bytes.finished + inHand);
}

int64_t totalSize(const std::vector<WorkItem> &items) {
    int64_t total = 0;
    for (const WorkItem &item : items) total += item.size;
    return total;
}

// Opens the worker's file systems: kOk, or the status of the failure (reported).
int openContext(const Options &opts, FsHandle &fs, FsHandle &dst, WorkContext &context) {
    if (int status = openFs(opts, "", fs); status != kOk) return status;
    context.fs = fs.get();
    context.dst = fs.get();
    if (opts.haveDstBucket) {
        if (int status = openFs(opts, opts.dstBucket, dst); status != kOk) return status;
        context.dst = dst.get();
    }
    return kOk;
}

int workerMain(const Options &opts, const std::vector<WorkItem> &items, const WorkFn &work, int commands,
               int results) {
    becomeWorker();
    setMessageSink([results](const std::string &line) { sendRecord(results, kLine, line); });
    // Within-file progress, at most ten records a second.
    auto last = std::chrono::steady_clock::time_point{};
    setItemProgressSink([results, last](int64_t bytes) mutable {
        const auto now = std::chrono::steady_clock::now();
        if (now - last < std::chrono::milliseconds(kRedrawMs)) return;
        last = now;
        sendRecord(results, kMoved, std::string(reinterpret_cast<const char *>(&bytes), sizeof bytes));
    });
    int code = 0;
    {
        FsHandle fs, dst;
        WorkContext context;
        if (openContext(opts, fs, dst, context) == kOk) {
            uint32_t index = 0;
            while (readFull(commands, &index, sizeof index)) {
                int64_t bytes = 0;
                int status = work(context, items[index], bytes);
                DoneRecord done{index, status, bytes};
                if (!sendRecord(results, kDone, std::string(reinterpret_cast<const char *>(&done), sizeof done))) break;
            }
        } else {
            code = 1;
        }
    }
    return code;
}

WorkReport runHere(const Options &opts, const std::vector<WorkItem> &items, const WorkFn &work, ProgressBar &bar,
                   const std::string &label) {
    WorkReport report;
    FsHandle fs, dst;
    WorkContext context;
    if (int status = openContext(opts, fs, dst, context); status != kOk) {
        report.failed = static_cast<int64_t>(items.size());
        report.status = status;
        return report;
    }
    ByteCount count{0, totalSize(items)};
    setItemProgressSink([&](int64_t bytes) { showProgress(bar, label, report, items.size(), count, bytes); });
    for (const WorkItem &item : items) {
        int64_t bytes = 0;
        const int status = work(context, item, bytes);   // before bytes is read: it sets them
        account(report, status, bytes);
        count.finish(item, bytes);
        showProgress(bar, label, report, items.size(), count, 0);
    }
    setItemProgressSink({});
    return report;
}

// The workers of one run and the next item to hand out.
struct Pool {
    const std::vector<WorkItem> &items;
    std::vector<Worker> workers;
    size_t next = 0;

    // Gives the worker the next item, or, with none left or its pipe gone, closes its
    // command pipe so that it ends.
    void handOut(Worker &w) {
        if (next < items.size() && w.commands >= 0) {
            uint32_t index = static_cast<uint32_t>(next);
            if (vrel::wire::writeAll(w.commands, &index, sizeof index)) {
                w.current = static_cast<int64_t>(next++);
                w.moved = 0;
                return;
            }
        }
        w.current = -1;
        if (w.commands >= 0) ::close(w.commands);
        w.commands = -1;
    }
};

// Starts up to count workers (a failure to start one is reported and ends the starting)
// and hands each its first item.
void startWorkers(const Options &opts, const WorkFn &work, size_t count, Pool &pool) {
    pool.workers.resize(count);
    std::vector<int> parentEnds;
    for (Worker &w : pool.workers) {
        WorkerProcess process;
        std::string why;
        const pid_t started = startHeldWorker([&]() -> pid_t {
            auto body = [&](int commands, int results) {
                return workerMain(opts, pool.items, work, commands, results);
            };
            return startWorker(body, parentEnds, process, why) ? process.pid : -1;
        });
        if (started <= 0) {
            fail(kLocal, "workers", why);
            break;
        }
        w = {process.pid, process.commands, process.results, -1, 0};
        parentEnds.push_back(process.commands);
        parentEnds.push_back(process.results);
    }
    for (Worker &w : pool.workers)
        if (w.pid > 0) pool.handOut(w);
}

// Takes one record from a worker whose result pipe is ready: a line to print, a
// finished item (which frees it for the next), or progress within its item. A worker
// that has gone fails the item it held.
void takeRecord(Pool &pool, Worker &w, WorkReport &report, ByteCount &bytes) {
    char type = 0;
    std::string payload;
    if (!readRecord(w.results, type, payload)) {
        if (w.current >= 0)
            account(report, fail(kService, "worker", "ended before finishing " + pool.items[w.current].from), 0);
        ::close(w.results);
        w.results = -1;
        if (w.commands >= 0) ::close(w.commands);
        w.commands = -1;
        w.current = -1;
        return;
    }
    if (type == kLine) {
        emitLine(payload);
    } else if (type == kDone && payload.size() == sizeof(DoneRecord)) {
        DoneRecord done{};
        std::memcpy(&done, payload.data(), sizeof done);
        account(report, done.status, done.bytes);
        bytes.finish(pool.items[done.index], done.bytes);
        pool.handOut(w);
    } else if (type == kMoved && payload.size() == sizeof(int64_t)) {
        std::memcpy(&w.moved, payload.data(), sizeof w.moved);
    }
}

// Reads the workers' records until every result pipe has closed, redrawing the bar at
// least every kRedrawMs; then counts as failed the items no worker was left to do.
void collectResults(Pool &pool, WorkReport &report, ProgressBar &bar, const std::string &label) {
    ByteCount bytes{0, totalSize(pool.items)};
    for (;;) {
        std::vector<pollfd> waits;
        std::vector<Worker *> owners;
        for (Worker &w : pool.workers) {
            if (w.results >= 0) {
                waits.push_back({w.results, POLLIN, 0});
                owners.push_back(&w);
            }
        }
        if (waits.empty()) break;
        int ready = poll(waits.data(), waits.size(), kRedrawMs);
        if (ready < 0 && errno != EINTR) break;
        for (size_t i = 0; ready > 0 && i < waits.size(); ++i)
            if (waits[i].revents != 0) takeRecord(pool, *owners[i], report, bytes);
        int64_t inHand = 0;
        for (const Worker &w : pool.workers)
            if (w.current >= 0) inHand += w.moved;
        showProgress(bar, label, report, pool.items.size(), bytes, inHand);
    }
    const size_t left = pool.items.size() - pool.next;
    if (left > 0) {
        fail(kService, "workers", std::to_string(left) + " items not done: no worker was left");
        for (; pool.next < pool.items.size(); ++pool.next) account(report, kService, 0);
    }
}

// Waits for every worker started to end.
void reapWorkers(const Pool &pool) {
    for (const Worker &w : pool.workers) {
        if (w.pid <= 0) continue;
        int wstatus = 0;
        while (waitpid(w.pid, &wstatus, 0) < 0 && errno == EINTR) {
        }
        removeWorker(w.pid);
    }
}

WorkReport runInWorkers(const Options &opts, const std::vector<WorkItem> &items, const WorkFn &work, size_t jobs,
                        ProgressBar &bar, const std::string &label) {
    std::fflush(stdout);
    std::fflush(stderr);
    // A worker that dies must not take the parent with it when the next item number is
    // written to its pipe: the write fails instead, and the item counts as failed.
    struct sigaction ignore {}, previous {};
    ignore.sa_handler = SIG_IGN;
    sigaction(SIGPIPE, &ignore, &previous);
    WorkReport report;
    Pool pool{items, {}, 0};
    startWorkers(opts, work, jobs, pool);
    collectResults(pool, report, bar, label);
    reapWorkers(pool);
    sigaction(SIGPIPE, &previous, nullptr);
    return report;
}

// A missing setting is said once here, not once by every worker: false, with every item
// failed, when one is.
bool settingsComplete(const Options &opts, size_t items, WorkReport &report) {
    for (const std::string &bucket : {std::string(), opts.haveDstBucket ? opts.dstBucket : std::string()}) {
        if (std::string missing = missingSetting(opts.connection, bucket); !missing.empty()) {
            emitLine("vrel: " + missing + " (see vrel --help)");
            report.failed = static_cast<int64_t>(items);
            report.status = kUsage;
            return false;
        }
    }
    return true;
}

}  // namespace

WorkReport runWork(const Options &opts, const std::vector<WorkItem> &items, const WorkFn &work, ProgressBar &bar,
                   const std::string &label) {
    const auto start = std::chrono::steady_clock::now();
    WorkReport report;
    if (!settingsComplete(opts, items.size(), report)) return report;
    const size_t jobs = std::min(static_cast<size_t>(opts.jobs), items.size());
    report = jobs <= 1 ? runHere(opts, items, work, bar, label) : runInWorkers(opts, items, work, jobs, bar, label);
    bar.finish();
    report.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    return report;
}

void printSummary(const std::string &what, const WorkReport &report, const char *noun, bool withBytes,
                  const std::string &extra) {
    if (quietOutput() || report.status == kUsage) return;   // nothing ran
    std::string line = "vrel: " + what + ": " + std::to_string(report.done) + " " + noun;
    if (withBytes) line += ", " + humanSize(report.bytes) + (report.bytes < 1024 ? " bytes" : "");
    line += " in " + humanDuration(report.seconds);
    line += ", " + std::to_string(report.failed) + " failed";
    if (report.skipped > 0) line += ", " + std::to_string(report.skipped) + " skipped";
    if (report.unchanged > 0) line += ", " + std::to_string(report.unchanged) + " unchanged";
    line += extra;
    emitLine(redact(line));
}

}  // namespace vrel::tool
