// Namespace operations: directory markers, existence tests and deletion of one object or
// of a whole prefix. Each request runs in the shared attempt loop, every attempt in a
// fresh request pool that is gone again before the attempt ends.
#include <apr_strings.h>
#include <apr_tables.h>

#include <cstring>

#include "oss/backend.h"
#include "oss/retry.h"
#include "service_calls.h"
#include "runtime/messages.h"
#include "vrel.h"

using vrel::invalidArgument;

extern "C" {

int32_t ossCreateDirectory(OssFileSystem *fs, const char *key) noexcept {
    int32_t status = 0;
    return vrel::attemptLoop<int32_t>(0, status, [&](int32_t &code) -> int32_t {
        code = 0;
        // An empty key has no last character to test, and "/" is no directory of anyone's.
        if (fs == nullptr || key == nullptr || key[0] == '\0') return invalidArgument();
        vrel::RequestScope scope(fs);
        aos_table_t *headers = scope.headers(0);
        if (!scope.ready() || headers == nullptr) return vrel::outOfMemory();
        oss_request_options_t *options = scope.options();

        size_t keyLength = std::strlen(key);
        const char *markerKey = key;
        if (key[keyLength - 1] != '/') {
            char *withSlash = static_cast<char *>(apr_palloc(options->pool, keyLength + 2));
            if (withSlash == nullptr) return vrel::outOfMemory();
            apr_snprintf(withSlash, keyLength + 2, "%s/", key);
            markerKey = withSlash;
        }
        // A marker is an empty object with none of the headers a stored file carries.
        aos_list_t body;
        aos_list_init(&body);
        aos_table_t *respHeaders = nullptr;
        aos_status_t *s =
            oss_put_object_from_buffer(options, scope.bucket(), scope.object(markerKey), &body, headers, &respHeaders);
        code = vrel::statusCode(s);
        if (vrel_is_success(code)) return 0;
        vrel::recordStatusError(s);
        return code;
    });
}

int32_t ossExists(OssFileSystem *fs, const char *key) noexcept {
    int32_t status = 0;
    return vrel::attemptLoop<int32_t>(0, status, [&](int32_t &code) -> int32_t {
        code = 0;
        if (fs == nullptr || key == nullptr) return invalidArgument();
        vrel::RequestScope scope(fs);
        if (!scope.ready()) return vrel::outOfMemory();
        oss_request_options_t *options = scope.options();

        aos_string_t acl;
        acl.len = 0;
        acl.data = nullptr;
        aos_table_t *respHeaders = nullptr;
        // Only the status of the access-control query matters: it tells whether the
        // object is there without fetching any of it.
        aos_status_t *s = oss_get_object_acl(options, scope.bucket(), scope.object(key), &acl, &respHeaders);
        code = vrel::statusCode(s);
        if (vrel_is_success(code)) return vrel::result::kExists;
        if (code == vrel::http::kNotFound) return 0;  // absent is an answer, not a failure
        vrel::recordStatusError(s);
        return code;
    });
}

int32_t _ossDelete(OssFileSystem *fs, const char *key, int32_t by_prefix, int32_t *status) noexcept {
    if (fs == nullptr || key == nullptr) return invalidArgument();
    vrel::RequestScope scope(fs);
    if (!scope.ready()) return vrel::outOfMemory();
    oss_request_options_t *options = scope.options();

    aos_status_t *s;
    if (by_prefix != 0) {
        // The prefix goes as given: "logs" also takes "logs.txt" and "logs-old/x".
        s = oss_delete_objects_by_prefix(options, scope.bucket(), scope.object(key));
    } else {
        aos_table_t *respHeaders = nullptr;
        s = oss_delete_object(options, scope.bucket(), scope.object(key), &respHeaders);
    }
    int32_t code = vrel::statusCode(s);
    if (status != nullptr) *status = code;
    if (vrel_is_success(code)) return 0;
    vrel::recordStatusError(s);
    return code;
}

int32_t ossDelete(OssFileSystem *fs, const char *key, int32_t by_prefix) noexcept {
    int32_t status = 0;
    return vrel::attemptLoop<int32_t>(0, status, [&](int32_t &code) {
        return _ossDelete(fs, key, by_prefix, &code);
    });
}

}  // extern "C"
