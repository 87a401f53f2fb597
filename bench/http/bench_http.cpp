// libvrel over HTTP against the careful plain-libcurl client, both talking to the local
// object server on loopback. Each case runs the two sides interleaved (A B, B A, ...),
// and reports the median of the pairwise ratios with their spread; peak and kept memory
// are measured in freshly started copies of this program. The output ends with one
// line per target, "ratio NAME VALUE TARGET", for scripts to check.
//
// The small requests run twice: over plain HTTP path-style, and over HTTPS virtual-hosted
// (the production path), where libvrel trusts the test authority through the HTTP
// layer's hidden switch; that is why this program links the library's objects, not
// libvrel.so.
//
// Usage: bench_http [--quick] [--only SUBSTRING]
#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <curl/curl.h>
#include <zstd.h>

#include "careful_client.h"
#include "http/testing.h"
#include "support/server/server_harness.h"
#include "support/tls/test_certificates.h"
#include "vrel.h"
#include "workload.h"

namespace {

using namespace vrel::bench;

constexpr size_t kMiB = size_t{1} << 20;
constexpr const char *kBucket = "bench";
const vrel::testing::Credential kKey{"bench-key", "bench-secret/+=0123456789", ""};

struct Config {
    bool quick = false;
    std::string only;
    std::string endpoint;
};
Config g_config;

void require(bool ok, const std::string &what) {
    if (!ok) throw std::runtime_error(what + (vrelGetLastError()[0] ? std::string(": ") + vrelGetLastError() : ""));
}

OssFileSystem *openFs(const std::string &endpoint, int type, int level) {
    OssFileSystem *fs = vrelCreateTokenOSSFS(endpoint.c_str(), kKey.id.c_str(), kKey.secret.c_str(), nullptr, kBucket);
    require(fs != nullptr, "cannot create a file system");
    vrelSetCompressType(fs, type, level);
    return fs;
}

CarefulClient *newClient(const std::string &endpoint) {
    return new CarefulClient(endpoint, kBucket, {kKey.id, kKey.secret});
}

// ---- libvrel's side of each operation -------------------------------------------------

void vrelFlush(OssFileSystem *fs, const std::string &key, const uint8_t *data, size_t size) {
    OssFile *f = vrelOpenFileEx(fs, key.c_str(), O_WRONLY | O_TRUNC, 0);
    require(f != nullptr, "libvrel open for write");
    require(vrelWrite(f, data, static_cast<uint32_t>(size)) == static_cast<int32_t>(size), "libvrel write");
    require(vrelCloseFile(f) == 0, "libvrel flush");
}

void vrelReadWhole(OssFileSystem *fs, const std::string &key, uint8_t *dest, size_t size) {
    OssFile *f = vrelOpenFileEx(fs, key.c_str(), 0, 0);
    require(f != nullptr, "libvrel open for read");
    int32_t got = vrelRead(f, dest, static_cast<uint32_t>(size));
    vrelCloseFile(f);
    require(got == static_cast<int32_t>(size), "libvrel read");
}

void vrelReadPieces(OssFileSystem *fs, const std::string &key, uint8_t *dest, size_t size, size_t piece) {
    OssFile *f = vrelOpenFileEx(fs, key.c_str(), 0, 0);
    require(f != nullptr, "libvrel open for read");
    for (size_t at = 0; at < size; at += piece) {
        uint32_t want = static_cast<uint32_t>(std::min(piece, size - at));
        require(vrelRead(f, dest + at, want) == static_cast<int32_t>(want), "libvrel read piece");
    }
    vrelCloseFile(f);
}

// ---- interleaved measurement --------------------------------------------------------------

struct Sample {
    double wall;
    double cpu;
};

// cpu is this thread's clock for work done on it, the process's for work handed to
// other threads.
Sample timeOnce(const std::function<void()> &run, double (*cpu)()) {
    double w = wallSeconds(), c = cpu();
    run();
    return {wallSeconds() - w, cpu() - c};
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

struct Result {
    std::string label;
    double vrel = 0, careful = 0;  // median seconds per repetition
    double ratio = 0, low = 0, high = 0, cpuRatio = 0;
    double halfWidth = 0;  // of the median ratio's 95% interval
    int reps = 0;
    double perOp = 1;  // operations per repetition
};

std::vector<Result> g_results;

bool selected(const std::string &label) { return g_config.only.empty() || label.find(g_config.only) != std::string::npos; }

// Half the width of the distribution-free 95% interval of the median of v (sorted),
// from the order statistics around it; relative to the median.
double medianHalfWidth(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    const double n = static_cast<double>(v.size());
    const double reach = 1.96 * std::sqrt(n) / 2;
    const auto lo = static_cast<size_t>(std::max(0.0, std::floor(n / 2 - reach)));
    const auto hi = static_cast<size_t>(std::min(n - 1, std::ceil(n / 2 + reach)));
    const double mid = median(v);
    return mid > 0 ? (v[hi] - v[lo]) / 2 / mid : 0;
}

// How precisely a row's median ratio is wanted: two runs whose medians each sit within
// this of the truth agree to about 0.02, under the 0.03 the ratios are compared by.
constexpr double kWantedHalfWidth = 0.01;
// The pairs a row may add beyond the ones it asks for, while its median is less precise
// than wanted: up to this many times as many, and while the row has run for less than
// kExtraSeconds (or than its first pairs took, when that is longer).
constexpr int kMostPairsFactor = 8;
constexpr double kExtraSeconds = 20;

// Two warm-ups of each side (A B B A), then at least reps pairs, the order alternating
// so that drift in the machine's load falls on both sides alike; more pairs follow while
// the median ratio is not yet known to kWantedHalfWidth, so the rows whose pairs spread
// most get the most pairs.
const Result *interleave(const std::string &label, int reps, double perOp, const std::function<void()> &vrelSide,
                         const std::function<void()> &carefulSide, double (*cpuClock)() = cpuSeconds) {
    if (!selected(label)) return nullptr;
    vrelSide();
    carefulSide();
    carefulSide();
    vrelSide();
    std::vector<double> a, b, ratios, cpu;
    const double start = wallSeconds();
    double baseSeconds = 0;
    const int most = g_config.quick ? reps : reps * kMostPairsFactor;
    for (int i = 0; i < most; ++i) {
        if (i == reps) baseSeconds = wallSeconds() - start;
        if (i >= reps && (medianHalfWidth(ratios) <= kWantedHalfWidth ||
                          wallSeconds() - start >= std::max(baseSeconds, kExtraSeconds)))
            break;
        Sample x, y;
        if (i % 2 == 0) {
            x = timeOnce(vrelSide, cpuClock);
            y = timeOnce(carefulSide, cpuClock);
        } else {
            y = timeOnce(carefulSide, cpuClock);
            x = timeOnce(vrelSide, cpuClock);
        }
        a.push_back(x.wall);
        b.push_back(y.wall);
        ratios.push_back(x.wall / y.wall);
        if (y.cpu > 0) cpu.push_back(x.cpu / y.cpu);
    }
    Result r;
    r.label = label;
    r.vrel = median(a);
    r.careful = median(b);
    r.ratio = median(ratios);
    r.low = *std::min_element(ratios.begin(), ratios.end());
    r.high = *std::max_element(ratios.begin(), ratios.end());
    r.halfWidth = medianHalfWidth(ratios) * r.ratio;
    r.cpuRatio = cpu.empty() ? 0 : median(cpu);
    r.reps = static_cast<int>(ratios.size());
    r.perOp = perOp;
    g_results.push_back(r);
    std::printf("  %-40s %10.3f ms %10.3f ms  ratio %6.3f ±%5.3f  [%5.3f .. %5.3f]  cpu %5.2f  (%d pairs)\n",
                label.c_str(), r.vrel * 1e3 / perOp, r.careful * 1e3 / perOp, r.ratio, r.halfWidth, r.low, r.high,
                r.cpuRatio, r.reps);
    std::fflush(stdout);
    return &g_results.back();
}

struct Target {
    std::string name;
    double value;
    double target;
    std::string what;
};
std::vector<Target> g_targets;

void target(const std::string &name, const Result *r, double limit) {
    if (r) g_targets.push_back({name, r->ratio, limit, r->label});
}

int reps(int full) { return g_config.quick ? 3 : full; }

// ---- child processes for memory -------------------------------------------------------

std::string g_self;

// Runs this program with the arguments and reads the one number it prints.
double child(const std::string &args) {
    std::string command = "'" + g_self + "' --child " + g_config.endpoint + " " + args;
    FILE *p = popen(command.c_str(), "r");
    if (!p) throw std::runtime_error("cannot start " + command);
    double value = -1;
    if (std::fscanf(p, "%lf", &value) != 1) value = -1;
    int status = pclose(p);
    if (status != 0 || value < 0) throw std::runtime_error("child failed: " + args);
    return value;
}

// A fresh process's figure varies with where the allocator's arenas and the kernel's
// pages happen to fall (a peak of under a megabyte moves by a third): each figure is the
// median of this many processes, the two sides' runs taking turns.
constexpr int kChildRuns = 5;

// The medians of kChildRuns runs of each of the two argument sets, alternating.
std::pair<double, double> childMedians(const std::string &first, const std::string &second) {
    std::vector<double> a, b;
    for (int i = 0; i < kChildRuns; ++i) {
        a.push_back(child(first));
        if (!second.empty()) b.push_back(child(second));
    }
    return {median(a), b.empty() ? 0 : median(b)};
}

// Prints one number: bytes (peak above the start, or kept after the call) of one
// operation in this fresh process.
int childMain(const std::string &endpoint, const std::string &what, const std::string &arg) {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    if (what == "peak-flush-vrel") {
        // The file is written from one 1 MiB piece, so the caller's memory stays small;
        // one request goes first so the transport's one-time set-up is not counted.
        size_t size = std::stoul(arg) * kMiB;
        std::vector<uint8_t> piece = textLikeData(kMiB);
        OssFileSystem *fs = openFs(endpoint, 0, 0);
        vrelExists(fs, "peak/none");
        resetPeak();
        int64_t before = residentBytes();
        OssFile *f = vrelOpenFileEx(fs, "peak/flush", O_WRONLY | O_TRUNC, 0);
        for (size_t at = 0; at < size; at += kMiB) vrelWrite(f, piece.data(), kMiB);
        require(vrelCloseFile(f) == 0, "flush");
        std::printf("%lld\n", static_cast<long long>(peakResidentBytes() - before));
        vrelCloseFS(fs);
        return 0;
    }
    if (what == "peak-flush-careful") {
        size_t size = std::stoul(arg) * kMiB;
        std::unique_ptr<CarefulClient> c(newClient(endpoint));
        c->exists("peak/none");
        resetPeak();
        int64_t before = residentBytes();
        // The careful client sends from the caller's memory: the file there is its peak.
        std::vector<uint8_t> piece = textLikeData(kMiB);
        std::vector<uint8_t> file(size);
        for (size_t at = 0; at < size; at += kMiB) std::memcpy(file.data() + at, piece.data(), kMiB);
        require(c->flush("peak/flush-careful", file.data(), size, 0, 0), "careful flush");
        std::printf("%lld\n", static_cast<long long>(peakResidentBytes() - before));
        return 0;
    }
    if (what == "peak-list-vrel" || what == "peak-size-vrel") {
        OssFileSystem *fs = openFs(endpoint, 0, 0);
        vrelExists(fs, "peak/none");
        resetPeak();
        int64_t before = residentBytes();
        int32_t count = 0;
        if (what == "peak-list-vrel") {
            VrelFileInfo *info = vrelListDirectory(fs, arg.c_str(), &count);
            require(info != nullptr, "list");
            std::printf("%lld\n", static_cast<long long>(peakResidentBytes() - before));
            vrelFreeFileInfo(info, count);
        } else {
            require(vrelObjectSize(fs, arg.c_str(), &count) >= 0 && count > 0, "object size");
            std::printf("%lld\n", static_cast<long long>(peakResidentBytes() - before));
        }
        vrelCloseFS(fs);
        return 0;
    }
    if (what == "peak-list-careful" || what == "peak-size-careful") {
        std::unique_ptr<CarefulClient> c(newClient(endpoint));
        c->exists("peak/none");
        resetPeak();
        int64_t before = residentBytes();
        if (what == "peak-list-careful") {
            std::vector<Record> records;
            require(c->list(arg, records), "careful list");
            std::printf("%lld\n", static_cast<long long>(peakResidentBytes() - before));
            freeRecords(records);
        } else {
            int64_t total = 0;
            int32_t count = 0;
            require(c->objectSize(arg, total, count), "careful object size");
            std::printf("%lld\n", static_cast<long long>(peakResidentBytes() - before));
        }
        return 0;
    }
    if (what == "kept-read" || what == "kept-flush") {
        // arg: TYPE:MiB:KEY. The caller's memory is in place (and touched) before the
        // count starts; what the process holds beyond it after the call is what libvrel
        // kept. A file system keeps a flushed file's buffer for its next file, and a
        // compressed file's read scratch for its next read, so both are counted once the
        // file system is closed.
        size_t c1 = arg.find(':'), c2 = arg.find(':', c1 + 1);
        int type = std::stoi(arg.substr(0, c1));
        size_t size = std::stoul(arg.substr(c1 + 1, c2 - c1 - 1)) * kMiB;
        std::string key = arg.substr(c2 + 1);
        std::vector<uint8_t> mine = what == "kept-flush" ? textLikeData(size) : std::vector<uint8_t>(size, 1);
        OssFileSystem *fs = openFs(endpoint, type, 1);
        vrelExists(fs, "kept/none");
        int64_t before = residentBytes();
        if (what == "kept-read") vrelReadWhole(fs, key, mine.data(), size);
        else vrelFlush(fs, key, mine.data(), size);
        vrelCloseFS(fs);
        std::printf("%lld\n", static_cast<long long>(std::max<int64_t>(0, residentBytes() - before)));
        return 0;
    }
    std::fprintf(stderr, "unknown child case %s\n", what.c_str());
    return 2;
}

// ---- the cases ----------------------------------------------------------------------

void populate(const std::string &prefix, int count) {
    // Several kept-alive clients in parallel: this is set-up, not measured.
    constexpr int kThreads = 4;
    std::vector<std::thread> threads;
    std::vector<int> failures(kThreads, 0);
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            std::unique_ptr<CarefulClient> c(newClient(g_config.endpoint));
            char key[64];
            for (int i = t; i < count; i += kThreads) {
                std::snprintf(key, sizeof key, "%s%06d", prefix.c_str(), i);
                if (!c->putEmpty(key)) ++failures[t];
            }
        });
    }
    for (auto &th : threads) th.join();
    for (int f : failures) require(f == 0, "populating the listing");
}

