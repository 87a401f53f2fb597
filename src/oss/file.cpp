// File handles of the object-storage backend: opening, collecting written bytes in
// memory, and storing them as one container per flush; discarding a file unstored; and
// storing an empty file.
#include <apr_tables.h>

#include <cstdint>
#include <cstring>
#include <utility>

#include "codec/container.h"
#include "codec/encoder.h"
#include "codec/methods.h"
#include "oss/backend.h"
#include "oss/retry.h"
#include "runtime/buffer_internal.h"
#include "runtime/messages.h"
#include "vrel.h"

namespace {

// A write file's buffer: the one its file system kept from an earlier file, whose pages
// are already mapped, or a new one.
VrelBuffer *writeBufferFor(OssFileSystem *fs) noexcept {
    VrelBuffer *kept = fs->keptWriteBuffer;
    if (kept == nullptr) return vrelBufferNew();
    fs->keptWriteBuffer = nullptr;
    kept->len = 0;
    return kept;
}

// A closed write file's buffer stays with its file system for the next file when it is
// within the bound and larger than the one kept already; one buffer is kept at most.
void keepOrFree(OssFileSystem *fs, VrelBuffer *buffer) noexcept {
    if (buffer->capacity <= vrel::kKeptWriteBufferLimit &&
        (fs->keptWriteBuffer == nullptr || fs->keptWriteBuffer->capacity < buffer->capacity))
        std::swap(fs->keptWriteBuffer, buffer);
    if (buffer != nullptr) vrelBufferFree(buffer);
}

void releaseFile(OssFile *file) noexcept {
    if (file->key != nullptr) VREL_FREE(file->key);
    if (file->writeBuffer != nullptr) {
        if ((file->flags & vrel::kOpenWriteOnly) != 0 && file->fs != nullptr)
            keepOrFree(file->fs, file->writeBuffer);
        else
            vrelBufferFree(file->writeBuffer);
    }
    if (file->readEtag != nullptr) VREL_FREE(file->readEtag);
    vrel::releaseMetadata(*file);
    VREL_FREE(file);
}

// The bytes one put sends, built afresh for every attempt so that a compression change
// made between attempts (or after the open) is the one used. A stored file goes as two
// body pieces, its header and the write buffer itself, so the file is never copied; a
// compressed one as its container.
class PutBody {
public:
    PutBody() noexcept = default;
    PutBody(const PutBody &) = delete;
    PutBody &operator=(const PutBody &) = delete;
    // The container lives until the put is over: the body pieces refer to its bytes.
    ~PutBody() { vrelBufferFree(container_); }

    // False (7 to return, the message recorded) when the file cannot be encoded.
    // Zstandard works in the file system's kept context.
    bool encode(const VrelBuffer &file, int32_t type, int32_t level, ZSTD_CCtx_s *&kept) noexcept {
        if (vrel::codec::storedType(type)) {
            vrel::codec::writeHeader(header_, VREL_COMPRESS_NONE, file.len);
            file_ = &file;
            return true;
        }
        container_ = vrel::codec::compressKeeping(&file, type, level, kept);
        if (container_ != nullptr) return true;
        vrelSetError("%s", vrel::msg::kFailedToCompress);
        return false;
    }

    // Puts the pieces on body; false without memory for them.
    bool pack(apr_pool_t *pool, aos_list_t *body) noexcept {
        aos_list_init(body);
        if (container_ != nullptr) return add(pool, body, container_->data, container_->len);
        // An empty file is its header alone.
        if (file_->len == 0) return add(pool, body, header_, sizeof header_);
        return add(pool, body, header_, sizeof header_) && add(pool, body, file_->data, file_->len);
    }

private:
    // Every piece fits an int: no container passes INT32_MAX bytes.
    static bool add(apr_pool_t *pool, aos_list_t *body, const uint8_t *bytes, uint32_t size) noexcept {
        aos_buf_t *buf = aos_buf_pack(pool, bytes, static_cast<int>(size));
        if (buf == nullptr) return false;
        aos_list_add_tail(&buf->node, body);
        return true;
    }

