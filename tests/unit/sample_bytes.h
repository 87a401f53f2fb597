// Files for the codec tests: text-like bytes that compress well and random bytes that
// do not, the same on every run.
#ifndef VREL_TEST_SAMPLE_BYTES_H
#define VREL_TEST_SAMPLE_BYTES_H

#include <random>
#include <string>

namespace vrel::test {

inline std::string textLike(size_t size) {
    static const char *words[] = {"object ", "bucket ", "prefix ", "listing ", "copy ", "read\n", "write, "};
    std::mt19937 rng(7);
    std::string out;
    while (out.size() < size) out += words[rng() % 7];
    out.resize(size);
    return out;
}

inline std::string randomBytes(size_t size) {
    std::mt19937 rng(11);
    std::string out(size, '\0');
    for (char &c : out) c = static_cast<char>(rng());
    return out;
}

}  // namespace vrel::test

#endif