std::string mib(size_t size) { return std::to_string(size / kMiB) + "M"; }

void storedCases(OssFileSystem *fs, CarefulClient &c, const std::vector<uint8_t> &text) {
    std::printf("\nStored files (libvrel / careful client, median per operation)\n");
    std::vector<size_t> sizes = {1 * kMiB, 16 * kMiB, 64 * kMiB};
    if (!g_config.quick) sizes.push_back(256 * kMiB);
    std::vector<uint8_t> dest(sizes.back());
    for (size_t size : sizes) {
        const int n = size <= kMiB ? reps(31) : size <= 16 * kMiB ? reps(15) : size <= 64 * kMiB ? reps(21) : reps(9);
        const std::string key = "stored/" + mib(size);
        vrelFlush(fs, key, text.data(), size);
        const Result *r = interleave(
            "read " + mib(size) + " stored, one read", n, 1, [&] { vrelReadWhole(fs, key, dest.data(), size); },
            [&] { require(c.read(key, dest.data(), size) == static_cast<int64_t>(size), "careful read"); });
        if (r) require(std::memcmp(dest.data(), text.data(), size) == 0, "read bytes differ from the file");
        if (size >= 64 * kMiB) target("read_stored_" + mib(size) + "_whole", r, 1.05);
        r = interleave(
            "read " + mib(size) + " stored, 1 MiB pieces", n, 1,
            [&] { vrelReadPieces(fs, key, dest.data(), size, kMiB); },
            [&] { require(c.readPieces(key, dest.data(), size, kMiB), "careful read pieces"); });
        if (size >= 64 * kMiB) target("read_stored_" + mib(size) + "_pieces", r, 1.05);
        r = interleave(
            "flush " + mib(size) + " stored", n, 1, [&] { vrelFlush(fs, "flush/v" + mib(size), text.data(), size); },
            [&] { require(c.flush("flush/c" + mib(size), text.data(), size, 0, 0), "careful flush"); });
        if (size >= 64 * kMiB) target("flush_stored_" + mib(size), r, 1.10);
    }
}

