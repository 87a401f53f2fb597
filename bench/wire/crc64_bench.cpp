// CRC-64 and MD5 throughput: the fast path against the tables, over body-sized buffers.
#include <benchmark/benchmark.h>

#include <vector>

#include "wire/crc64.h"
#include "wire/digest.h"

namespace {

std::vector<unsigned char> body(size_t n) {
    std::vector<unsigned char> v(n);
    // A fixed pattern of the index, so each run and each benchmark of one size hashes identical
    // bytes. Index 1 gives 2654435761 >> 13 = 324027, whose low byte is 187.
    for (size_t i = 0; i < n; ++i) v[i] = static_cast<unsigned char>(i * 2654435761u >> 13);
    return v;
}

void BM_Crc64(benchmark::State &state) {
    auto buf = body(static_cast<size_t>(state.range(0)));
    // Names the path in use, since the figures depend on it.
    state.SetLabel(vrel::wire::crc64Accelerated() ? "carry-less multiply" : "tables");
    // The buffer is filled before timing starts, and DoNotOptimize keeps the otherwise unused
    // result from being discarded along with its computation.
    for (auto _ : state) benchmark::DoNotOptimize(vrel::wire::crc64(0, buf.data(), buf.size()));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_Crc64)->Arg(64)->Arg(1 << 10)->Arg(64 << 10)->Arg(1 << 20)->Arg(16 << 20);

// Calls the table version directly, so it is measured even where crc64() is accelerated. Its sizes
// all occur in BM_Crc64 too, for direct comparison.
void BM_Crc64Tables(benchmark::State &state) {
    auto buf = body(static_cast<size_t>(state.range(0)));
    for (auto _ : state) benchmark::DoNotOptimize(vrel::wire::crc64Portable(0, buf.data(), buf.size()));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_Crc64Tables)->Arg(64)->Arg(1 << 10)->Arg(1 << 20);

void BM_Md5(benchmark::State &state) {
    auto buf = body(static_cast<size_t>(state.range(0)));
    std::string_view view(reinterpret_cast<const char *>(buf.data()), buf.size());
    for (auto _ : state) benchmark::DoNotOptimize(vrel::wire::md5(view));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_Md5)->Arg(1 << 20);

}  // namespace
