// libvrel over HTTP against plain libcurl, both talking to the local object server on
// loopback: 64 MiB flushes and whole reads, single small requests, and a listing of
// 100,000 objects. The plain client signs and sends exactly the requests the library
// sends, over one kept-alive handle, and does nothing else with the answers than a
// careful client must (keep the body, find the next marker). A table of the ratios, and
// the peak memory of a stored flush measured in a child process, close the run.
#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "support/server/server_harness.h"
#include "vrel.h"
#include "wire/signature.h"
#include "wire/text.h"

namespace {

constexpr size_t kBigFile = 64u << 20;
constexpr int kSmallRequests = 10000;
constexpr int kListObjects = 100000;
const vrel::testing::Credential kKey{"bench-key", "bench-secret/+=0123456789", ""};

vrel::testing::TestServer *g_server = nullptr;

// One kept-alive libcurl handle, signing requests as the library does.
class PlainClient {
public:
    PlainClient() : h_(curl_easy_init()) {}
    ~PlainClient() { curl_easy_cleanup(h_); }

    struct Upload {
        const char *data;
        size_t size;
        size_t at;
    };

    // Sends one request; the body lands in out (which keeps its storage between calls).
    long send(const char *method, const std::string &bucket, const std::string &key, const std::string &query,
              const vrel::wire::HeaderList &subs, vrel::wire::HeaderList headers, const char *body, size_t size,
              std::string *out) {
        headers.emplace_back("Date", vrel::wire::httpDate(std::time(nullptr)));
        std::string toSign = vrel::wire::stringToSign(method, headers, vrel::wire::canonicalResource(bucket, key, subs));
        headers.emplace_back("Authorization", vrel::wire::authorization(kKey.id, kKey.secret, toSign));
        curl_slist *list = nullptr;
        for (auto &[n, v] : headers) list = curl_slist_append(list, (n + ": " + v).c_str());
        list = curl_slist_append(list, "Expect:");
        std::string url = g_server->endpoint() + "/" + bucket + "/" + vrel::wire::percentEncode(key, true);
        if (!query.empty()) url += "?" + query;
        curl_easy_reset(h_);
        curl_easy_setopt(h_, CURLOPT_URL, url.c_str());
        curl_easy_setopt(h_, CURLOPT_HTTPHEADER, list);
        curl_easy_setopt(h_, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(h_, CURLOPT_WRITEFUNCTION, onBody);
        curl_easy_setopt(h_, CURLOPT_WRITEDATA, out);
        Upload up{body, size, 0};
        std::string_view m = method;
        if (m == "PUT") {
            curl_easy_setopt(h_, CURLOPT_UPLOAD, 1L);
            curl_easy_setopt(h_, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(size));
            curl_easy_setopt(h_, CURLOPT_READFUNCTION, onUpload);
            curl_easy_setopt(h_, CURLOPT_READDATA, &up);
        } else if (m != "GET") {
            curl_easy_setopt(h_, CURLOPT_CUSTOMREQUEST, method);
        }
        if (out) out->clear();
        long status = 0;
        if (curl_easy_perform(h_) == CURLE_OK) curl_easy_getinfo(h_, CURLINFO_RESPONSE_CODE, &status);
        curl_slist_free_all(list);
        return status;
    }

private:
    static size_t onBody(char *d, size_t s, size_t n, void *u) {
        if (u) static_cast<std::string *>(u)->append(d, s * n);
        return s * n;
    }
    static size_t onUpload(char *d, size_t s, size_t n, void *u) {
        auto *up = static_cast<Upload *>(u);
        size_t take = std::min(s * n, up->size - up->at);
        std::memcpy(d, up->data + up->at, take);
        up->at += take;
        return take;
    }
    CURL *h_;
};

OssFileSystem *openFs(int type) {
    OssFileSystem *fs = vrelCreateTokenOSSFS(g_server->endpoint().c_str(), kKey.id.c_str(), kKey.secret.c_str(),
                                             nullptr, "bench");
    vrelSetCompressType(fs, type, 1);
    return fs;
}

const std::string &bigData() {
    static const std::string data = [] {
        std::string d(kBigFile, '\0');
        uint32_t x = 12345;
        for (size_t i = 0; i < d.size(); ++i) {
            if (i % 64 == 0) {
                x ^= x << 13;
                x ^= x >> 17;
                x ^= x << 5;
            }
            // Half random, half runs: compressible, but not trivially.
            d[i] = (i / 4096) % 2 ? static_cast<char>(x >> (i % 4 * 8)) : static_cast<char>('a' + (i / 64) % 26);
        }
        return d;
    }();
    return data;
}

// The container a flush of bigData() with this method stores, as the server holds it.
std::string storedContainer(int type) {
    OssFileSystem *fs = openFs(type);
    std::string key = "big/" + std::to_string(type);
    OssFile *f = vrelOpenFileEx(fs, key.c_str(), O_WRONLY | O_TRUNC, 0);
    vrelWrite(f, bigData().data(), static_cast<uint32_t>(kBigFile));
    vrelCloseFile(f);
    vrelCloseFS(fs);
    PlainClient c;
    std::string out;
    c.send("GET", "bench", key, "", {}, {}, nullptr, 0, &out);
    return out;
}

void VrelFlush(benchmark::State &state) {
    int type = static_cast<int>(state.range(0));
    OssFileSystem *fs = openFs(type);
    std::string key = "flush/" + std::to_string(type);
    for (auto _ : state) {
        OssFile *f = vrelOpenFileEx(fs, key.c_str(), O_WRONLY | O_TRUNC, 0);
        vrelWrite(f, bigData().data(), static_cast<uint32_t>(kBigFile));
        if (vrelCloseFile(f) != 0) state.SkipWithError(vrelGetLastError());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBigFile));
    vrelCloseFS(fs);
}

void CurlPut(benchmark::State &state) {
    std::string container = storedContainer(static_cast<int>(state.range(0)));
    PlainClient c;
    std::string out;
    for (auto _ : state) {
        long s = c.send("PUT", "bench", "curl/put", "", {},
                        {{"Content-Type", "application/octet-stream"}, {"x-oss-meta-author", "oss"}},
                        container.data(), container.size(), &out);
        if (s != 200) state.SkipWithError("PUT failed");
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBigFile));
}

