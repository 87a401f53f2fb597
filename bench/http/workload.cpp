// File contents and clocks for the HTTP benchmark.
#include "workload.h"

#include <sys/random.h>
#include <sys/resource.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <stdexcept>

namespace vrel::bench {
namespace {

// The sequence depends on the seed alone, so a fixed seed repeats the same draws on every run.
struct Rng {
    uint64_t state;
    uint64_t next() {
        // splitmix64: fast, and good enough to pick words.
        uint64_t z = (state += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }
    // Scales the upper 32 bits of a draw to 0..n-1 with a multiply and a shift instead of a
    // division; with n = 6, an upper half of 0x80000000 gives 3. The product of two 32-bit values
    // fits in 64 bits, and n = 0 yields 0.
    uint32_t below(uint32_t n) { return static_cast<uint32_t>((next() >> 32) * n >> 32); }
};

// Finds the line that starts with field, colon included, and converts its kB figure to bytes:
// "VmRSS: 2048 kB" gives 2097152. Returns -1 if the file cannot be read or has no such line.
int64_t statusField(const char *field) {
    std::ifstream in("/proc/self/status");
    std::string line;
    const size_t n = std::strlen(field);
    while (std::getline(in, line))
        if (line.compare(0, n, field) == 0) return std::atoll(line.c_str() + n) * 1024;
    return -1;
}

// User and system time of the thread or the process, in seconds.
double usageSeconds(int who) {
    rusage u{};
    getrusage(who, &u);
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) * 1e-6;
}

}  // namespace

std::vector<uint8_t> textLikeData(size_t size) {
    Rng rng{20261223};
    // Letters roughly by their frequency in English text.
    static const char letters[] = "eeeeeeeeeeeettttttttaaaaaaaooooooiiiiiinnnnnnssssssrrrrrhhhhhlllldddcccuuummmwwfffggyyppbbvkjxqz";
    // Leaves out the terminating NUL, which would otherwise be drawn as a letter.
    const uint32_t nLetters = sizeof letters - 1;
    constexpr uint32_t kWords = 4096;
    std::vector<std::string> vocabulary(kWords);
    for (auto &w : vocabulary) {
        uint32_t len = 1 + rng.below(4) + rng.below(6);
        for (uint32_t i = 0; i < len; ++i) w += letters[rng.below(nLetters)];
    }
    // Words come in phrases, as in text: a phrase is one to four words, the k-th
    // phrase used in proportion to 1 / (k + 1).
    constexpr uint32_t kPhrases = 1 << 16;
    std::vector<std::string> phrases(kPhrases);
    // Two draws favour low indices: k is uniform, then the word is uniform in 0..k. Index 0 is
    // reachable from every k, index 4095 only from k = 4095.
    auto zipfWord = [&rng, &vocabulary] {
        uint32_t k = rng.below(kWords);
        return &vocabulary[rng.below(k + 1)];
    };
    for (auto &p : phrases) {
        uint32_t words = 1 + rng.below(4);
        for (uint32_t i = 0; i < words; ++i) {
            if (i) p += ' ';
            p += *zipfWord();
        }
    }
    std::vector<double> cumulative(kPhrases);
    double sum = 0;
    // Running sums, not normalised: 1, 1.5, 1.833 and so on. The last one equals sum, which scales
    // the draws below.
    for (uint32_t k = 0; k < kPhrases; ++k) cumulative[k] = sum += 1.0 / (k + 1);
    static const char *const punctuation[] = {", ", ". ", "; ", ": ", " - ", "? "};

    std::vector<uint8_t> out;
    // The last round may run past size. A phrase is at most 39 bytes (four words of 9 and three
    // spaces), a number adds up to 6 and punctuation 2, so the spare 128 avoids a reallocation.
    out.reserve(size + 128);
    size_t lineStart = 0;
    while (out.size() < size) {
        // The top 53 bits become a fraction below 1, scaled to the total weight. The first running
        // sum not below pick names the phrase: 1.2 lands on 1.5, index 1.
        const double pick = static_cast<double>(rng.next() >> 11) * 0x1.0p-53 * sum;
        const size_t k = static_cast<size_t>(std::lower_bound(cumulative.begin(), cumulative.end(), pick) -
                                             cumulative.begin());
        const std::string &phrase = phrases[std::min<size_t>(k, kPhrases - 1)];
        out.insert(out.end(), phrase.begin(), phrase.end());
        // One draw settles both choices: 0 to 2 adds a number, 85 to 99 adds punctuation, so the
        // two never meet in one round. Punctuation also skips the line-length test, so a line can
        // grow well past 72 bytes.
        const uint32_t r = rng.below(100);
        if (r < 3) {
            char number[24];
            int n = std::snprintf(number, sizeof number, " %u", static_cast<unsigned>(rng.below(100000)));
            out.insert(out.end(), number, number + n);
        }
        if (r >= 85) {
            const char *p = punctuation[rng.below(6)];
            out.insert(out.end(), p, p + std::strlen(p));
        } else if (out.size() - lineStart > 72) {
            out.push_back('\n');
            lineStart = out.size();
        } else {
            out.push_back(' ');
        }
    }
    // Cuts the overshoot, possibly in mid-word, so the result has exactly size bytes.
    out.resize(size);
    return out;
}

std::vector<uint8_t> randomData(size_t size) {
    std::vector<uint8_t> out(size);
    size_t at = 0;
    while (at < size) {
        // A call may deliver fewer bytes than asked for, so the loop goes on from what has
        // arrived.
        ssize_t got = getrandom(out.data() + at, std::min<size_t>(size - at, 32u << 20), 0);
        if (got <= 0) throw std::runtime_error("getrandom failed");
        at += static_cast<size_t>(got);
    }
    return out;
}

std::vector<uint8_t> mixedData(const std::vector<uint8_t> &text, const std::vector<uint8_t> &random, size_t size) {
    // Checked first because the copies below read both sources at offsets up to size.
    if (text.size() < size || random.size() < size) throw std::runtime_error("mixed data needs longer sources");
    constexpr size_t kStretch = size_t{64} << 10;
    std::vector<uint8_t> out(size);
    for (size_t at = 0; at < size; at += kStretch) {
        // Even stretches come from text, odd ones from random: 150 KiB is 64 of text, 64 of
        // random, then 22 of text.
        const std::vector<uint8_t> &from = (at / kStretch) % 2 == 0 ? text : random;
        std::memcpy(out.data() + at, from.data() + at, std::min(kStretch, size - at));
    }
    return out;
}

double wallSeconds() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// Counts the calling thread only; work done on other threads shows in processCpuSeconds() instead.
double cpuSeconds() { return usageSeconds(RUSAGE_THREAD); }
double processCpuSeconds() { return usageSeconds(RUSAGE_SELF); }


int64_t residentBytes() { return statusField("VmRSS:"); }
int64_t peakResidentBytes() { return statusField("VmHWM:"); }

// Writing 5 lowers the kernel's peak mark to the current resident size, not to zero, so a later
// peak still includes what is already resident.
void resetPeak() {
    std::FILE *f = std::fopen("/proc/self/clear_refs", "w");
    if (!f) throw std::runtime_error("cannot reset the peak resident size");
    std::fputs("5", f);
    std::fclose(f);
}

}  // namespace vrel::bench
