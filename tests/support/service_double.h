// A scripted stand-in for the object-storage calls, for backend tests: answers are
// queued per kind of call, every call is recorded with what it was given, and the
// pauses of the attempt loop are captured (apr_sleep is wrapped at link time) so no
// test sleeps.
// Everything the double returns lives exactly as long as the request pool, and the
// aos_string_t texts of a listing page carry no terminating NUL (the seam promises none).
#ifndef VREL_TESTS_SERVICE_DOUBLE_H
#define VREL_TESTS_SERVICE_DOUBLE_H

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "vrel.h"

namespace vrel::testing {

enum class Call { Put, Get, Acl, Delete, DeletePrefix, List, Copy };

struct ListEntry {
    std::string key;
    int64_t size = 0;
    std::string owner;        // owner display name
    std::string lastModified = {};  // as the listing gives it (ISO 8601); empty: none
};

// What one call answers. Unscripted calls answer 200 with nothing.
struct Answer {
    int code = 200;
    std::string errorMsg;                // status error_msg (empty: NULL)
    std::vector<std::string> body;       // body pieces of a get, in order
    std::vector<ListEntry> entries;      // listing page
    std::vector<std::string> commonPrefixes;  // its common prefixes (given whatever was asked)
    bool truncated = false;
    std::string nextMarker;
    int leftOut = 0;                     // entries the page says it left out (NUL keys)
    bool noStatus = false;               // the call returns a NULL status pointer
    std::map<std::string, std::string> responseHeaders;  // handed back in resp_headers
    // Facts of a get that asks for them: the object's whole size (-1: the answer tells
    // none; unscripted, the empty whole object answered), and its "ETag" and
    // "Last-Modified" taken from responseHeaders.
    int64_t objectSize = 0;
};

// An answer of just a status code and its message; spares a designated initialiser
// (which -Wmissing-field-initializers flags) at every queue().
inline Answer statusAnswer(int code, std::string errorMsg = {}) {
    Answer a;
    a.code = code;
    a.errorMsg = std::move(errorMsg);
    return a;
}

// Everything a call was given.
struct Recorded {
    Call call;
    std::string bucket;
    std::string key;                          // object key, or prefix of a prefix delete
    std::map<std::string, std::string> headers;
    std::string body;                         // put body bytes, pieces joined
    size_t bodyPieces = 0;
    std::vector<const uint8_t *> pieceStarts; // where each put piece's bytes were
    std::vector<size_t> supplied;             // room of each empty piece a get was given
    std::string prefix, marker, delimiter;    // listing parameters
    int maxRet = 0;
    int fields = -1;                          // the listing's OSS_LIST_* texts asked for
    std::string srcBucket, srcKey;            // copy source (bucket/key are the destination)
    std::string endpoint, keyId, secret;      // from the request options' config
    bool hasToken = false;
    std::string token;
    int isCname = -1;
};

class ServiceDouble {
public:
    // Forgets every queued answer, recorded call, pause and counter; init answers 0.
    // Whether supplied pieces are filled is kept: a test sets it once.
    static void reset();
    static void queue(Call call, Answer answer);
    // Queues the same answer n times.
    static void queue(Call call, Answer answer, int times);
    static const std::vector<Recorded> &calls();
    static std::vector<Recorded> callsOf(Call call);
    // Pauses in microseconds, in the order they were asked for.
    static const std::vector<int64_t> &sleeps();
    // Runs at every pause, after it is recorded: lets a test change the settings while
    // an attempt loop is running.
    static void onSleep(std::function<void(int64_t)> hook);
    static int initCount();
    static int deinitCount();
    // What the next aos_http_io_initialize calls return (0 = ready).
    static void setInitResult(int result);
    // Whether a get fills the pieces the caller put on its body list before the call
    // (pos == last == start, end > start) first, as the seam allows (the default), or
    // leaves them empty and hands every byte back in pieces of its own.
    static void fillSuppliedPieces(bool fill);
    // Request pools (pools given to oss_request_options_create) not yet destroyed.
    // Everything the double hands out lives exactly as long as that pool, so a read
    // after the pool is gone shows under AddressSanitizer.
    static int livePools();
};

// Puts the retry settings back as they were when a test ends.
class ScopedRetrySettings {
public:
    ScopedRetrySettings();
    ~ScopedRetrySettings();
    ScopedRetrySettings(const ScopedRetrySettings &) = delete;
    ScopedRetrySettings &operator=(const ScopedRetrySettings &) = delete;

private:
    int32_t size_;
    int32_t interval_;
};

// A file-system handle that is closed when the test lets go of it.
struct FsCloser {
    void operator()(OssFileSystem *fs) const { ossCloseFS(fs); }
};
using FsHandle = std::unique_ptr<OssFileSystem, FsCloser>;

// A handle on bucket "bkt" at endpoint "ep" with key pair "id"/"secret" and no token.
inline FsHandle makeFs(const char *bucket = "bkt", const char *token = nullptr) {
    return FsHandle(ossCreateFS("ep", "id", "secret", bucket, token));
}

}  // namespace vrel::testing

#endif
