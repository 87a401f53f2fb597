// The object-storage backend's records and the pieces its operations share: the
// file-system and file handles, and the frame of every request attempt.
#ifndef VREL_OSS_BACKEND_H
#define VREL_OSS_BACKEND_H

#include <cstdint>

#include "service_calls.h"
#include "runtime/results.h"
#include "vrel.h"

struct ZSTD_CCtx_s;

// A file system on one bucket. Field order is part of the contract: the entry points
// read the kind byte first.
struct OssFileSystem {
    uint8_t kind;              // backend number; 0 is object storage
    int32_t openFiles;         // OssFile handles open on this file system
    int32_t compressType;      // 1 LZ4, 2 Zstandard, other values stored
    int32_t compressLevel;     // Zstandard level
    char *endpoint;
    char *accessKeyId;
    char *accessKeySecret;
    char *securityToken;       // NULL when the creator gave none
    char *bucket;
    apr_pool_t *pool;          // pool of the request in progress; NULL between requests
    // Where the request pools' memory comes from and returns to: the handle's own, with
    // no lock, since one thread uses a file system (ossInitPool). Owned, or NULL.
    apr_allocator_t *poolAllocator;
    // Kept between files (the bounds are in runtime/limits.h), released by ossCloseFS:
    VrelBuffer *keptWriteBuffer;       // a closed write file's buffer, for the next one; owned, or NULL
    ZSTD_CCtx_s *keptZstdContext;      // the flushes' Zstandard context; owned, or NULL
    VrelBuffer *keptReadScratch;       // where a compressed file's answer lands (readScratch); owned, or NULL
};

// A file opened on a file system, for reading (flags 0) or writing (flags 0x201).
struct OssFile {
    uint8_t kind;              // always 0
    OssFileSystem *fs;         // not owned
    char *key;                 // owned copy of the object key
    int32_t flags;
    int32_t readOffset;        // object bytes fetched by successful reads, header included
    VrelBuffer *writeBuffer;   // bytes written and not yet stored; owned
    int32_t readState;         // how a read at a non-zero offset is to be served
    uint32_t readRemaining;    // bytes of a stored file its header declared and no read delivered yet
    char *readEtag;            // ETag of the first answer, which continued reads must match; owned, or NULL
    // Set by reads at an offset (and the version query), whose first request learns the
    // object's version and header: every later request of the handle then sends If-Match.
    int32_t pinned;            // 1 once the version is learned
    int32_t atMethod;          // the learned header's method, VREL_METHOD_NOT_CONTAINER, or kMethodUnlearned
    uint32_t atLength;         // the learned header's declared length
    // User metadata a write file stores with every flush: "name\0value\0" items, names
    // lower-case; owned, or NULL.
    char *metadata;
    int32_t metadataCount;     // items at metadata
};

// The backend functions of the additions (src/dispatch/additions.h), which the library
// does not export under their own names.
extern "C" {
int32_t ossStoreEmptyFile(OssFileSystem *fs, const char *key) noexcept;
int32_t ossStatFile(OssFileSystem *fs, const char *key, VrelFileStat *stat) noexcept;
int32_t ossDiscardFile(OssFile *file) noexcept;
VrelDirEntry *ossListLevel(OssFileSystem *fs, const char *prefix, int32_t *count, int32_t flags) noexcept;
VrelDirEntry *ossListLevelPage(OssFileSystem *fs, const char *prefix, const char *marker, int32_t *count,
                               int32_t flags, char **next_marker) noexcept;
int32_t ossReadAt(OssFile *file, uint64_t offset, void *destination, uint32_t capacity, uint32_t *delivered) noexcept;
int32_t ossFileEtag(OssFile *file, char *etag, size_t room) noexcept;
int32_t ossSetFileMetadata(OssFile *file, const char *name, const char *value) noexcept;
int32_t ossStatFileEx(OssFileSystem *fs, const char *key, VrelFileStatEx *stat) noexcept;
int32_t ossCountUnnamedKeys(OssFileSystem *fs, const char *prefix, int64_t *count) noexcept;
}