    uint8_t header_[vrel::codec::kHeaderSize] = {};
    const VrelBuffer *file_ = nullptr;
    VrelBuffer *container_ = nullptr;
};

// One put of an encoded container as the object key, with the header every stored file
// carries; leaves in status the code the service answered.
// The user metadata of file, when given, goes with it.
int32_t putContainer(OssFileSystem *fs, const char *key, PutBody &put, const OssFile *file, int32_t &status) noexcept {
    vrel::RequestScope scope(fs);
    oss_request_options_t *options = scope.options();
    aos_table_t *headers = scope.headers(1 + (file != nullptr ? file->metadataCount : 0));
    aos_list_t body;
    if (!scope.ready() || headers == nullptr || !put.pack(scope.pool(), &body)) return vrel::outOfMemory();
    apr_table_set(headers, "x-oss-meta-author", "oss");
    if (file != nullptr && !vrel::addMetadataHeaders(*file, scope.pool(), headers)) return vrel::outOfMemory();
    aos_table_t *respHeaders = nullptr;
    aos_status_t *answer = oss_put_object_from_buffer(options, scope.bucket(), scope.object(key), &body, headers, &respHeaders);
    status = vrel::statusCode(answer);
    if (!vrel_is_success(status)) {
        vrel::recordStatusError(answer);
        return status;
    }
    return vrel::result::kOk;
}

// One put of the whole write buffer; leaves in status the code the service answered.
int32_t flushAttempt(OssFile *file, int32_t &status) noexcept {
    if (file == nullptr) return vrel::invalidArgument();
    if ((file->flags & vrel::kOpenWriteOnly) == 0) {
        vrelSetError("%s", vrel::msg::kNotOpenForWrite);
        return vrel::result::kInvalidArgument;
    }
    if (file->writeBuffer == nullptr || file->writeBuffer->len == 0) return vrel::result::kOk;

    OssFileSystem *fs = file->fs;
    PutBody put;
    if (!put.encode(*file->writeBuffer, fs->compressType, fs->compressLevel, fs->keptZstdContext))
        return vrel::result::kEncodeFailed;
    const int32_t result = putContainer(fs, file->key, put, file, status);
    if (result == vrel::result::kOk) file->writeBuffer->len = 0;
    return result;
}

// One put of the stored container of an empty file.
int32_t storeEmptyAttempt(OssFileSystem *fs, const char *key, int32_t &status) noexcept {
    if (fs == nullptr || key == nullptr) return vrel::invalidArgument();
    const VrelBuffer empty{0, 0, nullptr};
    PutBody put;
    put.encode(empty, VREL_COMPRESS_NONE, 0, fs->keptZstdContext);  // the stored method never fails
    return putContainer(fs, key, put, nullptr, status);
}

}  // namespace

namespace vrel {

void releaseKeptMemory(OssFileSystem *fs) noexcept {
    if (fs->keptWriteBuffer != nullptr) vrelBufferFree(fs->keptWriteBuffer);
    fs->keptWriteBuffer = nullptr;
    codec::releaseZstdContext(fs->keptZstdContext);
}

}  // namespace vrel

