// Writes the seed corpora of the container decoders into CORPUS/decompress and
// CORPUS/fetched. fuzz_decompress: valid containers of every method, each behind the
// three bytes that pick the decoding mode and the destination's capacity. fuzz_fetched:
// files behind the seven bytes that pick the method, how the pieces come, the room
// asked for and the cut.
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

// A fuzz_fetched input: the file behind its seven choice bytes (see fetched_fuzz.cpp).
void writeFetched(const std::string &dir, const std::string &name, uint8_t mode, uint16_t room, uint8_t longestRun,
                  uint16_t lacking, const std::string &file) {
    const std::string path = dir + "/" + name;
    FILE *out = std::fopen(path.c_str(), "wb");
    if (out == nullptr) return;
    const uint8_t prefix[7] = {mode, static_cast<uint8_t>(room), static_cast<uint8_t>(room >> 8), longestRun, 1,
                               static_cast<uint8_t>(lacking), static_cast<uint8_t>(lacking >> 8)};
    std::fwrite(prefix, 1, 7, out);
    std::fwrite(file.data(), 1, file.size(), out);
    std::fclose(out);
}

}  // namespace

int main(int argc, char **argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s CORPUS\n", argv[0]);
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
    const std::string decompress = std::string(argv[1]) + "/decompress";
    const std::string fetched = std::string(argv[1]) + "/fetched";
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
                write(decompress, stem + "-new", static_cast<uint8_t>(1 | type << 1), 0, container);
                write(decompress, stem + "-exact", static_cast<uint8_t>(type << 1), size, container);
                write(decompress, stem + "-half", static_cast<uint8_t>(type << 1), size / 2, container);
            }
            vrelBufferFree(container);
        }
    }
    // The room value v asks for 1 + v % (size + 16) bytes: size is the whole file and a
    // byte more, size / 2 about half of it.
    for (int32_t type = 0; type < 3; ++type) {
        const std::string stem = methods[type];
        const uint16_t whole = static_cast<uint16_t>(text.size());
        writeFetched(fetched, stem + "-runs", static_cast<uint8_t>(type), whole, 15, 0, text);
        writeFetched(fetched, stem + "-bytes", static_cast<uint8_t>(type), whole, 0, 0, text.substr(0, 40));
        writeFetched(fetched, stem + "-supplied", static_cast<uint8_t>(type | 4), whole, 0, 0, text);
        writeFetched(fetched, stem + "-cut", static_cast<uint8_t>(type | 32), whole, 63, 1, text);
        writeFetched(fetched, stem + "-half", static_cast<uint8_t>(type), whole / 2, 31, 0, text);
    }
    return 0;
}
