// File-system handles: creation and release, the process-wide start and stop of the
// HTTP layer, and the per-request context (pool and request options) that every
// attempt of every operation builds afresh. Also the one place a failed status is
// turned into the last-error text.
#include <apr_pools.h>
#include <apr_tables.h>

#include <cstring>

#include "oss/backend.h"
#include "service_calls.h"
#include "runtime/buffer_internal.h"
#include "runtime/limits.h"
#include "runtime/messages.h"
#include "runtime/results.h"
#include "vrel.h"

namespace {

// File-system handles alive in the process; the HTTP layer is up while it is not 0.
int32_t gHttpIoRefs = 0;

void releaseTexts(OssFileSystem *fs) noexcept {
    char *texts[] = {fs->endpoint, fs->accessKeySecret, fs->accessKeyId, fs->bucket, fs->securityToken};
    for (char *text : texts)
        if (text != nullptr) VREL_FREE(text);
}

void dropHttpIoRef() noexcept {
    if (gHttpIoRefs == 0) return;
    if (--gHttpIoRefs == 0) aos_http_io_deinitialize();
}

}  // namespace

namespace vrel {

RequestScope::RequestScope(OssFileSystem *fs) noexcept : fs_(fs), bucket_(serviceText(fs->bucket)) {
    ossClosePool(fs);
    ossInitPool(fs);
    options_ = ossInitOption(fs);
}

aos_table_t *RequestScope::headers(int room) const noexcept {
    return fs_->pool != nullptr ? apr_table_make(fs_->pool, room) : nullptr;
}

uint8_t *readScratch(OssFileSystem *fs, uint32_t size) noexcept {
    if (size > kKeptReadScratchLimit) return nullptr;
    VrelBuffer *&kept = fs->keptReadScratch;
    if (kept != nullptr && kept->capacity >= size) return kept->data;
    VrelBuffer *fresh = bufferOfExactly(size);
    if (fresh == nullptr) return nullptr;
    vrelBufferFree(kept);
    kept = fresh;
    return kept->data;
}

int32_t invalidArgument() noexcept {
    vrelSetError("%s", msg::kInvalidArgument);
    return result::kInvalidArgument;
}

int32_t outOfMemory() noexcept {
    vrelSetError("%s", msg::kOutOfMemory);
    return result::kOutOfMemory;
}

void recordStatusError(const aos_status_t *status) noexcept {
    if (status == nullptr) {
        vrelSetError(msg::kErrorCode, kNoStatusCode, msg::kNoStatus);
        return;
    }
    const char *text = status->error_msg;
    if (text == nullptr || text[0] == '\0') text = msg::kNoStatusMessage;
    vrelSetError(msg::kErrorCode, status->code, text);
}

}  // namespace vrel