void VrelRead(benchmark::State &state) {
    int type = static_cast<int>(state.range(0));
    storedContainer(type);
    OssFileSystem *fs = openFs(type);
    std::string key = "big/" + std::to_string(type);
    std::vector<char> dest(kBigFile);
    for (auto _ : state) {
        OssFile *f = vrelOpenFileEx(fs, key.c_str(), 0, 0);
        if (vrelRead(f, dest.data(), static_cast<uint32_t>(kBigFile)) != static_cast<int32_t>(kBigFile))
            state.SkipWithError(vrelGetLastError());
        vrelCloseFile(f);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBigFile));
    vrelCloseFS(fs);
}

void CurlGet(benchmark::State &state) {
    int type = static_cast<int>(state.range(0));
    storedContainer(type);
    PlainClient c;
    std::string out;
    out.reserve(kBigFile + 8);
    std::string range = "bytes=0-" + std::to_string(kBigFile + 7);
    for (auto _ : state) {
        long s = c.send("GET", "bench", "big/" + std::to_string(type), "", {},
                        {{"Range", range}, {"x-oss-range-behavior", "standard"}}, nullptr, 0, &out);
        if (s != 206 && s != 200) state.SkipWithError("GET failed");
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBigFile));
}

// Small requests: 0 exists, 1 create directory, 2 delete.
void VrelSmall(benchmark::State &state) {
    OssFileSystem *fs = openFs(0);
    vrelCreateDirectory(fs, "small/exists");
    int op = static_cast<int>(state.range(0));
    for (auto _ : state) {
        int32_t r = op == 0 ? vrelExists(fs, "small/exists/") : op == 1 ? vrelCreateDirectory(fs, "small/dir")
                                                                         : vrelDelete(fs, "small/gone", 0);
        if (r != (op == 0 ? 1 : 0)) state.SkipWithError(vrelGetLastError());
    }
    vrelCloseFS(fs);
}

