// The object-storage calls the backend makes, and the types they speak: the one seam
// between libvrel and the outside world. http/ implements it over HTTP; tests/support/
// implements it as a scripted double. Everything a call returns lives in the
// request's APR pool.
#ifndef VREL_SEAM_SERVICE_CALLS_H
#define VREL_SEAM_SERVICE_CALLS_H

#include <apr_pools.h>
#include <apr_tables.h>
#include <apr_time.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef apr_pool_t aos_pool_t;
typedef apr_table_t aos_table_t;

// A borrowed run of bytes; data need not be NUL-terminated.
typedef struct aos_string_s {
    int len;     // bytes at data; 0 or less is the empty text
    char *data;  // NULL only when len is 0
} aos_string_t;

// Intrusive circular doubly linked list; an empty list's head points to itself.
typedef struct aos_list_s {
    struct aos_list_s *next;
    struct aos_list_s *prev;
} aos_list_t;

// One piece of a body: the bytes from pos up to (not including) last. start and end
// bound the piece's storage.
typedef struct aos_buf_s {
    aos_list_t node;  // its place on the body's list; first, so a list node is the piece
    uint8_t *pos;     // the first byte of the piece's content
    uint8_t *last;    // one past its last byte
    uint8_t *start;   // where its storage begins
    uint8_t *end;     // where its storage ends: a get fills a supplied piece up to here
} aos_buf_t;

// The outcome of one request. code is the HTTP status of the answer, or a negative
// transport code when there was none to report. error_code and error_msg come from the
// service's error body (or the transport's own words); either may be NULL.
//
// The HTTP layer reads at most 8 MiB of an answer it parses itself (a listing page, an
// ACL, a copy or multi-delete result), 64 KiB of an error document and 64 KiB of answer
// headers; past that, and for a listing page that names a key outside the requested
// prefix, not after the marker or holding a NUL byte, or a truncated page with no
// entries, code is -986.
typedef struct aos_status_s {
    int code;          // what the backend judges and retries by
    char *error_code;  // the service's name for the failure, as NoSuchKey
    char *error_msg;   // the words the backend records as the last error
    char *req_id;      // the service's id of the request, to trace a failure by
} aos_status_t;

// Where the requests go and as whom they are signed; the texts stay the caller's.
typedef struct oss_config_s {
    aos_string_t endpoint;           // "host", "host:port", "http://..." or "https://..."
    aos_string_t access_key_id;      // named in every request's signature
    aos_string_t access_key_secret;  // signs every request; never in a status
    aos_string_t sts_token;          // a temporary credential's token, sent with every
                                     // request when not empty
    // 1: the endpoint is the bucket's own host name, so the bucket is named in neither
    // host nor path. 0 (what the backend sets): the bucket goes in front of the host, or
    // into the path when the host is an IP literal or localhost.
    int is_cname;
} oss_config_t;

// Per-request transport settings. Timeouts are in milliseconds; 0 means the layer's
// default.
typedef struct aos_http_controller_s {
    int64_t connect_timeout_ms;  // longest wait for a connection: name, TCP and TLS
    int64_t stall_timeout_ms;    // longest a transfer may go on moving under 1 KiB/s
    // A get calls this, when not NULL, each time it has filled one of the caller's
    // supplied pieces to its end, before it takes the next one. The caller may then point
    // supplied pieces that are still empty at other storage (start, pos, last and end
    // together, still empty), so where the rest of an answer lands can depend on its
    // first bytes. user is piece_filled_user.
    void (*piece_filled)(void *user, const aos_buf_t *piece);
    void *piece_filled_user;
} aos_http_controller_t;

// What every request call is given. config and pool are needed; ctl may be NULL.
typedef struct oss_request_options_s {
    oss_config_t *config;        // where and as whom
    aos_http_controller_t *ctl;  // timeouts; NULL gives the layer's defaults
    aos_pool_t *pool;            // where everything a call hands back lives
} oss_request_options_t;

