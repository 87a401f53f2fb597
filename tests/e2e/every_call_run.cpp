// The run of every public call that the allocation-failure tests repeat with the N-th
// allocation failing, and the check of its reports against the server.
#include "e2e/every_call_run.h"

#include <fcntl.h>

#include <cstring>
#include <string_view>

#include "e2e/e2e_support.h"

namespace vrel::e2e {
namespace {

// A result of failure must carry a reason, in the thread's text as in the process's.
void expectReason(const char *call, long n) {
    EXPECT_STRNE(vrelGetLastError(), "") << call << " failed without a reason, allocation " << n;
    EXPECT_STREQ(vrelGetThreadLastError(), vrelGetLastError()) << call << ", allocation " << n;
}

}  // namespace

Reported runEveryCall(long n, const std::string &dir, const std::string &data, void (*callsBegin)()) {
    // Everything the run itself needs is made before its first call, so that between the
    // calls it takes no memory of its own: the libc-failure test counts every allocation.
    Reported r;
    const std::string key = dir + "a", copy = dir + "b", other = dir + "copied/", sub = dir + "sub";
    const std::string dropped = dir + "dropped";
    std::string got(data.size() + 16, '\0');
    const std::string endpoint = server().endpoint();
    if (callsBegin) callsBegin();
    OssFileSystem *fs = vrelCreateTokenOSSFS(endpoint.c_str(), kKey.id.c_str(), kKey.secret.c_str(), nullptr, "demo");
    if (!fs) {
        expectReason("vrelCreateTokenOSSFS", n);
        return r;
    }
    r.fsOpened = true;
    EXPECT_EQ(vrelSetCompressType(fs, VREL_COMPRESS_ZSTD, 3), 0);

    if (OssFile *f = vrelOpenFileEx(fs, key.c_str(), O_WRONLY | O_TRUNC, 0)) {
        if (vrelSetFileMetadata(f, VREL_META_MODE, "420") != 0) expectReason("vrelSetFileMetadata", n);
        bool whole = vrelWrite(f, data.data(), 60000) == 60000 && vrelWrite(f, data.data() + 60000, 40000) == 40000;
        int32_t closed = vrelCloseFile(f);
        if (closed != 0) expectReason("vrelCloseFile", n);
        r.written = whole && closed == 0;
    } else {
        expectReason("vrelOpenFileEx (write)", n);
    }

    // A discarded file stores nothing and cannot fail.
    if (OssFile *f = vrelOpenFileEx(fs, dropped.c_str(), O_WRONLY | O_TRUNC, 0)) {
        vrelWrite(f, data.data(), 1000);
        EXPECT_EQ(vrelDiscardFile(f), 0) << "allocation " << n;
        r.discarded = true;
    } else {
        expectReason("vrelOpenFileEx (write, discarded)", n);
    }

    if (OssFile *f = vrelOpenFileEx(fs, key.c_str(), 0, 1)) {
        int32_t got_n = vrelRead(f, got.data(), static_cast<uint32_t>(got.size()));
        if (got_n < 0) {
            expectReason("vrelRead", n);
        } else if (r.written) {
            EXPECT_TRUE(std::string_view(got.data(), static_cast<size_t>(got_n)) == data)
                << "a read reported success with other bytes, allocation " << n;
        }
        vrelCloseFile(f);
    } else if (r.written && std::strcmp(vrelGetLastError(), "") == 0) {
        ADD_FAILURE() << "opening a stored file failed without a reason, allocation " << n;
    }

    // The file is stored compressed, which a read at an offset refuses with a reason.
    if (OssFile *f = vrelOpenFileEx(fs, key.c_str(), 0, 0)) {
        uint32_t delivered = 0;
        if (vrelReadAt(f, 10, got.data(), 100, &delivered) != 0) expectReason("vrelReadAt", n);
        char tag[VREL_ETAG_SIZE];
        if (vrelFileEtag(f, tag, sizeof tag) != 0) expectReason("vrelFileEtag", n);
        vrelCloseFile(f);
    } else {
        expectReason("vrelOpenFileEx (read)", n);
    }
    VrelFileStatEx st;
    if (vrelStatFileEx(fs, key.c_str(), &st) != 0) expectReason("vrelStatFileEx", n);
    vrelFreeFileStatEx(&st);

    int32_t exists = vrelExists(fs, key.c_str());
    if (exists != 1 && exists != 0) expectReason("vrelExists", n);
    if (r.written && exists == 0) ADD_FAILURE() << "a stored file reported absent, allocation " << n;
    if (vrelCreateDirectory(fs, sub.c_str()) != 0) expectReason("vrelCreateDirectory", n);

    int32_t count = 0;
    VrelFileInfo *list = vrelListDirectory(fs, dir.c_str(), &count);
    if (list) {
        for (int32_t i = 0; i < count; ++i)
            EXPECT_TRUE(list[i].name && std::strncmp(list[i].name, dir.c_str(), dir.size()) == 0) << "allocation " << n;
        vrelFreeFileInfo(list, count);
    } else {
        EXPECT_EQ(count, 0);
        r.listedEmpty = std::strcmp(vrelGetLastError(), "") == 0;
    }
    vrelResetError();
    int64_t size = vrelObjectSize(fs, dir.c_str(), &count);
    r.sized = std::strcmp(vrelGetLastError(), "") == 0;
    r.size = size;
    // The run's directory holds no key with a NUL byte: a count that succeeds finds none.
    int64_t unnamed = -1;
    if (vrelCountUnnamedKeys(fs, dir.c_str(), &unnamed) != 0) expectReason("vrelCountUnnamedKeys", n);
    else EXPECT_EQ(unnamed, 0) << "allocation " << n;

    // One level of the run's directory, whole and then a page of one entry: the stored
    // file and the subdirectory, each of its kind.
    count = 0;
    if (VrelDirEntry *level = vrelListLevel(fs, dir.c_str(), &count, VREL_LIST_NAME | VREL_LIST_SIZE)) {
        for (int32_t i = 0; i < count; ++i) {
            const char *name = level[i].name;
            const bool directory = name && name[0] != '\0' && name[std::strlen(name) - 1] == '/';
            EXPECT_TRUE(name && std::strncmp(name, dir.c_str(), dir.size()) == 0) << "allocation " << n;
            EXPECT_EQ(level[i].kind == VREL_ENTRY_DIRECTORY, directory) << "allocation " << n;
        }
        vrelFreeDirEntries(level, count);
    } else if (r.written && std::strcmp(vrelGetLastError(), "") == 0) {
        ADD_FAILURE() << "a level holding a stored file reported empty, allocation " << n;
    }
    count = 1;
    char *next = nullptr;
    if (VrelDirEntry *page = vrelListLevelPage(fs, dir.c_str(), nullptr, &count, VREL_LIST_NAME, &next)) {
        EXPECT_EQ(count, 1) << "allocation " << n;
        vrelFreeDirEntries(page, count);
    } else {
        EXPECT_EQ(next, nullptr) << "allocation " << n;
        if (r.written && std::strcmp(vrelGetLastError(), "") == 0)
            ADD_FAILURE() << "a page of a level holding a stored file reported empty, allocation " << n;
    }
    if (next != nullptr) VREL_FREE(next);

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
        vrelBufferAppend(b, data.data(), 5000);
        if (b->len == 5000) {
            if (VrelBuffer *c = vrelBufferCompress(b, VREL_COMPRESS_LZ4, 0)) {
                if (VrelBuffer *d = vrelBufferDecompress(c, nullptr)) {
                    EXPECT_TRUE(d->len == 5000 && std::memcmp(d->data, data.data(), 5000) == 0) << "allocation " << n;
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

void checkEveryCall(const Reported &r, const std::string &dir, const std::string &data, long n) {
    OssFileSystem *fs = vrelCreateTokenOSSFS(server().endpoint().c_str(), kKey.id.c_str(), kKey.secret.c_str(),
                                             nullptr, "demo");
    // A start of OpenSSL that failed stays failed in this process (each of its stages runs
    // once): every creation after it says so, and the run stored nothing.
    if (!fs && !r.fsOpened) {
        EXPECT_STREQ(vrelGetLastError(), "Failed to init.") << "allocation " << n;
        return;
    }
    ASSERT_NE(fs, nullptr) << lastError();
    if (r.prefixDeleted) {
        int32_t count = 0;
        EXPECT_EQ(vrelListDirectory(fs, dir.c_str(), &count), nullptr) << "allocation " << n;
        EXPECT_EQ(count, 0);
    } else if (r.written && !r.deleted) {
        // The copy was deleted, or never made; the original must be whole.
        std::string got;
        EXPECT_EQ(readOnce(fs, dir + "a", got, static_cast<uint32_t>(data.size() + 16)),
                  static_cast<int32_t>(data.size()));
        EXPECT_EQ(got, data) << "allocation " << n;
    }
    if (r.copied && !r.deleted && !r.prefixDeleted) {
        EXPECT_EQ(vrelExists(fs, (dir + "b").c_str()), 1) << "allocation " << n;
    }
    if (r.written && r.sized) {
        EXPECT_GT(r.size, 0) << "allocation " << n;
    }
    if (r.discarded) {
        // A question that fails (the run may have left the transport unable) tells nothing.
        EXPECT_NE(vrelExists(fs, (dir + "dropped").c_str()), 1) << "a discarded file was stored, allocation " << n;
    }
    if (r.written && r.listedEmpty) ADD_FAILURE() << "a listing of stored files reported empty, allocation " << n;
    vrelDelete(fs, dir.c_str(), 1);
    EXPECT_EQ(vrelCloseFS(fs), 0);
}

}  // namespace vrel::e2e