// Flushes of 1 MiB (a batch per repetition) and 64 MiB, and reads of 64 MiB, per method
// and data: text, random bytes, and the two mixed.
void compressedCases(CarefulClient &c, const std::vector<uint8_t> &text, const std::vector<uint8_t> &random,
                     const std::vector<uint8_t> &mixed) {
    std::printf("\nCompressed files (compression counted on both sides)\n");
    const size_t size = 64 * kMiB;
    std::vector<uint8_t> dest(size);
    struct Method {
        int type;
        int level;
        const char *name;
    } methods[] = {{2, 1, "zstd1"}, {1, 1, "lz4"}};
    struct Data {
        const std::vector<uint8_t> *bytes;
        const char *name;
    } data[] = {{&text, "text"}, {&random, "random"}, {&mixed, "mixed"}};
    const int batch = g_config.quick ? 4 : 16;
    for (const Method &m : methods) {
        OssFileSystem *fs = openFs(g_config.endpoint, m.type, m.level);
        for (const Data &d : data) {
            const uint8_t *bytes = d.bytes->data();
            const std::string small = std::string(m.name) + "_" + d.name + "_1M";
            const Result *r = interleave(
                "flush 1M " + std::string(m.name) + " " + d.name, reps(31), batch,
                [&] {
                    for (int i = 0; i < batch; ++i) vrelFlush(fs, "packed/" + small, bytes, kMiB);
                },
                [&] {
                    for (int i = 0; i < batch; ++i)
                        require(c.flush("packed/" + small + "-c", bytes, kMiB, m.type, m.level), "careful flush");
                });
            target("flush_" + small, r, 1.10);
            const std::string tag = std::string(m.name) + "_" + d.name + "_64M";
            const std::string key = "packed/" + tag;
            r = interleave(
                "flush 64M " + std::string(m.name) + " " + d.name, reps(21), 1,
                [&] { vrelFlush(fs, key, bytes, size); },
                [&] { require(c.flush(key + "-c", bytes, size, m.type, m.level), "careful flush"); });
            target("flush_" + tag, r, 1.10);
            // The read rows need the object when only they are selected.
            if (!r) vrelFlush(fs, key, bytes, size);
            r = interleave(
                "read 64M " + std::string(m.name) + " " + d.name, reps(21), 1,
                [&] { vrelReadWhole(fs, key, dest.data(), size); },
                [&] { require(c.read(key, dest.data(), size) == static_cast<int64_t>(size), "careful read"); });
            if (r) require(std::memcmp(dest.data(), bytes, size) == 0, "decoded bytes differ from the file");
            target("read_" + tag, r, 1.05);
        }
        vrelCloseFS(fs);
    }
}

