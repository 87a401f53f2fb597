// File handles of the object-storage backend: opening, collecting written bytes in
// memory, and storing them as one container per flush.
#include <apr_tables.h>

#include <cstdint>
#include <cstring>

#include "oss/backend.h"
#include "oss/retry.h"
#include "runtime/buffer_internal.h"
#include "runtime/messages.h"
#include "vrel.h"

namespace {

void releaseFile(OssFile *file) noexcept {
    if (file->key != nullptr) VREL_FREE(file->key);
    if (file->writeBuffer != nullptr) vrelBufferFree(file->writeBuffer);
    if (file->readEtag != nullptr) VREL_FREE(file->readEtag);
    VREL_FREE(file);
}

// Hands the container to the SDK. The body-piece length is an int, so a container
// beyond INT32_MAX bytes travels as several pieces of the same bytes, in order.
bool packBody(apr_pool_t *pool, aos_list_t *body, const VrelBuffer *container) noexcept {
    aos_list_init(body);
    uint32_t done = 0;
    do {
        uint32_t piece = container->len - done;
        if (piece > static_cast<uint32_t>(INT32_MAX)) piece = INT32_MAX;
        aos_buf_t *buf = aos_buf_pack(pool, container->data + done, static_cast<int>(piece));
        if (buf == nullptr) return false;
        aos_list_add_tail(&buf->node, body);
        done += piece;
    } while (done < container->len);
    return true;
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
    vrel::RequestScope scope(fs);

    // Encoded afresh on every attempt, so a compression change made between attempts
    // (or after the open) is the one used.
    VrelBuffer *container = vrelBufferCompress(file->writeBuffer, fs->compressType, fs->compressLevel);
    if (container == nullptr) {
        vrelSetError("%s", vrel::msg::kFailedToCompress);
        return vrel::result::kEncodeFailed;
    }

    int32_t result = vrel::result::kOk;
    oss_request_options_t *options = scope.options();
    aos_table_t *headers = scope.headers(1);
    aos_list_t body;
    if (!scope.ready() || headers == nullptr || !packBody(scope.pool(), &body, container)) {
        result = vrel::outOfMemory();
    } else {
        aos_string_t bucket;
        aos_string_t object;
        aos_str_set(&bucket, fs->bucket);
        aos_str_set(&object, file->key);
        apr_table_set(headers, "x-oss-meta-author", "oss");
        aos_table_t *respHeaders = nullptr;
        aos_status_t *answer =
            oss_put_object_from_buffer(options, &bucket, &object, &body, headers, &respHeaders);
        status = vrel::statusCode(answer);
        if (vrel::isSuccess(status)) {
            file->writeBuffer->len = 0;
        } else {
            vrel::recordStatusError(answer);
            result = status;
        }
    }
    // The body piece refers to the container's bytes, so they live until the put is over.
    vrelBufferFree(container);
    return result;
}

}  // namespace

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
    file->writeBuffer = vrelBufferNew();
    file->readState = 0;
    file->readRemaining = 0;
    file->readEtag = nullptr;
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

int32_t ossCloseFile(OssFile *file) noexcept {
    if (file == nullptr) return vrel::result::kInvalidArgument;
    int32_t result = vrel::result::kOk;
    if ((file->flags & vrel::kOpenWriteOnly) != 0) result = ossFlush(file);
    // Released whatever the flush gave: the caller cannot use the handle again.
    if (file->fs != nullptr) --file->fs->openFiles;
    releaseFile(file);
    return result;
}

}  // extern "C"