// One object of a listing page, its texts as the service sent them (keys decoded). The
// texts carry no terminating NUL; a text the page was not asked for (fields) is empty,
// len 0 and data NULL.
typedef struct oss_list_object_content_s {
    aos_list_t node;                  // its place on the page's object_list; first
    aos_string_t key;                 // the object's whole key: a record's name
    aos_string_t last_modified;       // ISO 8601: a record's time (VREL_LIST_MTIME)
    int64_t size;                     // bytes stored: a record's size; always filled
    aos_string_t owner_display_name;  // the owner's name: a record's owner
} oss_list_object_content_t;

// The texts of its entries a listing page is asked to fill (oss_list_object_params_t's
// fields): a caller that needs no names, owners or times saves the layer reading and
// keeping them. The layer still reads every key to check the page against its request.
enum {
    OSS_LIST_KEY = 1,            // key
    OSS_LIST_LAST_MODIFIED = 2,  // last_modified
    OSS_LIST_OWNER = 4,          // owner_display_name
    OSS_LIST_ALL_TEXTS = OSS_LIST_KEY | OSS_LIST_LAST_MODIFIED | OSS_LIST_OWNER
};

// One common prefix of a listing page asked with a delimiter: the keys under the prefix
// whose rest holds the delimiter, rolled up into one entry that ends in it.
typedef struct oss_list_object_common_prefix_s {
    aos_list_t node;      // its place on the page's common_prefix_list; first
    aos_string_t prefix;  // the rolled-up text, the listing's prefix included (decoded)
} oss_list_object_common_prefix_t;

// Parameters of one listing page, and its answer.
typedef struct oss_list_object_params_s {
    aos_string_t prefix;       // the keys listed begin with it
    aos_string_t marker;       // the page starts after this key; empty: at the first
    aos_string_t delimiter;    // empty: a flat page; else keys whose rest (past the prefix)
                               // holds it come as common prefixes, each counted once
                               // against max_ret as a key is
    int max_ret;               // most entries the page may hold (a longer one is cut);
                               // 0 or less: as many as the service sends
    int fields;                // the OSS_LIST_* texts the entries carry; others are empty
    int truncated;             // 1 when more entries follow
    aos_string_t next_marker;  // where the next page starts: the marker to ask it with;
                               // it lives in the request's pool, past the page
    aos_list_t object_list;    // the page's oss_list_object_content_t, as the service
                               // ordered them
    aos_list_t common_prefix_list;  // the page's oss_list_object_common_prefix_t, as the
                                    // service ordered them; empty for a flat page
    int left_out;              // entries of the page (keys and common prefixes) left off
                               // its lists because they hold a NUL byte, which no C text
                               // carries; counted against max_ret as the others
} oss_list_object_params_t;

// List helpers shared by every side of the seam.
static inline void aos_list_init(aos_list_t *head) {
    head->next = head;
    head->prev = head;
}
static inline int aos_list_empty(const aos_list_t *head) { return head->next == head; }
static inline void aos_list_add_tail(aos_list_t *node, aos_list_t *head) {
    node->prev = head->prev;
    node->next = head;
    head->prev->next = node;
    head->prev = node;
}
static inline void aos_str_set(aos_string_t *s, const char *text) {
    s->data = (char *)text;
    s->len = text ? (int)__builtin_strlen(text) : 0;
}

// The negative status codes of a request that has no HTTP answer to report, named once
// for both sides of the seam. The layer gives them; the backend retries those that may
// pass on another try (connect, internal, timeout, broken exchange, answer not understood).
enum {
    VREL_HTTP_CONNECT_FAILED = -998,
    VREL_HTTP_INTERNAL = -996,
    VREL_HTTP_TIMED_OUT = -995,
    VREL_HTTP_INVALID_ARGUMENT = -994,  // refused before anything was sent
    VREL_HTTP_BROKEN_EXCHANGE = -992,
    VREL_HTTP_RESOLVE_FAILED = -990,
    VREL_HTTP_CERTIFICATE_REFUSED = -988,  // unknown authority, expired, another host name
    VREL_HTTP_MALFORMED_ANSWER = -986,
    VREL_HTTP_WRONG_SCHEME = -984,  // https:// to plain HTTP, or http:// to TLS
    VREL_HTTP_CRC_MISMATCH = -978
};