void CurlSmall(benchmark::State &state) {
    PlainClient c;
    std::string out;
    c.send("PUT", "bench", "small/exists/", "", {}, {{"Content-Type", "application/octet-stream"}}, "", 0, &out);
    int op = static_cast<int>(state.range(0));
    for (auto _ : state) {
        long s = op == 0   ? c.send("GET", "bench", "small/exists/", "acl", {{"acl", ""}}, {}, nullptr, 0, &out)
                 : op == 1 ? c.send("PUT", "bench", "small/dir/", "", {}, {{"Content-Type", "application/octet-stream"}},
                                    "", 0, &out)
                           : c.send("DELETE", "bench", "small/gone", "", {}, {}, nullptr, 0, &out);
        if (s / 100 != 2) state.SkipWithError("request failed");
    }
}

void populateListing() {
    static bool done = false;
    if (done) return;
    done = true;
    PlainClient c;
    std::string out;
    char key[32];
    for (int i = 0; i < kListObjects; ++i) {
        std::snprintf(key, sizeof key, "list/%06d", i);
        c.send("PUT", "bench", key, "", {}, {{"Content-Type", "application/octet-stream"}}, "", 0, &out);
    }
}

void VrelList(benchmark::State &state) {
    populateListing();
    OssFileSystem *fs = openFs(0);
    for (auto _ : state) {
        int32_t count = 0;
        VrelFileInfo *info = vrelListDirectory(fs, "list/", &count);
        if (count != kListObjects) state.SkipWithError(vrelGetLastError());
        vrelFreeFileInfo(info, count);
    }
    vrelCloseFS(fs);
}

void CurlList(benchmark::State &state) {
    populateListing();
    PlainClient c;
    std::string out;
    for (auto _ : state) {
        std::string marker;
        int pages = 0;
        for (;;) {
            std::string q = "prefix=list%2F&marker=" + vrel::wire::percentEncode(marker, false) +
                            "&max-keys=999&encoding-type=url";
            if (c.send("GET", "bench", "", q, {}, {}, nullptr, 0, &out) != 200) {
                state.SkipWithError("list failed");
                break;
            }
            ++pages;
            if (out.find("<IsTruncated>true</IsTruncated>") == std::string::npos) break;
            size_t a = out.find("<NextMarker>") + 12;
            marker = *vrel::wire::percentDecode(out.substr(a, out.find("</NextMarker>") - a));
        }
        benchmark::DoNotOptimize(pages);
    }
}

BENCHMARK(VrelFlush)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();
BENCHMARK(CurlPut)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();
BENCHMARK(VrelRead)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();
BENCHMARK(CurlGet)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();
BENCHMARK(VrelSmall)->Arg(0)->Arg(1)->Arg(2)->Iterations(kSmallRequests)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(CurlSmall)->Arg(0)->Arg(1)->Arg(2)->Iterations(kSmallRequests)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(VrelList)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();
BENCHMARK(CurlList)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();

// Keeps each run's real time per iteration for the comparison table.
class Collector : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run> &runs) override {
        for (const Run &r : runs)
            if (!r.error_occurred && r.run_type == Run::RT_Iteration)
                times[r.benchmark_name()] = r.GetAdjustedRealTime();
        ConsoleReporter::ReportRuns(runs);
    }
    std::map<std::string, double> times;
};

long kib(const char *field) {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind(field, 0) == 0) return std::atol(line.c_str() + std::strlen(field));
    return 0;
}

// Peak memory of one 64 MiB stored flush, measured in a freshly started copy of this
// program (the allocator of a process that has already moved large buffers behaves
// differently): the file is written from one 1 MiB piece, so the caller's memory stays
// small, and one request goes first so the transport's one-time set-up is not counted.
int peakFlushChild(const std::string &endpoint) {
    std::string piece(1 << 20, 'p');
    OssFileSystem *fs = vrelCreateTokenOSSFS(endpoint.c_str(), kKey.id.c_str(), kKey.secret.c_str(), nullptr, "bench");
    vrelExists(fs, "peak/none");
    long before = kib("VmRSS:");
    OssFile *f = vrelOpenFileEx(fs, "peak/flush", O_WRONLY | O_TRUNC, 0);
    for (size_t at = 0; at < kBigFile; at += piece.size())
        vrelWrite(f, piece.data(), static_cast<uint32_t>(piece.size()));
    int32_t r = vrelCloseFile(f);
    long peak = kib("VmHWM:");
    vrelCloseFS(fs);
    std::printf("%.4f\n", r == 0 ? static_cast<double>(peak - before) * 1024.0 / kBigFile : -1.0);
    return 0;
}

