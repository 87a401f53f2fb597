// Copies made inside the service: one object, or every object under a prefix to the
// same relative key under another prefix, with a progress report after each object.
#include <apr_tables.h>

#include <cstdint>
#include <cstdio>
#include <cstring>

#include "oss/backend.h"
#include "oss/retry.h"
#include "vrel.h"

namespace {

// Bytes the key buffer holds beyond the stem and the rest of the listed key: one for
// the terminating NUL, and nine of slack, so that keys a few bytes longer than the first
// reuse the buffer instead of growing it at every object.
constexpr size_t kKeyRoom = 10;

// The destination-key buffer of one prefix copy: grown to exactly the need when a
// longer key comes, never shrunk.
struct KeyBuffer {
    char *text = nullptr;
    size_t capacity = 0;

    bool reserve(size_t need) noexcept {
        if (need <= capacity) return true;
        void *grown = text == nullptr ? VREL_ALLOC(need) : VREL_REALLOC(text, need);
        if (grown == nullptr) return false;
        text = static_cast<char *>(grown);
        capacity = need;
        return true;
    }
    ~KeyBuffer() {
        if (text != nullptr) VREL_FREE(text);
    }
};

}  // namespace

extern "C" {

int32_t _ossCopy(OssFileSystem *src, const char *src_key, OssFileSystem *dst, const char *dst_key,
                 int32_t *status) noexcept {
    if (src == nullptr || src_key == nullptr || dst == nullptr || dst_key == nullptr)
        return vrel::invalidArgument();
    // The request goes with the source's endpoint and credentials; of the destination
    // only the bucket is named.
    vrel::RequestScope scope(src);
    aos_table_t *headers = scope.headers(1);
    if (!scope.ready() || headers == nullptr) return vrel::outOfMemory();
    oss_request_options_t *options = scope.options();
    const aos_string_t dstBucket = vrel::serviceText(dst->bucket), dstObject = vrel::serviceText(dst_key);
    aos_table_t *respHeaders = nullptr;
    aos_status_t *answer =
        oss_copy_object(options, scope.bucket(), scope.object(src_key), &dstBucket, &dstObject, headers, &respHeaders);
    const int32_t code = vrel::statusCode(answer);
    if (status != nullptr) *status = code;
    if (vrel_is_success(code)) return 0;
    vrel::recordStatusError(answer);
    return code;
}

int32_t ossFileCopy(OssFileSystem *src, const char *src_key, OssFileSystem *dst, const char *dst_key) noexcept {
    int32_t status = 0;
    return vrel::attemptLoop<int32_t>(0, status, [&](int32_t &code) {
        return _ossCopy(src, src_key, dst, dst_key, &code);
    });
}

int32_t ossCopy(OssFileSystem *src, const char *src_prefix, OssFileSystem *dst, const char *dst_prefix,
                VrelProgressFn progress) noexcept {
    if (vrel::attemptsSwitchedOff()) return 0;
    // There is no key to derive without a destination prefix; nothing is listed.
    if (dst_prefix == nullptr) return vrel::invalidArgument();
    char *stem = vrelStringDump(dst_prefix);
    if (stem == nullptr) return vrel::outOfMemory();
    // The whole listing comes first, so copies made under the source prefix by this
    // very call are not copied again.
    int32_t count = -1;
    VrelFileInfo *records = ossListDirectoryEx(src, src_prefix, &count, VREL_LIST_NAME);
    if (records == nullptr || count <= 0) {
        vrelFreeFileInfo(records, count);
        VREL_FREE(stem);
        return 0;
    }

    // The "/" between prefix and rest is carried over once, from the listed key: the
    // source prefix gives it up and the stem loses one trailing "/".
    const size_t prefixLength = std::strlen(src_prefix);
    const size_t cut = prefixLength > 0 && src_prefix[prefixLength - 1] == '/' ? prefixLength - 1 : prefixLength;
    size_t stemLength = std::strlen(stem);
    if (stemLength > 0 && stem[stemLength - 1] == '/') stem[--stemLength] = '\0';

    KeyBuffer key;
    int32_t status = 0;
    int32_t result = 0;
    int32_t copied = 0;
    for (int32_t i = 0; i < count; ++i) {
        // Attempts switched off mid-copy (say, by the progress callback): stop before
        // this object with the nothing-done result, as every network operation does.
        if (vrel::attemptsSwitchedOff()) {
            result = 0;
            break;
        }
        const char *name = records[i].name;
        if (name == nullptr) {
            result = vrel::invalidArgument();
            break;
        }
        const size_t nameLength = std::strlen(name);
        const char *rest = name + (cut < nameLength ? cut : nameLength);
        const size_t need = stemLength + kKeyRoom + (nameLength - static_cast<size_t>(rest - name));
        if (!key.reserve(need)) {
            result = vrel::outOfMemory();
            break;
        }
        std::snprintf(key.text, key.capacity, "%s%s", stem, rest);

        result = vrel::attemptLoop<int32_t>(0, status, [&](int32_t &code) {
            return _ossCopy(src, name, dst, key.text, &code);
        });
        if (result != 0) break;
        ++copied;
        if (progress != nullptr)
            progress(static_cast<int32_t>(int64_t{copied} * 100 / count), count);
    }

    VREL_FREE(stem);
    vrelFreeFileInfo(records, count);
    return result;
}

}  // extern "C"