// ---- one core for the small requests ----------------------------------------------------

// Idle ticks of each CPU the process may run on, from /proc/stat.
std::vector<std::pair<int, unsigned long long>> idleTicks() {
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    sched_getaffinity(0, sizeof allowed, &allowed);
    std::vector<std::pair<int, unsigned long long>> out;
    std::ifstream stat("/proc/stat");
    std::string line;
    while (std::getline(stat, line)) {
        if (line.rfind("cpu", 0) != 0 || line.size() < 4 || line[3] < '0' || line[3] > '9') continue;
        std::istringstream fields(line.substr(3));
        int cpu = -1;
        unsigned long long user = 0, nice = 0, system = 0, idle = 0;
        if (!(fields >> cpu >> user >> nice >> system >> idle) || cpu < 0 || cpu >= CPU_SETSIZE) continue;
        if (CPU_ISSET(cpu, &allowed)) out.emplace_back(cpu, idle);
    }
    return out;
}

// The CPU that was idle longest over the last half second, or -1 when none can be told.
int idlestCpu() {
    auto before = idleTicks();
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    auto after = idleTicks();
    int best = -1;
    unsigned long long most = 0;
    for (const auto &[cpu, idle] : after)
        for (const auto &[was, idleBefore] : before)
            if (was == cpu && idle - idleBefore >= most) {
                most = idle - idleBefore;
                best = cpu;
            }
    return best;
}

