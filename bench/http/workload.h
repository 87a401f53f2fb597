// What the HTTP benchmark moves and how it measures: realistic file contents, wall and
// CPU clocks, and the resident memory of this process.
#ifndef VREL_BENCH_HTTP_WORKLOAD_H
#define VREL_BENCH_HTTP_WORKLOAD_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace vrel::bench {

// Text-like bytes: words drawn from a generated vocabulary with a Zipf-like frequency,
// spaces, punctuation, numbers and line breaks. Compresses about 3:1 with Zstandard at
// level 1, like logs or prose, and deterministic for a given size.
std::vector<uint8_t> textLikeData(size_t size);

// Bytes from the kernel's random source: no codec shrinks them.
std::vector<uint8_t> randomData(size_t size);

// Half text, half random: size bytes taken in turn, 64 KiB at a time, from the same
// offsets of text and random (each at least size bytes long), as a file that holds both
// prose and already-packed parts is. A compressor spends its time on the text and then
// copies the rest, so copying costs show beside compressing ones.
std::vector<uint8_t> mixedData(const std::vector<uint8_t> &text, const std::vector<uint8_t> &random, size_t size);

// Monotonic wall time, this thread's CPU time and the whole process's (user + system),
// in seconds.
double wallSeconds();
double cpuSeconds();
double processCpuSeconds();

// Resident set size now, and the peak since the last resetPeak(), in bytes (from
// /proc/self/status). resetPeak() makes the kernel start the peak afresh.
int64_t residentBytes();
int64_t peakResidentBytes();
void resetPeak();

}  // namespace vrel::bench

#endif
