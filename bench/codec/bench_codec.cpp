// The container functions against the same work done by calling LZ4 and Zstandard
// directly, on the same bytes, each side allocating its output per call as a caller
// would. Names: op/method/data/size/side, the method as --compress spells it, side being
// "container" or "raw"; the methods are the rows of the tools' table.
#include <benchmark/benchmark.h>
#include <lz4.h>
#include <zstd.h>

#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "compression.h"
#include "vrel.h"

namespace {

// Both sides use this one level for Zstandard, so a gap between their rates is not down to
// different compression effort.
constexpr int kZstdLevel = 3;

// The fixed seed gives the same bytes on every run, which keeps results comparable. The loop stops
// at or past the wanted size and the resize trims the excess. The last pass starts at most one
// byte short and adds at most 11 bytes of word and one digit, so the 16 spare bytes reserved rule
// out a reallocation.
std::vector<uint8_t> textLike(size_t size) {
    static const char *words[] = {"object ", "bucket ", "prefix/", "listing ", "copy ", "read\n",
                                  "write, ", "2026-12-22 ", "size=4096 ", "owner ", "key "};
    std::mt19937 rng(7);
    std::vector<uint8_t> out;
    out.reserve(size + 16);
    while (out.size() < size) {
        // The 11 is the length of the word list and has to change with it.
        const char *word = words[rng() % 11];
        out.insert(out.end(), word, word + std::strlen(word));
        if (rng() % 5 == 0) out.push_back(static_cast<uint8_t>('0' + rng() % 10));
    }
    out.resize(size);
    return out;
}

// Pseudo-random bytes give the compressors next to nothing to shorten, the opposite case to the
// text.
std::vector<uint8_t> randomBytes(size_t size) {
    std::mt19937_64 rng(11);
    std::vector<uint8_t> out(size);
    for (size_t i = 0; i < size; i += 8) {
        uint64_t word = rng();
        // The minimum keeps the last copy inside the vector when the size is not a multiple of 8:
        // for 20 bytes, the step at 16 copies only 4.
        std::memcpy(out.data() + i, &word, std::min<size_t>(8, size - i));
    }
    return out;
}

// Borrows the vector's memory without copying it, so the vector must outlive the result and not be
// resized meanwhile, and the result must not be given to vrelBufferFree. The sizes are cast to 32
// bits, which the 64 MiB input fits easily.
VrelBuffer view(std::vector<uint8_t> &bytes) {
    return VrelBuffer{static_cast<uint32_t>(bytes.size()), static_cast<uint32_t>(bytes.size()), bytes.data()};
}

// --- container side ---------------------------------------------------------------

void containerEncode(benchmark::State &state, std::vector<uint8_t> *input, int32_t type) {
    VrelBuffer source = view(*input);
    for (auto _ : state) {
        VrelBuffer *out = vrelBufferCompress(&source, type, kZstdLevel);
        if (out == nullptr) state.SkipWithError("encode failed");
        benchmark::DoNotOptimize(out);
        // Freeing inside the loop counts the release in the time, as the raw side does with its
        // own output.
        vrelBufferFree(out);
    }
    // The rate counts uncompressed bytes, here and in the decoders, so methods with different
    // compression ratios can be compared directly.
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(input->size()));
}

void containerDecode(benchmark::State &state, std::vector<uint8_t> *input, int32_t type) {
    VrelBuffer source = view(*input);
    // Packed once before the loop, so only decoding is timed.
    VrelBuffer *container = vrelBufferCompress(&source, type, kZstdLevel);
    for (auto _ : state) {
        VrelBuffer *out = vrelBufferDecompress(container, nullptr);
        if (out == nullptr) state.SkipWithError("decode failed");
        benchmark::DoNotOptimize(out);
        vrelBufferFree(out);
    }
    vrelBufferFree(container);
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(input->size()));
}

// --- raw side ---------------------------------------------------------------------