// Puts this thread and every thread of the server on one CPU for its lifetime, then
// gives them back the CPUs they had. A small request is a few tens of microseconds of
// work on each side of the loopback: spread over cores, each pair of a row measures
// mostly how soon another core wakes up on a shared machine, which swings by a third
// from pair to pair and from run to run. On one core both sides and the server do
// their work in turn and the pairs measure that work, both sides under the same load.
class OneCore {
public:
    OneCore(pid_t server, int cpu) {
        if (cpu < 0) return;
        cpu_set_t one;
        CPU_ZERO(&one);
        CPU_SET(cpu, &one);
        pin(0, one);
        const std::string tasks = "/proc/" + std::to_string(server) + "/task";
        if (DIR *dir = opendir(tasks.c_str())) {
            while (dirent *e = readdir(dir))
                if (e->d_name[0] != '.') pin(static_cast<pid_t>(std::atoi(e->d_name)), one);
            closedir(dir);
        }
        std::printf("  (this thread and the server's %zu threads on CPU %d, the idlest)\n", saved_.size() - 1, cpu);
    }
    ~OneCore() {
        for (auto &[tid, set] : saved_) sched_setaffinity(tid, sizeof set, &set);
    }
    OneCore(const OneCore &) = delete;
    OneCore &operator=(const OneCore &) = delete;

private:
    void pin(pid_t tid, const cpu_set_t &one) {
        cpu_set_t was;
        CPU_ZERO(&was);
        if (sched_getaffinity(tid, sizeof was, &was) != 0) return;
        if (sched_setaffinity(tid, sizeof one, &one) == 0) saved_.emplace_back(tid, was);
    }
    std::vector<std::pair<pid_t, cpu_set_t>> saved_;
};

// tag names the row set: "" for plain HTTP, "https" for TLS and virtual-hosted addressing.
void smallCases(OssFileSystem *fs, CarefulClient &c, pid_t server, const std::string &tag = "") {
    std::printf("\nSmall requests (per request)%s\n", tag.empty() ? "" : (", " + tag).c_str());
    auto label = [&tag](const char *what) { return tag.empty() ? std::string(what) : tag + " " + what; };
    auto name = [&tag](const char *what) { return tag.empty() ? std::string(what) : tag + "_" + what; };
    bool any = false;
    for (const char *what : {"exists", "mkdir", "delete", "flush 1 KiB", "read 1 KiB"}) any = any || selected(label(what));
    if (!any) return;
    OneCore pinned(server, idlestCpu());
    const int batch = g_config.quick ? 50 : 200;
    // Many short pairs, so the median holds still.
    const int n = reps(61);
    require(vrelCreateDirectory(fs, "small/exists") == 0, "mkdir");
    std::vector<uint8_t> kib = textLikeData(1024);
    std::vector<uint8_t> dest(1024);
    vrelFlush(fs, "small/1k-read", kib.data(), kib.size());
    auto many = [batch](const std::function<void()> &one) {
        return [batch, one] {
            for (int i = 0; i < batch; ++i) one();
        };
    };
    target(name("exists"), interleave(label("exists"), n, batch, many([&] { require(vrelExists(fs, "small/exists/") == 1, "exists"); }),
                                many([&] { require(c.exists("small/exists/") == 1, "careful exists"); })),
           1.08);
    target(name("mkdir"), interleave(label("mkdir"), n, batch, many([&] { require(vrelCreateDirectory(fs, "small/dir") == 0, "mkdir"); }),
                               many([&] { require(c.createDirectory("small/dir"), "careful mkdir"); })),
           1.08);
    target(name("delete"), interleave(label("delete"), n, batch, many([&] { require(vrelDelete(fs, "small/gone", 0) == 0, "delete"); }),
                                many([&] { require(c.remove("small/gone"), "careful delete"); })),
           1.08);
    target(name("flush_1k"), interleave(label("flush 1 KiB"), n, batch, many([&] { vrelFlush(fs, "small/1k", kib.data(), kib.size()); }),
                                  many([&] { require(c.flush("small/1k-c", kib.data(), kib.size(), 0, 0), "careful flush"); })),
           1.08);
    target(name("read_1k"), interleave(label("read 1 KiB"), n, batch, many([&] { vrelReadWhole(fs, "small/1k-read", dest.data(), 1024); }),
                                 many([&] { require(c.read("small/1k-read", dest.data(), 1024) == 1024, "careful read"); })),
           1.08);
}

