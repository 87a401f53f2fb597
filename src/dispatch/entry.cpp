// The public entry points that take handles: answer a NULL handle, clear the last
// error, and hand the call on unchanged to the backend that the handle's kind selects.
#include <cstddef>
#include <cstdint>

#include "dispatch/additions.h"
#include "oss/backend.h"
#include "runtime/messages.h"
#include "runtime/results.h"
#include "vrel.h"

namespace {

// Routes calls through function tables: the kind byte at the head of a handle is the index, and
// the table found there supplies the backend function. Operations in the two original managers go
// through fsTable and fileTable, later ones through the additions tables, with the same index. The
// order inside an entry point matters: outputs it blanks come first, then the NULL test, then
// vrelResetError, then the table lookup, whose own message would be lost if the reset came after
// it. Keys, sizes and buffers are passed on unchecked.
constexpr int32_t kInvalid = vrel::result::kInvalidArgument;
// What write, read and flush answer for a NULL handle or an unknown kind; the other entry points
// with an int32_t result answer kInvalid.
constexpr int32_t kRefused = vrel::result::kFileRefused;

// The table for a handle's kind, or NULL when the first byte names no backend of this
// library (the pointer is then no handle of ours, and nothing else of it is read).
template <typename Table, size_t N>
const Table *tableFor(const Table *const (&tables)[N], uint8_t kind) noexcept {
    // N is deduced because the table is taken by reference to array, so the bound follows the
    // table's declared size. With the one-entry additions tables, kind 0 passes and kind 1 is
    // refused.
    if (kind >= N) {
        // Recorded after the caller's reset, so it is still there when the entry point returns its
        // failure value.
        vrelSetError("%s", vrel::msg::kInvalidArgument);
        return nullptr;
    }
    return tables[kind];
}

// Reads fs->kind at once, so callers test fs for NULL first; the same holds for the three lookups
// below.
const FsManager *fsTable(const OssFileSystem *fs) noexcept {
    return tableFor(VREL_FS_MANAGER, fs->kind);
}

// Uses the index that fsTable uses, so a backend must hold the same position in both tables.
const vrel::FsAdditions *additionsTable(const OssFileSystem *fs) noexcept {
    return tableFor(vrel::kFsAdditions, fs->kind);
}

const FileManager *fileTable(const OssFile *file) noexcept {
    return tableFor(VREL_FILE_MANAGER, file->kind);
}

const vrel::FileAdditions *fileAdditionsTable(const OssFile *file) noexcept {
    return tableFor(vrel::kFileAdditions, file->kind);
}

// Both handles of a copy must belong to one backend; a mismatch is refused before the
// last error is cleared, so the refusal is what the caller reads.
bool sameKind(const OssFileSystem *src, const OssFileSystem *dst) noexcept {
    // Tests equality only, not range: two handles sharing an out-of-range kind pass here and are
    // refused by the table lookup that follows.
    if (src->kind == dst->kind) return true;
    vrelSetError("%s", vrel::msg::kTypeNotMatch);
    return false;
}

}  // namespace