double flushPeakRatio() {
    char self[4096];
    ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0) return -1;
    self[n] = '\0';
    std::string command = "'";
    command += self;
    command += "' --peak-flush ";
    command += g_server->endpoint();
    FILE *child = popen(command.c_str(), "r");
    if (!child) return -1;
    double ratio = -1;
    if (std::fscanf(child, "%lf", &ratio) != 1) ratio = -1;
    pclose(child);
    return ratio;
}

void row(const Collector &c, const char *what, const std::string &vrel, const std::string &curl, double target,
         const char *unit, double scale) {
    auto v = c.times.find(vrel), p = c.times.find(curl);
    if (v == c.times.end() || p == c.times.end()) {
        std::printf("%-34s %14s %14s %8s %8s\n", what, "-", "-", "-", "-");
        return;
    }
    double ratio = v->second / p->second;
    if (target <= 0) {
        std::printf("%-34s %11.2f %-2s %11.2f %-2s %8.2f %8s\n", what, v->second * scale, unit, p->second * scale,
                    unit, ratio, "-");
        return;
    }
    std::printf("%-34s %11.2f %-2s %11.2f %-2s %8.2f %7.1fx%s\n", what, v->second * scale, unit, p->second * scale,
                unit, ratio, target, ratio <= target ? "" : "  MISSED");
}

}  // namespace

int main(int argc, char **argv) {
    if (argc == 3 && std::string_view(argv[1]) == "--peak-flush") return peakFlushChild(argv[2]);
    vrel::testing::ServerOptions options;
    options.buckets = {"bench"};
    options.keys = {kKey};
    options.extraArgs = {"--journal-limit", "16"};
    vrel::testing::TestServer server(options);
    g_server = &server;
    curl_global_init(CURL_GLOBAL_DEFAULT);

    benchmark::Initialize(&argc, argv);
    Collector collector;
    benchmark::RunSpecifiedBenchmarks(&collector);

    // Real time per iteration, in the unit of each benchmark; scaled to what the row
    // shows (ms for big transfers, us per request).
    std::printf("\n%-34s %14s %14s %8s %8s\n", "libvrel vs plain libcurl", "libvrel", "libcurl", "ratio", "target");
    const char *methods[] = {"stored", "LZ4", "Zstandard"};
    for (int t = 0; t < 3; ++t) {
        std::string a = std::to_string(t);
        row(collector, (std::string("(a) flush 64 MiB, ") + methods[t]).c_str(), "VrelFlush/" + a + "/min_time:2.000/real_time",
            "CurlPut/" + a + "/min_time:2.000/real_time", t == 0 ? 1.5 : 0, "ms", 1);
    }
    for (int t = 0; t < 3; ++t) {
        std::string a = std::to_string(t);
        row(collector, (std::string("(b) read 64 MiB, ") + methods[t]).c_str(), "VrelRead/" + a + "/min_time:2.000/real_time",
            "CurlGet/" + a + "/min_time:2.000/real_time", t == 0 ? 1.5 : 0, "ms", 1);
    }
    const char *small[] = {"vrelExists", "vrelCreateDirectory", "vrelDelete"};
    for (int op = 0; op < 3; ++op) {
        std::string a = std::to_string(op);
        row(collector, (std::string("(c) ") + small[op] + ", per request").c_str(),
            "VrelSmall/" + a + "/iterations:10000/real_time", "CurlSmall/" + a + "/iterations:10000/real_time", 1.2,
            "us", 1);
    }
    row(collector, "(d) list 100,000 objects", "VrelList/min_time:2.000/real_time", "CurlList/min_time:2.000/real_time",
        1.5, "ms", 1);
    double peak = flushPeakRatio();
    std::printf("%-34s %11.2fx of the file size (target 2.2x)%s\n", "peak memory, 64 MiB stored flush", peak,
                peak >= 0 && peak <= 2.2 ? "" : "  MISSED");
    std::printf("Compressed methods have no target: they are shown against moving their (smaller) container.\n");
    g_server = nullptr;
    curl_global_cleanup();
    benchmark::Shutdown();
    return 0;
}