extern "C" {

OssFile *ossOpenFile(OssFileSystem *fs, const char *key, int32_t flags, int32_t check_exists) noexcept {
    if (fs == nullptr || key == nullptr) {
        vrel::invalidArgument();
        return nullptr;
    }
    // Checked before the general flags test, so O_WRONLY|O_CREAT says what is missing.
    if ((flags & vrel::kOpenWriteFlags) == vrel::kOpenWriteOnly) {
        vrelSetError("%s", vrel::msg::kWronlyWithoutTrunc);
        return nullptr;
    }
    if (flags != 0 && flags != vrel::kOpenWriteFlags) {
        vrelSetError(vrel::msg::kInvalidFlags, flags);
        return nullptr;
    }
    // The existence test leaves its own message (or none for an absent object).
    if (flags == 0 && check_exists != 0 && ossExists(fs, key) != vrel::result::kExists) return nullptr;

    auto *file = static_cast<OssFile *>(VREL_ALLOC(sizeof(OssFile)));
    if (file == nullptr) {
        vrel::outOfMemory();
        return nullptr;
    }
    file->kind = 0;
    file->fs = fs;
    file->key = vrelStringDump(key);
    file->flags = flags;
    file->readOffset = 0;
    file->writeBuffer = flags != 0 ? writeBufferFor(fs) : vrelBufferNew();
    file->readState = 0;
    file->readRemaining = 0;
    file->readEtag = nullptr;
    file->pinned = 0;
    file->atMethod = vrel::kMethodUnlearned;
    file->atLength = 0;
    file->metadata = nullptr;
    file->metadataCount = 0;
    if (file->key == nullptr || file->writeBuffer == nullptr) {
        releaseFile(file);
        vrel::outOfMemory();
        return nullptr;
    }
    ++fs->openFiles;
    return file;
}

int32_t ossWrite(OssFile *file, const void *source, uint32_t count) noexcept {
    if (source == nullptr || count == 0 || file == nullptr) {
        vrel::invalidArgument();
        return vrel::result::kFileRefused;
    }
    if ((file->flags & vrel::kOpenWriteOnly) == 0) {
        vrelSetError("%s", vrel::msg::kNotOpenForWrite);
        return vrel::result::kFileRefused;
    }
    VrelBuffer *buffer = file->writeBuffer;
    if (buffer == nullptr) {
        vrel::outOfMemory();
        return vrel::result::kFileRefused;
    }
    const uint64_t total = uint64_t{buffer->len} + count;
    if (total > vrel::kMaxFileSize) {
        vrelSetError(vrel::msg::kFileTooLarge, buffer->len, count, vrel::kMaxFileSize);
        return vrel::result::kFileRefused;
    }
    // Grow first and append only when the room is there: a failed growth keeps every
    // byte already written and appends none of the new ones.
    if (!vrel::bufferReserve(buffer, static_cast<uint32_t>(total))) {
        vrel::outOfMemory();
        return vrel::result::kFileRefused;
    }
    vrelBufferAppend(buffer, source, count);
    return static_cast<int32_t>(count);
}

int32_t ossFlush(OssFile *file) noexcept {
    int32_t status = 0;
    return vrel::attemptLoop<int32_t>(0, status, [file](int32_t &code) {
        code = 0;
        return flushAttempt(file, code);
    });
}

int32_t ossStoreEmptyFile(OssFileSystem *fs, const char *key) noexcept {
    int32_t status = 0;
    return vrel::attemptLoop<int32_t>(0, status, [fs, key](int32_t &code) {
        code = 0;
        return storeEmptyAttempt(fs, key, code);
    });
}

int32_t ossCloseFile(OssFile *file) noexcept {
    if (file == nullptr) return vrel::result::kInvalidArgument;
    int32_t result = vrel::result::kOk;
    if ((file->flags & vrel::kOpenWriteOnly) != 0) result = ossFlush(file);
    // Released whatever the flush gave: the caller cannot use the handle again.
    ossDiscardFile(file);
    return result;
}

// Releases the handle as a close does after its flush, storing nothing: whatever the
// retry settings, no request is made. A write file's buffer stays with the file system
// for the next file, as on close.
int32_t ossDiscardFile(OssFile *file) noexcept {
    if (file == nullptr) return vrel::result::kInvalidArgument;
    if (file->fs != nullptr) --file->fs->openFiles;
    releaseFile(file);
    return vrel::result::kOk;
}

}  // extern "C"
