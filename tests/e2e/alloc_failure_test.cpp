// Allocation failure at every point of a run that touches each public call against the
// local server: the N-th allocation through the hooks fails, for N = 1, 2, ... until a
// run completes without reaching N. No run may crash or leak a block, and every result
// must be true: a call that fails says why, a call that reports success did it.
#include <fcntl.h>

#include <cstdlib>
#include <cstring>
#include <set>
#include <string>

#include "e2e/e2e_support.h"

namespace vrel::e2e {
namespace {

// The hooks: count every allocation, fail the chosen one, remember what is live.
struct Hooks {
    long calls = 0;
    long failAt = 0;  // 0: never
    bool failed = false;
    std::set<void *> live;
};
Hooks hooks;

bool failNow() {
    ++hooks.calls;
    if (hooks.failAt != 0 && hooks.calls == hooks.failAt) {
        hooks.failed = true;
        return true;
    }
    return false;
}
void *countingAlloc(size_t size) {
    if (failNow()) return nullptr;
    void *p = std::malloc(size);
    if (p) hooks.live.insert(p);
    return p;
}
void *countingRealloc(void *ptr, size_t size) {
    if (failNow()) return nullptr;  // ptr stays live, as realloc leaves it
    void *p = std::realloc(ptr, size);
    if (p) {
        hooks.live.erase(ptr);
        hooks.live.insert(p);
    }
    return p;
}
void countingFree(void *ptr) {
    if (ptr) hooks.live.erase(ptr);
    std::free(ptr);
}

void useDefaultHooks() { vrelSetMemoryHandle(std::malloc, std::realloc, std::free); }

// What one run reported; checked afterwards against the server with the default hooks.
struct Reported {
    bool fsOpened = false;
    bool written = false;
    bool copied = false;
    bool prefixCopied = false;
    bool deleted = false;
    bool prefixDeleted = false;
    bool listedEmpty = false;
    bool sized = false;
    int64_t size = 0;
};

// A result of failure must carry a reason.
void expectReason(const char *call, long n) {
    EXPECT_STRNE(vrelGetLastError(), "") << call << " failed without a reason, allocation " << n;
}

class AllocationFailure : public E2E {
protected:
    const std::string data_ = sampleData(100000, 7);

    Reported run(long n, const std::string &dir) {
        Reported r;
        const std::string key = dir + "a", copy = dir + "b", other = dir + "copied/";
        OssFileSystem *fs = vrelCreateTokenOSSFS(server().endpoint().c_str(), kKey.id.c_str(),
                                                 kKey.secret.c_str(), nullptr, "demo");
        if (!fs) {
            expectReason("vrelCreateTokenOSSFS", n);
            return r;
        }
        r.fsOpened = true;
        EXPECT_EQ(vrelSetCompressType(fs, VREL_COMPRESS_ZSTD, 3), 0);

        if (OssFile *f = vrelOpenFileEx(fs, key.c_str(), O_WRONLY | O_TRUNC, 0)) {
            bool whole = vrelWrite(f, data_.data(), 60000) == 60000 &&
                         vrelWrite(f, data_.data() + 60000, 40000) == 40000;
            int32_t closed = vrelCloseFile(f);
            if (closed != 0) expectReason("vrelCloseFile", n);
            r.written = whole && closed == 0;
        } else {
            expectReason("vrelOpenFileEx (write)", n);
        }

        if (OssFile *f = vrelOpenFileEx(fs, key.c_str(), 0, 1)) {
            std::string got(data_.size() + 16, '\0');
            int32_t got_n = vrelRead(f, got.data(), static_cast<uint32_t>(got.size()));
            if (got_n < 0) {
                expectReason("vrelRead", n);
            } else if (r.written) {
                got.resize(static_cast<size_t>(got_n));
                EXPECT_EQ(got, data_) << "a read reported success with other bytes, allocation " << n;
            }
            vrelCloseFile(f);
        } else if (r.written && std::strcmp(vrelGetLastError(), "") == 0) {
            ADD_FAILURE() << "opening a stored file failed without a reason, allocation " << n;
        }

        int32_t exists = vrelExists(fs, key.c_str());
        if (exists != 1 && exists != 0) expectReason("vrelExists", n);
        if (r.written && exists == 0) ADD_FAILURE() << "a stored file reported absent, allocation " << n;
        if (vrelCreateDirectory(fs, (dir + "sub").c_str()) != 0) expectReason("vrelCreateDirectory", n);

        int32_t count = 0;
        VrelFileInfo *list = vrelListDirectory(fs, dir.c_str(), &count);
        if (list) {
            for (int32_t i = 0; i < count; ++i)
                EXPECT_EQ(std::string(list[i].name ? list[i].name : "").rfind(dir, 0), 0u);
            vrelFreeFileInfo(list, count);
        } else {
            EXPECT_EQ(count, 0);
            r.listedEmpty = std::strcmp(vrelGetLastError(), "") == 0;
        }
        vrelResetError();
        int64_t size = vrelObjectSize(fs, dir.c_str(), &count);
        r.sized = std::strcmp(vrelGetLastError(), "") == 0;
        r.size = size;

        if (vrelFileCopy(fs, key.c_str(), fs, copy.c_str()) == 0) r.copied = true;
        else expectReason("vrelFileCopy", n);
        if (vrelCopy(fs, key.c_str(), fs, other.c_str(), nullptr) == 0) r.prefixCopied = true;
        else expectReason("vrelCopy", n);
        if (vrelDelete(fs, copy.c_str(), 0) == 0) r.deleted = true;
        else expectReason("vrelDelete", n);

        // The runtime's own calls.
        if (char *dup = vrelStringDump("text")) {
            EXPECT_STREQ(dup, "text");
            VREL_FREE(dup);
        }
        if (VrelBuffer *b = vrelBufferNew()) {
            vrelBufferAppend(b, data_.data(), 5000);
            if (b->len == 5000) {
                if (VrelBuffer *c = vrelBufferCompress(b, VREL_COMPRESS_LZ4, 0)) {
                    if (VrelBuffer *d = vrelBufferDecompress(c, nullptr)) {
                        EXPECT_EQ(std::string(reinterpret_cast<char *>(d->data), d->len), data_.substr(0, 5000));
                        vrelBufferFree(d);
                    } else {
                        expectReason("vrelBufferDecompress", n);
                    }
                    vrelBufferFree(c);
                } else {
                    expectReason("vrelBufferCompress", n);
                }
            }
            vrelBufferFree(b);
        }

        if (vrelDelete(fs, dir.c_str(), 1) == 0) r.prefixDeleted = true;
        else expectReason("vrelDelete (prefix)", n);
        EXPECT_EQ(vrelCloseFS(fs), 0);
        return r;
    }