// Whether a status code is a success: 200 to 299 (computed without overflow for any int).
// The backend judges statuses by it and the HTTP layer judges answers by it.
static inline int vrel_is_success(int code) { return (unsigned)code - 200u <= 99u; }

// The contract every request call below keeps, unless its own comment says more:
//   - It returns a status, never NULL. code is the HTTP status of the service's answer
//     (200-299 is success), or one of the negative codes above when there was no answer
//     to judge; a call refused before anything was sent (an empty key, incomplete
//     options) is VREL_HTTP_INVALID_ARGUMENT with error_msg saying why.
//   - The status, its texts, *resp_headers and every entry a call hands back live in
//     options->pool: the caller owns nothing separately and frees nothing; destroying
//     the pool releases it all. The caller keeps owning what it passed in (keys, header
//     tables, body pieces).
//   - error_code, error_msg and req_id never carry the access key secret, whatever the
//     service answered. error_code (the service's name for the failure, which tells apart
//     failures of one status, as NoSuchKey and NoSuchBucket) and req_id (the service's
//     request id, what its operator traces a failure by) are for callers and tests of the
//     layer; the backend records error_msg only.
//   - *resp_headers, when resp_headers is not NULL, is set to NULL first, then to the
//     headers of the answer.
//   - Nothing is thrown across the seam; an internal failure (out of memory) is
//     VREL_HTTP_INTERNAL with a message.

// Sets up the process-wide transport: 0 when ready, -1 when it could not start (then
// nothing is left started, and a later call tries afresh). Each successful call is
// balanced by one aos_http_io_deinitialize. The User-Agent every request carries is the
// layer's own, fixed when it is built.
int aos_http_io_initialize(void);
void aos_http_io_deinitialize(void);

// Records allocated from pool and zeroed, or NULL when it has no room. options->pool is
// set to pool; the caller fills the rest (config, ctl) before a request.
oss_request_options_t *oss_request_options_create(aos_pool_t *pool);
oss_config_t *oss_config_create(aos_pool_t *pool);
aos_http_controller_t *aos_http_controller_create(aos_pool_t *pool);
// One body piece over size bytes at data, which stay the caller's and must outlive the
// request; the record is from pool (NULL when it has no room). A NULL data or a negative
// size gives an empty piece.
aos_buf_t *aos_buf_pack(aos_pool_t *pool, const void *data, int size);

// Stores the pieces of buffer, in order, as the whole object (one PUT; headers are added
// to the request). An answer whose reported CRC-64 differs from that of the bytes sent
// is VREL_HTTP_CRC_MISMATCH.
aos_status_t *oss_put_object_from_buffer(const oss_request_options_t *options,
                                         const aos_string_t *bucket, const aos_string_t *object,
                                         aos_list_t *buffer, aos_table_t *headers,
                                         aos_table_t **resp_headers);
// Fetches the object (or the Range of headers) into buffer: success is the service's
// 2xx, with a whole-object body checked against the service's CRC-64
// (VREL_HTTP_CRC_MISMATCH when they differ).
// The body of the answer is added to the `buffer` list in order. Pieces already on the
// list when the call is made (pos == last == start, end > start) are filled first, in
// order, up to each piece's end, so a caller can have the bytes land in memory of its
// own; only what does not fit goes into pieces the layer allocates from the pool, after
// them. A layer may also leave supplied pieces empty and add every byte in pieces of its
// own: callers read the list from its head either way.
aos_status_t *oss_get_object_to_buffer(const oss_request_options_t *options,
                                       const aos_string_t *bucket, const aos_string_t *object,
                                       aos_table_t *headers, aos_list_t *buffer,
                                       aos_table_t **resp_headers);