// The same small requests over the production path: TLS with a verified certificate of
// the test authority, the bucket in the host name (https://bench.oss.localhost:PORT),
// both sides on one kept-alive connection each.
void httpsSmallCases(vrel::testing::ServerOptions options) {
    const vrel::testing::TestCertificates &certs = vrel::testing::testCertificates();
    options.tlsCert = certs.server.cert;
    options.tlsKey = certs.server.key;
    options.domain = "oss.localhost";
    vrel::testing::TestServer server(options);
    vrel::http::setTrustedAuthorityForTesting(certs.authority.c_str());
    OssFileSystem *fs = openFs(server.endpoint(), 0, 0);
    CarefulClient careful(server.endpoint(), kBucket, {kKey.id, kKey.secret}, certs.authority);
    smallCases(fs, careful, server.pid(), "https");
    vrelCloseFS(fs);
    std::printf("  (the TLS server saw %llu connections and %llu handshakes from both sides)\n",
                static_cast<unsigned long long>(server.control().connections()),
                static_cast<unsigned long long>(server.control().handshakes()));
}

// Threads that live for a whole case, as a program's workers do, so what a thread sets
// up once (connections, signing keys) is set up once here too. run() hands every thread
// the same job with its number and returns when all of them have finished it.
class Crew {
public:
    explicit Crew(int size) {
        for (int i = 0; i < size; ++i) threads_.emplace_back([this, i] { serve(i); });
    }
    ~Crew() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stopping_ = true;
        }
        wake_.notify_all();
        for (auto &t : threads_) t.join();
    }
    Crew(const Crew &) = delete;
    Crew &operator=(const Crew &) = delete;

    void run(const std::function<void(int)> &job) {
        std::unique_lock<std::mutex> lock(mutex_);
        job_ = &job;
        busy_ = static_cast<int>(threads_.size());
        failed_ = false;
        ++round_;
        wake_.notify_all();
        done_.wait(lock, [this] { return busy_ == 0; });
        job_ = nullptr;
        if (failed_) throw std::runtime_error(failure_);
    }

private:
    void serve(int index) {
        uint64_t seen = 0;
        for (;;) {
            const std::function<void(int)> *job;
            {
                std::unique_lock<std::mutex> lock(mutex_);
                wake_.wait(lock, [&] { return stopping_ || round_ != seen; });
                if (stopping_) return;
                seen = round_;
                job = job_;
            }
            std::string failure;
            try {
                (*job)(index);
            } catch (const std::exception &e) {
                failure = e.what();
            }
            std::lock_guard<std::mutex> lock(mutex_);
            if (!failure.empty()) {
                failed_ = true;
                failure_ = failure;
            }
            if (--busy_ == 0) done_.notify_one();
        }
    }

    std::vector<std::thread> threads_;
    std::mutex mutex_;
    std::condition_variable wake_, done_;
    const std::function<void(int)> *job_ = nullptr;
    uint64_t round_ = 0;
    int busy_ = 0;
    bool stopping_ = false, failed_ = false;
    std::string failure_;
};