    // With the default hooks: what the server holds agrees with what the run reported.
    void check(const Reported &r, const std::string &dir, long n) {
        OssFileSystem *fs = open();
        if (r.prefixDeleted) {
            int32_t count = 0;
            EXPECT_EQ(vrelListDirectory(fs, dir.c_str(), &count), nullptr) << "allocation " << n;
            EXPECT_EQ(count, 0);
        } else if (r.written && !r.deleted) {
            // The copy was deleted, or never made; the original must be whole.
            std::string got;
            EXPECT_EQ(readOnce(fs, dir + "a", got, static_cast<uint32_t>(data_.size() + 16)),
                      static_cast<int32_t>(data_.size()));
            EXPECT_EQ(got, data_) << "allocation " << n;
        }
        if (r.copied && !r.deleted && !r.prefixDeleted) {
            EXPECT_EQ(vrelExists(fs, (dir + "b").c_str()), 1) << "allocation " << n;
        }
        if (r.written && r.sized) {
            EXPECT_GT(r.size, 0) << "allocation " << n;
        }
        if (r.written && r.listedEmpty)
            ADD_FAILURE() << "a listing of stored files reported empty, allocation " << n;
        vrelDelete(fs, dir.c_str(), 1);
    }
};

TEST_F(AllocationFailure, EveryAllocationPointFailsSoundly) {
    vrelSetRetryTimes(1);
    long n = 1;
    for (; n < 20000; ++n) {
        const std::string dir = "torture/" + std::to_string(n) + "/";
        hooks = Hooks{};
        hooks.failAt = n;
        vrelSetMemoryHandle(countingAlloc, countingRealloc, countingFree);
        Reported r = run(n, dir);
        useDefaultHooks();
        EXPECT_TRUE(hooks.live.empty()) << hooks.live.size() << " blocks leaked when allocation " << n << " failed";
        check(r, dir, n);
        if (::testing::Test::HasFailure() || !hooks.failed) break;
    }
    RecordProperty("runs", static_cast<int>(n));
    EXPECT_FALSE(hooks.failed) << "stopped at allocation " << n << " of the run";
    EXPECT_GT(n, 20) << "the run made fewer allocations than its calls need";
}

}  // namespace
}  // namespace vrel::e2e
