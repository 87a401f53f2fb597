// The end-to-end tests' shared server and helpers.
#include "e2e/e2e_support.h"

#include <fcntl.h>

#include <memory>

namespace vrel::e2e {

// The function-local static builds the server on the first call and returns that same one
// afterwards, so objects and control settings carry over from test to test.
vrel::testing::TestServer &server() {
    static std::unique_ptr<vrel::testing::TestServer> s = [] {
        vrel::testing::ServerOptions o;
        o.buckets = {"demo", "other", "level", "kt0", "kt1", "kt2", "kt3", "kt4", "kt5", "kt6", "kt7"};
        o.keys = {kKey, kTokenKey};
        o.owner = "e2e-owner";
        return std::make_unique<vrel::testing::TestServer>(o);
    }();
    return *s;
}

// Faults and the journal live in the shared server and the retry settings are not tied to a file
// system, so each test starts by resetting them; the allocation test, for one, lowers the retries
// to 1.
void E2E::SetUp() {
    server().control().clearFaults();
    server().control().clearJournal();
    vrelSetRetryTimes(3);
    vrelSetRetryInterval(100);
}

void E2E::TearDown() {
    // The fixture closes what open() returned, so a test must not close it as well.
    for (OssFileSystem *fs : opened_) EXPECT_EQ(vrelCloseFS(fs), 0);
    opened_.clear();
    // Whatever happened, no secret reaches the last-error text.
    EXPECT_EQ(lastError().find(kKey.secret), std::string::npos);
    EXPECT_EQ(lastError().find(kTokenKey.secret), std::string::npos);
    server().control().clearFaults();
}

OssFileSystem *E2E::open(const std::string &bucket, const vrel::testing::Credential &key, std::string endpoint) {
    if (endpoint.empty()) endpoint = server().endpoint();
    // An empty token is passed as a null pointer: kKey goes without one, kTokenKey with its own.
    OssFileSystem *fs = vrelCreateTokenOSSFS(endpoint.c_str(), key.id.c_str(), key.secret.c_str(),
                                             key.token.empty() ? nullptr : key.token.c_str(), bucket.c_str());
    EXPECT_NE(fs, nullptr) << lastError();
    if (fs) opened_.push_back(fs);
    return fs;
}

int32_t writeFile(OssFileSystem *fs, const std::string &key, const std::string &data, size_t chunk) {
    OssFile *f = vrelOpenFileEx(fs, key.c_str(), O_WRONLY | O_TRUNC, 0);
    // -100 (no open) and -101 (short or failed write) are these helpers' own codes, distinct from
    // the close result.
    if (!f) return -100;
    for (size_t at = 0; at < data.size(); at += chunk) {
        // 100000 bytes in chunks of 65536 go as 65536 and 34464. chunk must not be 0, or at would
        // never advance.
        size_t n = std::min(chunk, data.size() - at);
        if (vrelWrite(f, data.data() + at, static_cast<uint32_t>(n)) != static_cast<int32_t>(n)) {
            vrelCloseFile(f);
            return -101;
        }
    }
    return vrelCloseFile(f);
}

// vrelCloseFile clears the last-error text, as every entry point does; the read's
// message is what the tests look at.
void closeKeepingError(OssFile *f) {
    std::string error = vrelGetLastError();
    vrelCloseFile(f);
    // The "%s" keeps a percent sign in the message from being read as a format.
    vrelSetError("%s", error.c_str());
}

int32_t readOnce(OssFileSystem *fs, const std::string &key, std::string &out, uint32_t capacity) {
    out.assign(capacity, '\0');
    OssFile *f = vrelOpenFileEx(fs, key.c_str(), 0, 0);
    if (!f) return -100;
    int32_t n = vrelRead(f, out.data(), capacity);
    // A failed read leaves out empty.
    out.resize(n > 0 ? static_cast<size_t>(n) : 0);
    closeKeepingError(f);
    return n;
}

int32_t readLoop(OssFileSystem *fs, const std::string &key, std::string &out, uint32_t capacity) {
    out.clear();
    OssFile *f = vrelOpenFileEx(fs, key.c_str(), 0, 0);
    if (!f) return -100;
    std::string piece(capacity, '\0');
    int32_t n = 0;
    // The bound ends the loop even if reads never return 0.
    for (int reads = 0; reads < 1000000; ++reads) {
        n = vrelRead(f, piece.data(), capacity);
        if (n <= 0) break;
        out.append(piece.data(), static_cast<size_t>(n));
    }
    closeKeepingError(f);
    // A complete read returns 0, not a byte count; the length is out.size().
    return n;
}

std::string sampleData(size_t size, uint32_t seed) {
    std::string out(size, '\0');
    // The + 1 starts seed 0 at 1, since xorshift never leaves zero.
    uint32_t x = seed * 2654435761u + 1;
    size_t i = 0;
    while (i < size) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        // Runs are 1 to 64 bytes: a top byte of 200 gives 1 + 200 % 64 = 9.
        size_t run = 1 + (x >> 24) % 64;
        bool repeat = (x & 1) != 0;
        for (size_t k = 0; k < run && i < size; ++k, ++i) {
            if (!repeat) {
                x ^= x << 13;
                x ^= x >> 17;
                x ^= x << 5;
            }
            // x stands still during a repeated run, so its letter stays the same.
            out[i] = static_cast<char>(repeat ? 'a' + (x >> 8) % 26 : x >> 16);
        }
    }
    return out;
}

std::string lastError() { return vrelGetLastError(); }

}  // namespace vrel::e2e