void rawEncode(benchmark::State &state, std::vector<uint8_t> *input, int32_t type) {
    const char *src = reinterpret_cast<const char *>(input->data());
    const size_t len = input->size();
    for (auto _ : state) {
        void *out = nullptr;
        if (type == VREL_COMPRESS_LZ4) {
            // The bound is the worst-case output size, so even random data, which may grow
            // slightly, has room.
            const int bound = LZ4_compressBound(static_cast<int>(len));
            out = std::malloc(bound);
            benchmark::DoNotOptimize(LZ4_compress_default(src, static_cast<char *>(out), static_cast<int>(len), bound));
        } else if (type == VREL_COMPRESS_ZSTD) {
            const size_t bound = ZSTD_compressBound(len);
            out = std::malloc(bound);
            benchmark::DoNotOptimize(ZSTD_compress(out, bound, src, len, kZstdLevel));
        } else {
            // Any method other than LZ4 and Zstandard is measured as a plain copy. A new
            // compressing method needs its own branch here and in both places in rawDecode.
            out = std::malloc(len);
            std::memcpy(out, src, len);
        }
        benchmark::DoNotOptimize(out);
        // Together with the escaped pointer above, this makes the compiler treat the written bytes
        // as read, so it cannot drop the copy.
        benchmark::ClobberMemory();
        std::free(out);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(len));
}

void rawDecode(benchmark::State &state, std::vector<uint8_t> *input, int32_t type) {
    const size_t len = input->size();
    std::vector<char> packed;
    if (type == VREL_COMPRESS_LZ4) {
        packed.resize(LZ4_compressBound(static_cast<int>(len)));
        // The capacity argument is read before the outer resize takes effect, so it is still the
        // bound; the vector then shrinks to the bytes produced, the exact length the decoder
        // needs.
        packed.resize(LZ4_compress_default(reinterpret_cast<const char *>(input->data()), packed.data(),
                                           static_cast<int>(len), static_cast<int>(packed.size())));
    } else if (type == VREL_COMPRESS_ZSTD) {
        packed.resize(ZSTD_compressBound(len));
        packed.resize(ZSTD_compress(packed.data(), packed.size(), input->data(), len, kZstdLevel));
    } else {
        packed.assign(input->begin(), input->end());
    }
    for (auto _ : state) {
        // The decoded length is known from the input, so the output is allocated at exactly that
        // size.
        char *out = static_cast<char *>(std::malloc(len));
        if (type == VREL_COMPRESS_LZ4) {
            benchmark::DoNotOptimize(
                LZ4_decompress_safe(packed.data(), out, static_cast<int>(packed.size()), static_cast<int>(len)));
        } else if (type == VREL_COMPRESS_ZSTD) {
            benchmark::DoNotOptimize(ZSTD_decompress(out, len, packed.data(), packed.size()));
        } else {
            std::memcpy(out, packed.data(), len);
        }
        benchmark::DoNotOptimize(out);
        benchmark::ClobberMemory();
        std::free(out);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(len));
}

struct Data {
    const char *name;
    size_t size;
    std::vector<uint8_t> bytes;
};

}  // namespace

int main(int argc, char **argv) {
    // Registered benchmarks keep pointers to the byte vectors in here. The list is therefore
    // filled completely before the first registration, since a later push_back could move the
    // elements.
    static std::vector<Data> inputs;
    for (size_t size : {size_t{1} << 20, size_t{64} << 20}) {
        inputs.push_back({"text", size, textLike(size)});
        inputs.push_back({"random", size, randomBytes(size)});
    }
    for (Data &data : inputs) {
        // Shifting by 20 turns bytes into whole MiB: 67108864 becomes "64MiB".
        const std::string size = std::to_string(data.size >> 20) + "MiB";
        for (const vrel::tool::CompressionMethod &method : vrel::tool::kCompressionMethods) {
            const std::string stem = std::string(method.option) + "/" + data.name + "/" + size + "/";
            // Four benchmarks per method and input, 16 per method over the four inputs. Real time
            // makes the rates follow the wall clock rather than CPU time.
            benchmark::RegisterBenchmark(("encode/" + stem + "container").c_str(), containerEncode, &data.bytes,
                                         method.id)->UseRealTime()->Unit(benchmark::kMicrosecond);
            benchmark::RegisterBenchmark(("encode/" + stem + "raw").c_str(), rawEncode, &data.bytes, method.id)
                ->UseRealTime()->Unit(benchmark::kMicrosecond);
            benchmark::RegisterBenchmark(("decode/" + stem + "container").c_str(), containerDecode, &data.bytes,
                                         method.id)->UseRealTime()->Unit(benchmark::kMicrosecond);
            benchmark::RegisterBenchmark(("decode/" + stem + "raw").c_str(), rawDecode, &data.bytes, method.id)
                ->UseRealTime()->Unit(benchmark::kMicrosecond);
        }
    }
    // Initialize removes the flags it knows from argv, so what remains is a mistake and ends the
    // program with 1 before anything runs.
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