// 1 KiB reads on 8 threads at once, each thread with its own libvrel file system or its
// own careful client: the ratio is of the wall time for the same number of reads, so
// its inverse is libvrel's share of the careful client's aggregate rate.
void threadCases() {
    std::printf("\nThreads (per read, all threads together)\n");
    constexpr int kThreads = 8;
    const int batch = g_config.quick ? 50 : 200;
    std::vector<OssFileSystem *> systems(kThreads);
    std::vector<std::unique_ptr<CarefulClient>> clients(kThreads);
    for (int i = 0; i < kThreads; ++i) {
        systems[i] = openFs(g_config.endpoint, 0, 0);
        clients[i].reset(newClient(g_config.endpoint));
    }
    std::vector<uint8_t> kib = textLikeData(1024);
    vrelFlush(systems[0], "thread/1k-read", kib.data(), kib.size());
    Crew crew(kThreads);
    const std::function<void(int)> vrelJob = [&](int i) {
        uint8_t dest[1024];
        for (int k = 0; k < batch; ++k) vrelReadWhole(systems[i], "thread/1k-read", dest, sizeof dest);
    };
    const std::function<void(int)> carefulJob = [&](int i) {
        uint8_t dest[1024];
        for (int k = 0; k < batch; ++k)
            require(clients[i]->read("thread/1k-read", dest, sizeof dest) == 1024, "careful read");
    };
    const Result *r = interleave(
        "read 1 KiB, 8 threads", reps(61), kThreads * batch, [&] { crew.run(vrelJob); },
        [&] { crew.run(carefulJob); }, processCpuSeconds);
    if (r)
        std::printf("  (aggregate: libvrel %.0f reads/s, careful client %.0f reads/s)\n", r->perOp / r->vrel,
                    r->perOp / r->careful);
    target("thread_read_1k_8", r, 1.05);
    for (OssFileSystem *fs : systems) vrelCloseFS(fs);
}

struct ListSet {
    const char *prefix;
    int count;
    const char *name;
};
// Nested prefixes over one population: p/000 holds 1,000 keys, p/00 10,000, p/0
// 100,000 and p/ all 300,000.
const ListSet kLists[] = {{"p/000", 1000, "1k"}, {"p/00", 10000, "10k"}, {"p/0", 100000, "100k"}, {"p/", 300000, "300k"}};

void listCases(OssFileSystem *fs, CarefulClient &c) {
    std::printf("\nListing (names, sizes and owners into records)\n");
    const int population = g_config.quick ? 100000 : 300000;
    // Storing the population takes longer than most rows: skipped when no row needs it.
    bool wanted = false;
    for (const ListSet &set : kLists)
        wanted = wanted || (set.count <= population &&
                            (selected(std::string("list ") + set.name + " objects") ||
                             selected(std::string("object size of ") + set.name + " objects") ||
                             selected(std::string("peak_list_") + set.name) ||
                             selected(std::string("peak_object_size_") + set.name)));
    if (!wanted) return;
    double t = wallSeconds();
    populate("p/", population);
    std::printf("  (stored %d empty objects in %.1f s)\n", population, wallSeconds() - t);
    for (const ListSet &set : kLists) {
        if (set.count > population) continue;
        const int n = set.count <= 10000 ? reps(21) : set.count <= 100000 ? reps(15) : reps(11);
        const Result *r = interleave(
            std::string("list ") + set.name + " objects", n, 1,
            [&] {
                int32_t count = 0;
                VrelFileInfo *info = vrelListDirectory(fs, set.prefix, &count);
                require(info != nullptr && count == set.count, "libvrel list");
                vrelFreeFileInfo(info, count);
            },
            [&] {
                std::vector<Record> records;
                require(c.list(set.prefix, records) && static_cast<int>(records.size()) == set.count, "careful list");
                freeRecords(records);
            });
        if (set.count >= 100000) target(std::string("list_") + set.name, r, 1.10);
        if (set.count >= 100000) {
            r = interleave(
                std::string("object size of ") + set.name + " objects", n, 1,
                [&] {
                    int32_t count = 0;
                    require(vrelObjectSize(fs, set.prefix, &count) == 0 && count == set.count, "libvrel size");
                },
                [&] {
                    int64_t total = 0;
                    int32_t count = 0;
                    require(c.objectSize(set.prefix, total, count) && count == set.count, "careful size");
                });
            target(std::string("object_size_") + set.name, r, 1.10);
        }
    }
}