extern "C" {

OssFileSystem *ossCreateFS(const char *endpoint, const char *access_key_id,
                           const char *access_key_secret, const char *bucket,
                           const char *security_token) noexcept {
    vrelResetError();
    if (endpoint == nullptr || access_key_id == nullptr || access_key_secret == nullptr ||
        bucket == nullptr) {
        vrelSetError("%s", vrel::msg::kInvalidArgument);
        return nullptr;
    }
    if (gHttpIoRefs == 0) {
        // A failed start leaves the count at 0 so the next creation tries again.
        if (aos_http_io_initialize() != 0) {
            vrelSetError("%s", vrel::msg::kFailedToInit);
            return nullptr;
        }
        gHttpIoRefs = 1;
    } else {
        ++gHttpIoRefs;
    }

    auto *fs = static_cast<OssFileSystem *>(VREL_ALLOC(sizeof(OssFileSystem)));
    if (fs == nullptr) {
        dropHttpIoRef();
        vrelSetError("%s", vrel::msg::kOutOfMemory);
        return nullptr;
    }
    std::memset(fs, 0, sizeof(*fs));
    fs->kind = 0;
    fs->endpoint = vrelStringDump(endpoint);
    fs->accessKeyId = vrelStringDump(access_key_id);
    fs->accessKeySecret = vrelStringDump(access_key_secret);
    fs->bucket = vrelStringDump(bucket);
    fs->securityToken = security_token != nullptr ? vrelStringDump(security_token) : nullptr;
    // A handle with a missing text would fail on its first request; refuse it now.
    if (fs->endpoint == nullptr || fs->accessKeyId == nullptr || fs->accessKeySecret == nullptr ||
        fs->bucket == nullptr || (security_token != nullptr && fs->securityToken == nullptr)) {
        releaseTexts(fs);
        VREL_FREE(fs);
        dropHttpIoRef();
        vrelSetError("%s", vrel::msg::kOutOfMemory);
        return nullptr;
    }
    return fs;
}

int32_t ossCloseFS(OssFileSystem *fs) noexcept {
    if (fs == nullptr) return vrel::result::kInvalidArgument;
    if (fs->openFiles != 0) {
        vrelSetError("%s", vrel::msg::kFilesStillOpen);
        return vrel::result::kFilesStillOpen;
    }
    releaseTexts(fs);
    ossClosePool(fs);
    vrel::releaseKeptMemory(fs);
    vrelBufferFree(fs->keptReadScratch);
    if (fs->poolAllocator != nullptr) apr_allocator_destroy(fs->poolAllocator);
    VREL_FREE(fs);
    dropHttpIoRef();
    return 0;
}

int32_t ossSetCompressType(OssFileSystem *fs, int32_t type, int32_t level) noexcept {
    if (fs == nullptr) return vrel::invalidArgument();
    int32_t previous = fs->compressType;
    fs->compressType = type;
    fs->compressLevel = level;
    return previous;
}

int32_t ossInitPool(OssFileSystem *fs) noexcept {
    if (fs == nullptr) return vrel::invalidArgument();
    if (fs->pool != nullptr) return 0;
    // A pool under APR's global one takes the global allocator's lock as it is made and
    // again as it is destroyed, and hands its memory to whichever thread asks next: with
    // a request pool per attempt, threads that each use their own file system would
    // queue on that one lock. The handle's own allocator has none, and keeps a bounded
    // amount of memory for its next request.
    if (fs->poolAllocator == nullptr && apr_allocator_create(&fs->poolAllocator) == APR_SUCCESS)
        apr_allocator_max_free_set(fs->poolAllocator, vrel::kKeptRequestPoolBytes);
    if (fs->poolAllocator != nullptr) apr_pool_create_unmanaged_ex(&fs->pool, nullptr, fs->poolAllocator);
    else apr_pool_create_ex(&fs->pool, nullptr, nullptr, nullptr);
    return 0;
}

void ossClosePool(OssFileSystem *fs) noexcept {
    if (fs == nullptr || fs->pool == nullptr) return;
    apr_pool_destroy(fs->pool);
    fs->pool = nullptr;
}

}  // extern "C"

namespace {

// Request options built from the handle in its own pool; NULL without memory. The texts
// are referenced, not copied: the handle outlives every request.
oss_request_options_t *optionsInHandlePool(OssFileSystem *fs) noexcept {
    oss_request_options_t *options = fs->pool != nullptr ? oss_request_options_create(fs->pool) : nullptr;
    if (options == nullptr) return nullptr;
    options->config = oss_config_create(options->pool);
    options->ctl = aos_http_controller_create(options->pool);
    if (options->config == nullptr || options->ctl == nullptr) return nullptr;
    aos_str_set(&options->config->endpoint, fs->endpoint);
    aos_str_set(&options->config->access_key_id, fs->accessKeyId);
    aos_str_set(&options->config->access_key_secret, fs->accessKeySecret);
    if (fs->securityToken != nullptr) aos_str_set(&options->config->sts_token, fs->securityToken);
    options->config->is_cname = 0;
    return options;
}

}  // namespace

extern "C" {

oss_request_options_t *ossInitOption(OssFileSystem *fs) noexcept {
    if (fs == nullptr) {
        vrelSetError("%s", vrel::msg::kInvalidArgument);
        return nullptr;
    }
    if (fs->pool == nullptr) ossInitPool(fs);
    return optionsInHandlePool(fs);
}

}  // extern "C"

