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

namespace {

// One operation of these in the shared attempt loop, each attempt starting with no code.
template <typename Attempt>
int32_t retried(Attempt &&attempt) {
    int32_t status = 0;
    return vrel::attemptLoop<int32_t>(0, status, [&](int32_t &code) -> int32_t {
        code = 0;
        return attempt(code);
    });
}

// Sets the attempt's code from the call's status and gives the operation's result: done
// for a status that succeeded, else the code, with its text recorded.
int32_t settle(const aos_status_t *s, int32_t &code, int32_t done = 0) noexcept {
    code = vrel::statusCode(s);
    if (vrel_is_success(code)) return done;
    vrel::recordStatusError(s);
    return code;
}

}  // namespace

extern "C" {

int32_t ossCreateDirectory(OssFileSystem *fs, const char *key) noexcept {
    return retried([&](int32_t &code) -> int32_t {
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
        return settle(s, code);
    });
}

int32_t ossExists(OssFileSystem *fs, const char *key) noexcept {
    return retried([&](int32_t &code) -> int32_t {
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
        if (vrel::statusCode(s) == vrel::http::kNotFound) {
            code = vrel::http::kNotFound;
            return 0;  // absent is an answer, not a failure
        }
        return settle(s, code, vrel::result::kExists);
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
    int32_t code = 0;
    const int32_t result = settle(s, code);
    if (status != nullptr) *status = code;
    return result;
}

int32_t ossDelete(OssFileSystem *fs, const char *key, int32_t by_prefix) noexcept {
    return retried([&](int32_t &code) { return _ossDelete(fs, key, by_prefix, &code); });
}

}  // extern "C"