// What a get's answer tells of the object beside its bytes.
typedef struct oss_object_facts_s {
    // The object's whole size: the total of Content-Range (of a partial answer, or of a
    // 416's "bytes */TOTAL"), or the length of an answer that carries the whole object
    // (a service that ignored the range); -1 when the answer tells none.
    int64_t total_size;
    aos_string_t etag;           // as sent, quotes included; len 0 when none
    aos_string_t last_modified;  // the Last-Modified text as sent; len 0 when none
    int has_crc64;               // 1 when the answer gave x-oss-hash-crc64ecma, a decimal
    uint64_t crc64;              // that CRC-64 of the whole object (ranged answers too)
    // The object's user metadata as the answer carries it (x-oss-meta-NAME: VALUE):
    // NAME lower-case without the prefix, in the answer's order; NULL when there is none.
    aos_table_t *user_metadata;
} oss_object_facts_t;

// oss_get_object_to_buffer that also fills facts (which must not be NULL) from every
// answer of the service, a failed one included; total_size -1, empty texts, no CRC-64 and
// no metadata when there was no answer.
aos_status_t *oss_get_object_facts_to_buffer(const oss_request_options_t *options,
                                             const aos_string_t *bucket, const aos_string_t *object,
                                             aos_table_t *headers, aos_list_t *buffer,
                                             oss_object_facts_t *facts);
// Asks for the object's ACL: success means the object exists (a 404 that it does not);
// *oss_acl, when given, receives the granted ACL text. An answer that is not an ACL
// document is VREL_HTTP_MALFORMED_ANSWER.
aos_status_t *oss_get_object_acl(const oss_request_options_t *options,
                                 const aos_string_t *bucket, const aos_string_t *object,
                                 aos_string_t *oss_acl, aos_table_t **resp_headers);
// Deletes one object; the service's answer is the result.
aos_status_t *oss_delete_object(const oss_request_options_t *options,
                                const aos_string_t *bucket, const aos_string_t *object,
                                aos_table_t **resp_headers);
// Deletes every object whose key begins with prefix, a listing page at a time (each page
// deleted in one batch, a key that XML cannot carry on its own). It stops at the first
// failed page or delete and returns that status; success is the last delete's status, or
// the listing's when there was nothing to delete. What was deleted before a failure
// stays deleted. resp_headers is not offered.
aos_status_t *oss_delete_objects_by_prefix(oss_request_options_t *options,
                                           const aos_string_t *bucket,
                                           const aos_string_t *prefix);
// Listing parameters from pool, with empty prefix, marker and delimiter, max_ret 1000,
// every text asked for (OSS_LIST_ALL_TEXTS) and both lists empty; NULL when the pool has
// no room.
oss_list_object_params_t *oss_create_list_object_params(aos_pool_t *pool);
// Asks for one listing page of params (prefix, marker, delimiter, max_ret): without a
// delimiter the keys under the prefix, flat, whatever "/" they hold; with one, the keys
// of one level and the common prefixes below it. Success fills truncated, next_marker,
// object_list (each entry with its size and the texts of params->fields, the others
// empty) and, with a delimiter, common_prefix_list (every prefix's text, whatever the
// fields); the entries and their texts live until the next page is asked for with the
// same params (or the pool goes), so read a page before asking for the next. A page
// holds at most max_ret keys and common prefixes together: a longer one is cut in their
// byte order and continues after the last one kept.
// A page that does not answer its request (a key or common prefix outside the prefix or
// not after the marker; with a delimiter, a key holding one past the prefix or a common
// prefix that does not end at its first; a truncated page that does not advance) is
// VREL_HTTP_MALFORMED_ANSWER, and params are then left as they were.
aos_status_t *oss_list_object(const oss_request_options_t *options, const aos_string_t *bucket,
                              oss_list_object_params_t *params, aos_table_t **resp_headers);
// Copies source_object of source_bucket to dest_object of dest_bucket inside the service
// (headers are added to the request). A success answer without a copy result document is
// VREL_HTTP_MALFORMED_ANSWER.
aos_status_t *oss_copy_object(const oss_request_options_t *options,
                              const aos_string_t *source_bucket, const aos_string_t *source_object,
                              const aos_string_t *dest_bucket, const aos_string_t *dest_object,
                              aos_table_t *headers, aos_table_t **resp_headers);


#ifdef __cplusplus
}
#endif

#endif  // VREL_SEAM_SERVICE_CALLS_H
