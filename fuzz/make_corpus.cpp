// Writes the seed corpus of fuzz_decompress: valid containers of every method, each
// behind the three bytes that pick the decoding mode and the destination's capacity.
#include <cstdio>
#include <string>

#include "vrel.h"

namespace {

void write(const std::string &dir, const std::string &name, uint8_t mode, uint16_t capacity,
           const VrelBuffer *container) {
    const std::string path = dir + "/" + name;
    FILE *file = std::fopen(path.c_str(), "wb");
    if (file == nullptr) return;
    const uint8_t prefix[3] = {mode, static_cast<uint8_t>(capacity), static_cast<uint8_t>(capacity >> 8)};
    std::fwrite(prefix, 1, 3, file);
    std::fwrite(container->data, 1, container->len, file);
    std::fclose(file);
}

}  // namespace

int main(int argc, char **argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s DIR\n", argv[0]);
        return 2;
    }
    // Words in a fixed pseudo-random order: compressible, but not one repeated phrase.
    const char *words[] = {"listing ", "prefix ", "object ", "bucket ", "copy ", "read\n", "write, "};
    std::string text;
    for (uint32_t state = 1; text.size() < 3000;) {
        state = state * 1103515245u + 12345u;
        text += words[(state >> 16) % 7];
    }
    const struct {
        const char *name;
        std::string bytes;
    } inputs[] = {{"empty", ""}, {"abc", "abc"}, {"text", text}};
    const char *methods[] = {"stored", "lz4", "zstd"};
    for (const auto &input : inputs) {
        std::string bytes = input.bytes;
        VrelBuffer source{static_cast<uint32_t>(bytes.size()), static_cast<uint32_t>(bytes.size()),
                          reinterpret_cast<uint8_t *>(bytes.data())};
        for (int32_t type = 0; type < 3; ++type) {
            VrelBuffer *container = vrelBufferCompress(&source, type, 3);
            if (container == nullptr) return 1;
            // Skip the duplicates that fell back to the stored method.
            if (container->data[3] == type) {
                const std::string stem = std::string(methods[type]) + "-" + input.name;
                const uint16_t size = static_cast<uint16_t>(bytes.size());
                write(argv[1], stem + "-new", static_cast<uint8_t>(1 | type << 1), 0, container);
                write(argv[1], stem + "-exact", static_cast<uint8_t>(type << 1), size, container);
                write(argv[1], stem + "-half", static_cast<uint8_t>(type << 1), size / 2, container);
            }
            vrelBufferFree(container);
        }
    }
    return 0;
}