void memoryRows() {
    std::printf("\nMemory, each measured in a fresh process\n");
    std::vector<size_t> sizes = {64};
    if (!g_config.quick) sizes.push_back(256);
    for (size_t m : sizes) {
        const std::string label = "peak_flush_stored_" + std::to_string(m) + "M";
        if (!selected(label)) continue;
        auto [vb, cb] = childMedians("peak-flush-vrel " + std::to_string(m), "peak-flush-careful " + std::to_string(m));
        double v = vb / static_cast<double>(m * kMiB), cc = cb / static_cast<double>(m * kMiB);
        std::printf("  peak of a %zu MiB stored flush: libvrel %.3fx the file, careful client %.3fx\n", m, v, cc);
        g_targets.push_back({label, v, 1.05, "peak memory / file size"});
    }
    struct Peak {
        const char *kind;
        const char *prefix;
        const char *name;
        bool quick;
    } peaks[] = {{"list", "p/0", "peak_list_100k", true}, {"list", "p/", "peak_list_300k", false},
                 {"size", "p/0", "peak_object_size_100k", true}};
    for (const Peak &p : peaks) {
        if ((g_config.quick && !p.quick) || !selected(p.name)) continue;
        auto [v, cc] = childMedians(std::string("peak-") + p.kind + "-vrel " + p.prefix,
                                    std::string("peak-") + p.kind + "-careful " + p.prefix);
        std::printf("  peak of %-24s libvrel %8.1f MB, careful client %8.1f MB\n", p.name, v / 1e6, cc / 1e6);
        g_targets.push_back({p.name, v / cc, 1.5, "peak memory / careful client's"});
    }
    struct Kept {
        const char *what;
        const char *arg;
        const char *name;
    } kept[] = {{"kept-read", "0:64:stored/64M", "kept_mib_read_stored_64M"},
                {"kept-read", "2:64:packed/zstd1_text_64M", "kept_mib_read_zstd1_64M"},
                {"kept-flush", "0:64:kept/stored", "kept_mib_flush_stored_64M"},
                {"kept-flush", "2:64:kept/zstd", "kept_mib_flush_zstd1_64M"}};
    for (const Kept &k : kept) {
        if (!selected(k.name)) continue;
        double v = childMedians(std::string(k.what) + " " + k.arg, "").first / static_cast<double>(kMiB);
        std::printf("  memory kept after %-28s %8.2f MiB beyond the caller's, file system closed\n", k.name + 9, v);
        g_targets.push_back({k.name, v, 1.0, "MiB kept after the call"});
    }
}

}  // namespace

int main(int argc, char **argv) {
    if (argc == 5 && std::string_view(argv[1]) == "--child") {
        try {
            return childMain(argv[2], argv[3], argv[4]);
        } catch (const std::exception &e) {
            std::fprintf(stderr, "child: %s\n", e.what());
            return 1;
        }
    }
    for (int i = 1; i < argc; ++i) {
        std::string_view a = argv[i];
        if (a == "--quick") {
            g_config.quick = true;
        } else if (a == "--only" && i + 1 < argc) {
            g_config.only = argv[++i];
        } else {
            std::fprintf(stderr, "usage: %s [--quick] [--only SUBSTRING]\n", argv[0]);
            return 2;
        }
    }
    char self[4096];
    ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0) return 1;
    self[n] = '\0';
    g_self = self;
    try {
        vrel::testing::ServerOptions options;
        options.buckets = {kBucket};
        options.keys = {kKey};
        options.extraArgs = {"--journal-limit", "16"};
        vrel::testing::TestServer server(options);
        g_config.endpoint = server.endpoint();
        curl_global_init(CURL_GLOBAL_DEFAULT);

        const size_t largest = (g_config.quick ? 64 : 256) * kMiB;
        std::vector<uint8_t> text = textLikeData(largest);
        std::vector<uint8_t> random = randomData(64 * kMiB);
        {
            std::vector<uint8_t> packed(ZSTD_compressBound(64 * kMiB));
            size_t z = ZSTD_compress(packed.data(), packed.size(), text.data(), 64 * kMiB, 1);
            std::printf("Data: text-like (zstd-1 ratio %.2f:1) and random bytes; %s mode; %u cores, shared\n",
                        64.0 * kMiB / static_cast<double>(z), g_config.quick ? "quick" : "full",
                        std::thread::hardware_concurrency());
        }
        std::printf("Columns: libvrel and careful client (median per operation), median of pairwise ratios\n"
                    "± half the width of its 95%% interval, [lowest .. highest ratio], median ratio of client\n"
                    "CPU time, pairs run (more where they spread more).\n");

        OssFileSystem *fs = openFs(g_config.endpoint, 0, 0);
        std::unique_ptr<CarefulClient> careful(newClient(g_config.endpoint));
        storedCases(fs, *careful, text);
        compressedCases(*careful, text, random, mixedData(text, random, 64 * kMiB));
        smallCases(fs, *careful, server.pid());
        httpsSmallCases(options);
        threadCases();
        listCases(fs, *careful);
        vrelCloseFS(fs);
        careful.reset();
        memoryRows();

        std::printf("\nThe machine is shared with other work: figures are noisy, the spread shows how much.\n");
        int missed = 0;
        for (const Target &t : g_targets) {
            bool ok = t.value <= t.target;
            missed += !ok;
            std::printf("ratio %s %.3f %.2f%s\n", t.name.c_str(), t.value, t.target, ok ? "" : "  MISSED");
        }
        std::printf("targets: %zu, missed: %d\n", g_targets.size(), missed);
        curl_global_cleanup();
    } catch (const std::exception &e) {
        std::fprintf(stderr, "bench_http: %s\n", e.what());
        return 1;
    }
    return 0;
}