namespace vrel {

inline constexpr int32_t kOpenWriteOnly = 0x1;
inline constexpr int32_t kOpenTruncate = 0x200;
inline constexpr int32_t kOpenWriteFlags = kOpenWriteOnly | kOpenTruncate;

// A text as the service calls take it, referenced, not copied: the handle's texts and the
// caller's keys outlive every request.
inline aos_string_t serviceText(const char *text) noexcept {
    aos_string_t s;
    aos_str_set(&s, text);
    return s;
}

// The frame of one request attempt on a file system: the pool an earlier attempt left is
// dropped, a fresh one is made and the request options are built from the handle; the
// pool is destroyed when the scope ends, whichever way it ends. It also names the
// handle's bucket and the attempt's key for the service calls. Without memory for the
// options, ready() is false and the attempt sends nothing.
class RequestScope {
public:
    explicit RequestScope(OssFileSystem *fs) noexcept;
    ~RequestScope() { ossClosePool(fs_); }
    RequestScope(const RequestScope &) = delete;
    RequestScope &operator=(const RequestScope &) = delete;

    bool ready() const noexcept { return options_ != nullptr; }
    oss_request_options_t *options() const noexcept { return options_; }
    apr_pool_t *pool() const noexcept { return fs_->pool; }
    // A header table in the request's pool with room for `room` entries, or NULL.
    aos_table_t *headers(int room) const noexcept;
    // The handle's bucket, and a key in it, as the service calls name them.
    const aos_string_t *bucket() const noexcept { return &bucket_; }
    const aos_string_t *object(const char *key) noexcept {
        object_ = serviceText(key);
        return &object_;
    }

private:
    OssFileSystem *fs_;
    oss_request_options_t *options_ = nullptr;
    aos_string_t bucket_;
    aos_string_t object_ = {0, nullptr};
};

// What the first bytes of an object say it is: a container's method and declared
// length, or VREL_METHOD_NOT_CONTAINER with length 0 for fewer than a header's bytes,
// another magic, a version or method this library does not write, or a length past the
// largest file (no read accepts it).
inline constexpr int32_t kMethodUnlearned = -2;
struct ContainerHeader {
    int32_t method = VREL_METHOD_NOT_CONTAINER;
    uint32_t length = 0;
};
ContainerHeader readContainerHeader(const uint8_t *header, uint32_t got) noexcept;

// Makes the first length bytes of etag the read file's ETag (none for 0), replacing the
// one it had (src/oss/read.cpp); false, with the message, without memory for it.
bool keepEtag(OssFile *file, const char *etag, size_t length) noexcept;

// The user metadata of a write file (src/oss/metadata.cpp): put on a put's headers as
// x-oss-meta-NAME (false without memory), and released with the file.
bool addMetadataHeaders(const OssFile &file, apr_pool_t *pool, aos_table_t *headers) noexcept;
void releaseMetadata(OssFile &file) noexcept;
// The metadata table of an answer as the caller's items, sorted by name, in one block
// through VREL_ALLOC (src/oss/metadata.cpp); false without memory.
bool copyMetadata(const aos_table_t *table, VrelFileStatEx &stat) noexcept;

// Releases what the file system keeps between files (the write buffer, the Zstandard
// context), through the allocator hooks.
void releaseKeptMemory(OssFileSystem *fs) noexcept;

// Room for a read's answer of size bytes that a compressing file system keeps between
// reads, so a compressed file lands in warm memory and decodes from there: the kept
// scratch, replaced by one of exactly size bytes when it is smaller. NULL (nothing kept
// changes) beyond kKeptReadScratchLimit or without memory; ossCloseFS releases it.
uint8_t *readScratch(OssFileSystem *fs, uint32_t size) noexcept;

// The code a request is judged by. A call that hands back no status at all is taken
// as a transport failure worth another try.
inline constexpr int32_t kNoStatusCode = VREL_HTTP_INTERNAL;
inline int32_t statusCode(const aos_status_t *status) noexcept {
    return status != nullptr ? status->code : kNoStatusCode;
}

// Records "Error code %d : %s" for a failed status (a NULL status as kNoStatusCode); the
// text must be formatted while the status (which lives in the pool) still exists.
void recordStatusError(const aos_status_t *status) noexcept;

// Record the refusal's message and return the code that goes with it.
int32_t invalidArgument() noexcept;
int32_t outOfMemory() noexcept;

}  // namespace vrel

#endif