extern "C" {

// No handle exists yet to select a backend, so this calls ossCreateFS directly. Bucket and token
// are both plain strings, so the compiler would not notice if their order were mixed up.
OssFileSystem *vrelCreateTokenOSSFS(const char *endpoint, const char *access_key_id,
                                    const char *access_key_secret, const char *security_token,
                                    const char *bucket) noexcept {
    vrelResetError();
    // The backend takes the bucket before the token.
    return ossCreateFS(endpoint, access_key_id, access_key_secret, bucket, security_token);
}

int32_t vrelCloseFS(OssFileSystem *fs) noexcept {
    // Returns before the reset, so a NULL handle leaves the last error as the previous call left
    // it; an unknown kind replaces it with a message.
    if (fs == nullptr) return kInvalid;
    vrelResetError();
    const FsManager *t = fsTable(fs);
    // The table is looked up before the call, and fs is not touched once closeFS has run.
    return t ? t->closeFS(fs) : kInvalid;
}

OssFile *vrelOpenFileEx(OssFileSystem *fs, const char *key, int32_t flags, int32_t check_exists) noexcept {
    if (fs == nullptr) return nullptr;
    vrelResetError();
    const FsManager *t = fsTable(fs);
    return t ? t->openFile(fs, key, flags, check_exists) : nullptr;
}

int32_t vrelDelete(OssFileSystem *fs, const char *key, int32_t by_prefix) noexcept {
    if (fs == nullptr) return kInvalid;
    vrelResetError();
    const FsManager *t = fsTable(fs);
    return t ? t->remove(fs, key, by_prefix) : kInvalid;
}

int32_t vrelCreateDirectory(OssFileSystem *fs, const char *key) noexcept {
    if (fs == nullptr) return kInvalid;
    vrelResetError();
    const FsManager *t = fsTable(fs);
    return t ? t->createDirectory(fs, key) : kInvalid;
}

int32_t vrelExists(OssFileSystem *fs, const char *key) noexcept {
    if (fs == nullptr) return kInvalid;
    vrelResetError();
    const FsManager *t = fsTable(fs);
    return t ? t->exists(fs, key) : kInvalid;
}

// Type and level are not range-checked here. Further down, encoderOf treats a type without a row
// as the stored method, and the Zstandard encoder clamps the level to the library's limits.
int32_t vrelSetCompressType(OssFileSystem *fs, int32_t type, int32_t level) noexcept {
    if (fs == nullptr) return kInvalid;
    vrelResetError();
    const FsManager *t = fsTable(fs);
    return t ? t->setCompressType(fs, type, level) : kInvalid;
}

VrelFileInfo *vrelListDirectory(OssFileSystem *fs, const char *prefix, int32_t *count) noexcept {
    if (fs == nullptr) return nullptr;
    vrelResetError();
    const FsManager *t = fsTable(fs);
    return t ? t->listDirectory(fs, prefix, count) : nullptr;
}

int64_t vrelObjectSize(OssFileSystem *fs, const char *prefix, int32_t *count) noexcept {
    // A refusal gives 0, which the value alone does not tell apart from a size of 0; for an
    // unknown kind the recorded message does.
    if (fs == nullptr) return 0;
    vrelResetError();
    const FsManager *t = fsTable(fs);
    return t ? t->objectSize(fs, prefix, count) : 0;
}

int32_t vrelCopy(OssFileSystem *src, const char *src_prefix, OssFileSystem *dst,
                 const char *dst_prefix, VrelProgressFn progress) noexcept {
    // Both handles are tested because sameKind reads the kind of each.
    if (src == nullptr || dst == nullptr) return kInvalid;
    if (!sameKind(src, dst)) return kInvalid;
    vrelResetError();
    // The source's table serves both handles, since sameKind has just shown their kinds to be
    // equal.
    const FsManager *t = fsTable(src);
    return t ? t->copy(src, src_prefix, dst, dst_prefix, progress) : kInvalid;
}

int32_t vrelFileCopy(OssFileSystem *src, const char *src_key, OssFileSystem *dst,
                     const char *dst_key) noexcept {
    if (src == nullptr || dst == nullptr) return kInvalid;
    if (!sameKind(src, dst)) return kInvalid;
    vrelResetError();
    const FsManager *t = fsTable(src);
    return t ? t->fileCopy(src, src_key, dst, dst_key) : kInvalid;
}

int32_t vrelStatFile(OssFileSystem *fs, const char *key, VrelFileStat *stat) noexcept {
    // The record is zeroed on every path, so no caller reads stale fields after a refusal.
    if (stat != nullptr) *stat = VrelFileStat{};
    // The zeroing has to stay above this test, because this return is one of the paths it covers.
    // A NULL stat skips the zeroing and is passed on as it is.
    if (fs == nullptr) return kInvalid;
    vrelResetError();
    const vrel::FsAdditions *t = additionsTable(fs);
    return t ? t->statFile(fs, key, stat) : kInvalid;
}

int32_t vrelStoreEmptyFile(OssFileSystem *fs, const char *key) noexcept {
    if (fs == nullptr) return kInvalid;
    vrelResetError();
    const vrel::FsAdditions *t = additionsTable(fs);
    return t ? t->storeEmptyFile(fs, key) : kInvalid;
}

VrelDirEntry *vrelListLevel(OssFileSystem *fs, const char *prefix, int32_t *count, int32_t flags) noexcept {
    if (fs == nullptr) return nullptr;
    vrelResetError();
    const vrel::FsAdditions *t = additionsTable(fs);
    return t ? t->listLevel(fs, prefix, count, flags) : nullptr;
}

VrelDirEntry *vrelListLevelPage(OssFileSystem *fs, const char *prefix, const char *marker, int32_t *count,
                                int32_t flags, char **next_marker) noexcept {
    // Emptied on every path, so a caller's walk never continues from a stale marker.
    if (next_marker != nullptr) *next_marker = nullptr;
    // Comes after next_marker is emptied, so a NULL file system also ends a paged walk.
    if (fs == nullptr) return nullptr;
    vrelResetError();
    const vrel::FsAdditions *t = additionsTable(fs);
    return t ? t->listLevelPage(fs, prefix, marker, count, flags, next_marker) : nullptr;
}

int32_t vrelCloseFile(OssFile *file) noexcept {
    if (file == nullptr) return kInvalid;
    vrelResetError();
    const FileManager *t = fileTable(file);
    // As in vrelCloseFS, the handle is not used after the backend's close returns.
    return t ? t->closeFile(file) : kInvalid;
}

int32_t vrelDiscardFile(OssFile *file) noexcept {
    if (file == nullptr) return kInvalid;
    vrelResetError();
    const vrel::FileAdditions *t = fileAdditionsTable(file);
    return t ? t->discardFile(file) : kInvalid;
}

int32_t vrelWrite(OssFile *file, const void *source, uint32_t count) noexcept {
    if (file == nullptr) return kRefused;
    vrelResetError();
    const FileManager *t = fileTable(file);
    return t ? t->write(file, source, count) : kRefused;
}

int32_t vrelRead(OssFile *file, void *destination, uint32_t capacity) noexcept {
    if (file == nullptr) return kRefused;
    vrelResetError();
    const FileManager *t = fileTable(file);
    return t ? t->read(file, destination, capacity) : kRefused;
}

int32_t vrelFlush(OssFile *file) noexcept {
    if (file == nullptr) return kRefused;
    vrelResetError();
    const FileManager *t = fileTable(file);
    return t ? t->flush(file) : kRefused;
}

int32_t vrelReadAt(OssFile *file, uint64_t offset, void *destination, uint32_t capacity,
                   uint32_t *delivered) noexcept {
    if (delivered != nullptr) *delivered = 0;
    // Answers kInvalid where vrelRead answers kRefused for the same NULL handle; the byte count
    // travels separately in *delivered, already 0 here.
    if (file == nullptr) return kInvalid;
    vrelResetError();
    const vrel::FileAdditions *t = fileAdditionsTable(file);
    return t ? t->readAt(file, offset, destination, capacity, delivered) : kInvalid;
}

int32_t vrelFileEtag(OssFile *file, char *etag, size_t room) noexcept {
    // Leaves an empty string on a refusal. The room test keeps even the terminator from being
    // written when room is 0; with room 1 the terminator just fits.
    if (etag != nullptr && room > 0) etag[0] = '\0';
    if (file == nullptr) return kInvalid;
    vrelResetError();
    const vrel::FileAdditions *t = fileAdditionsTable(file);
    return t ? t->fileEtag(file, etag, room) : kInvalid;
}

int32_t vrelSetFileMetadata(OssFile *file, const char *name, const char *value) noexcept {
    if (file == nullptr) return kInvalid;
    vrelResetError();
    const vrel::FileAdditions *t = fileAdditionsTable(file);
    return t ? t->setMetadata(file, name, value) : kInvalid;
}

int32_t vrelStatFileEx(OssFileSystem *fs, const char *key, VrelFileStatEx *stat) noexcept {
    // Zeroed on every path, as vrelStatFile's record.
    if (stat != nullptr) *stat = VrelFileStatEx{};
    if (fs == nullptr) return kInvalid;
    vrelResetError();
    const vrel::FsAdditions *t = additionsTable(fs);
    return t ? t->statFileEx(fs, key, stat) : kInvalid;
}

int32_t vrelCountUnnamedKeys(OssFileSystem *fs, const char *prefix, int64_t *count) noexcept {
    // Zeroed on every path, so a refusal never reads as a count.
    if (count != nullptr) *count = 0;
    // A refusal therefore leaves *count at 0 with kInvalid returned, so the result has to be
    // looked at before a 0 is taken as a count.
    if (fs == nullptr) return kInvalid;
    vrelResetError();
    const vrel::FsAdditions *t = additionsTable(fs);
    return t ? t->countUnnamedKeys(fs, prefix, count) : kInvalid;
}

}  // extern "C"
