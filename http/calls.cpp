// The object-storage calls of seam/service_calls.h: each checks what it is given, builds and signs
// its request, runs it through the executor and turns the answer into a status (and the
// listing, body or ACL the caller asked for), all allocated in the request's pool. What a
// listing page must be to answer its request is in listing_rules.h; how a page's entries
// reach the caller's lists, in listing_entries.h.
#include <apr_general.h>
#include <apr_strings.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include "service_calls.h"
#include "http/endpoint.h"
#include "http/listing_entries.h"
#include "http/listing_rules.h"
#include "http/setup_cache.h"
#include "http/testing.h"
#include "http/transport.h"
#include "http/xml.h"
#include "wire/chars.h"
#include "wire/decimal.h"
#include "wire/digest.h"
#include "wire/signature.h"
#include "wire/text.h"

namespace vrel::http {
namespace {

constexpr const char *kUserAgent = VREL_USER_AGENT;
constexpr int kMaxDeleteBatch = 1000;

std::string_view view(const aos_string_t *s) {
    if (!s || !s->data || s->len <= 0) return {};
    return {s->data, static_cast<size_t>(s->len)};
}

char *pstr(aos_pool_t *pool, std::string_view s) {
    return apr_pstrmemdup(pool, s.data() ? s.data() : "", s.size());
}

// Replaces every occurrence of the key secret, so that no text the layer hands back can
// carry it, whatever the other side put into its answer.
void scrub(std::string &text, std::string_view secret) {
    if (secret.empty()) return;
    size_t at = 0;
    while ((at = text.find(secret, at)) != std::string::npos) {
        text.replace(at, secret.size(), "***");
        at += 3;
    }
}

// A status for a call that has no pool to put it in.
aos_status_t *orphanStatus() {
    static thread_local aos_status_t status;
    static thread_local char words[] = "The request options are incomplete";
    status = {kInvalidArgument, nullptr, words, nullptr};
    return &status;
}

aos_status_t *makeStatus(const oss_request_options_t *o, int code, std::string_view errorCode,
                         std::string message, std::string_view requestId = {}) {
    aos_pool_t *pool = o->pool;
    auto *s = static_cast<aos_status_t *>(apr_pcalloc(pool, sizeof(aos_status_t)));
    if (!s) return orphanStatus();
    s->code = code;
    std::string_view secret = o->config ? view(&o->config->access_key_secret) : std::string_view{};
    std::string ec(errorCode);
    scrub(ec, secret);
    scrub(message, secret);
    s->error_code = ec.empty() ? nullptr : pstr(pool, ec);
    s->error_msg = message.empty() ? nullptr : pstr(pool, message);
    std::string id(requestId);
    scrub(id, secret);
    s->req_id = id.empty() ? nullptr : pstr(pool, id);
    return s;
}

// The status of a failed answer: the service's error body when it has one, else the
// reason phrase; the transport's own words for a negative code.
aos_status_t *failureStatus(const oss_request_options_t *o, const HttpResponse &r) {
    if (r.code < 0) return makeStatus(o, r.code, {}, r.reason);
    std::string requestId(r.header("x-oss-request-id"));
    std::string scratch;
    if (auto e = parseError(r.bodyView(scratch))) {
        if (!e->requestId.empty()) requestId = e->requestId;
        std::string message = e->message.empty() ? r.reason : e->message;
        if (message.empty()) message = "HTTP status " + std::to_string(r.code);
        return makeStatus(o, r.code, e->code, message, requestId);
    }
    std::string message = r.reason.empty() ? "HTTP status " + std::to_string(r.code) : r.reason;
    return makeStatus(o, r.code, {}, message, requestId);
}

aos_status_t *successStatus(const oss_request_options_t *o, const HttpResponse &r) {
    return makeStatus(o, r.code, {}, {}, r.header("x-oss-request-id"));
}

// The status of an answer whose body, when it succeeds, must be the XML document of that
// root element (or may be empty, when emptyAllowed); malformed is the message when not.
aos_status_t *documentStatus(const oss_request_options_t *o, const HttpResponse &r, const char *root,
                             bool emptyAllowed, const char *malformed) {
    if (!vrel_is_success(r.code)) return failureStatus(o, r);
    std::string scratch;
    std::string_view body = r.bodyView(scratch);
    if (body.empty() ? !emptyAllowed : !isDocument(body, root)) return makeStatus(o, kMalformedAnswer, {}, malformed);
    return successStatus(o, r);
}

void exportHeaders(const oss_request_options_t *o, const HttpResponse &r, aos_table_t **out) {
    if (!out) return;
    *out = apr_table_make(o->pool, static_cast<int>(r.headers.size()));
    if (!*out) return;
    // The texts are already NUL-terminated in the same pool: the table refers to them.
    for (auto &[name, value] : r.headers) apr_table_addn(*out, name.data(), value.data());
}

bool isTokenChar(char c) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
    return std::strchr("!#$%&'*+-.^_`|~", c) != nullptr && c != '\0';
}

bool validHeader(std::string_view name, std::string_view value) {
    if (name.empty()) return false;
    for (char c : name)
        if (!isTokenChar(c)) return false;
    for (char c : value)
        if (c == '\r' || c == '\n' || c == '\0') return false;
    return true;
}

bool hasHeader(const wire::HeaderList &headers, std::string_view name) {
    for (auto &h : headers)
        if (wire::equalsNoCase(h.first, name)) return true;
    return false;
}

// What one request is about, before it is signed.
struct Exchange {
    const char *method = "GET";
    std::string_view bucket;
    std::string_view key;
    wire::HeaderList subResources;  // signed, and put into the query
    std::string query;              // further query parameters, already encoded
    wire::HeaderList headers;       // caller's and call's own
    HttpRequest http;
};

// Builds the address and the signed headers, then runs the exchange. On a refusal
// before anything was sent the response carries -994.
void run(const oss_request_options_t *o, Exchange &x, HttpResponse &r) {
    const oss_config_t *cfg = o->config;
    RequestSetup &setup = requestSetup(view(&cfg->endpoint), view(&cfg->access_key_secret));
    const std::optional<Endpoint> &endpoint = setup.endpoint();
    if (!endpoint) {
        r.code = kInvalidArgument;
        r.reason = "The endpoint is not a host with an optional port and scheme; nothing was sent";
        return;
    }
    if (!wire::isValidBucketName(x.bucket)) {
        r.code = kInvalidArgument;
        r.reason = "The bucket name is not valid; nothing was sent";
        return;
    }
    for (auto &[name, value] : x.headers) {
        if (!validHeader(name, value)) {
            r.code = kInvalidArgument;
            r.reason = "A request header is not valid; nothing was sent";
            return;
        }
    }
    std::string query;
    for (auto &[name, value] : x.subResources) {
        if (!query.empty()) query += "&";
        query += name;
        if (!value.empty()) {
            query += '=';
            query += wire::percentEncode(value, false);
        }
    }
    if (!x.query.empty()) {
        if (!query.empty()) query += "&";
        query += x.query;
    }
    Address address = addressOf(*endpoint, x.bucket, x.key, query, cfg->is_cname != 0);

    x.headers.emplace_back("Date", httpDateNow());
    std::string_view token = view(&cfg->sts_token);
    if (!token.empty()) {
        if (!validHeader("x-oss-security-token", token)) {
            r.code = kInvalidArgument;
            r.reason = "The security token is not valid in a header; nothing was sent";
            return;
        }
        x.headers.emplace_back("x-oss-security-token", std::string(token));
    }
    std::string resource = wire::canonicalResource(x.bucket, x.key, x.subResources);
    std::string toSign = wire::stringToSign(x.method, x.headers, resource);
    x.headers.emplace_back("Authorization", setup.authorization(view(&cfg->access_key_id), toSign));
    x.headers.emplace_back("User-Agent", kUserAgent);

    x.http.method = x.method;
    x.http.url = std::move(address.url);
    x.http.headers = std::move(x.headers);
    x.http.headers.emplace_back("Host", address.host);
    if (o->ctl) {
        x.http.connectTimeoutMs = o->ctl->connect_timeout_ms;
        x.http.stallTimeoutMs = o->ctl->stall_timeout_ms;
        x.http.pieceFilled = o->ctl->piece_filled;
        x.http.pieceFilledUser = o->ctl->piece_filled_user;
    }
    perform(x.http, o->pool, r);
}

// The caller's headers go out as given, except those whose values the layer decides.
void addCallerHeaders(Exchange &x, const aos_table_t *headers) {
    if (!headers) return;
    const apr_array_header_t *arr = apr_table_elts(headers);
    auto *e = reinterpret_cast<const apr_table_entry_t *>(arr->elts);
    for (int i = 0; i < arr->nelts; ++i) {
        if (!e[i].key) continue;
        std::string_view name = e[i].key;
        // The layer sets these itself.
        if (wire::equalsNoCase(name, "Content-Length") || wire::equalsNoCase(name, "Host") || wire::equalsNoCase(name, "Date") ||
            wire::equalsNoCase(name, "Authorization") || wire::equalsNoCase(name, "Expect"))
            continue;
        x.headers.emplace_back(std::string(name), e[i].val ? e[i].val : "");
    }
}

bool usable(const oss_request_options_t *o) { return o && o->pool && o->config; }

aos_status_t *refuse(const oss_request_options_t *o, const char *words) {
    return makeStatus(o, kInvalidArgument, {}, words);
}

constexpr const char *kEmptyKey = "An object call needs a non-empty key; nothing was sent";

std::optional<uint64_t> crcHeader(const HttpResponse &r) {
    uint64_t out = 0;
    if (!wire::parseDecimal(r.header("x-oss-hash-crc64ecma"), out)) return std::nullopt;
    return out;
}

// "bytes=F-L" or "bytes=F-"; anything else is refused rather than passed on, since the
// layer must be able to cut the range itself.
bool parseRange(std::string_view v, uint64_t &first, uint64_t &last) {
    if (v.rfind("bytes=", 0) != 0) return false;
    v.remove_prefix(6);
    size_t dash = v.find('-');
    if (dash == std::string_view::npos || dash == 0) return false;
    // At most 63 bits, well clear of the unbounded end.
    auto number = [](std::string_view s, uint64_t &out) {
        int64_t n = 0;
        if (!wire::parseDecimal(s, n)) return false;
        out = static_cast<uint64_t>(n);
        return true;
    };
    if (!number(v.substr(0, dash), first)) return false;
    std::string_view rest = v.substr(dash + 1);
    if (rest.empty()) {
        last = UINT64_MAX;
        return true;
    }
    return number(rest, last) && last >= first;
}

// One listing page as the service answers it, already checked; page is null unless the
// answer was a page that answers the request.
struct PageResult {
    aos_status_t *status = nullptr;
    std::unique_ptr<ListedPage> page;
    HttpResponse response;
};

// What one listing page is asked for: the keys under prefix after marker, rolled up at
// delimiter unless it is empty, at most maxKeys of them (0 or less: as many as the
// service sends), of each entry's texts beside the key those of `texts` (ListedTexts).
struct PageRequest {
    std::string_view prefix, marker, delimiter;
    int maxKeys = 0;
    unsigned texts = 0;
};

void listPage(const oss_request_options_t *o, std::string_view bucket, const PageRequest &ask, PageResult &out) {
    const std::string_view prefix = ask.prefix, marker = ask.marker;
    const int maxKeys = ask.maxKeys;
    Exchange x;
    x.bucket = bucket;
    std::string q = "prefix=" + wire::percentEncode(prefix, false) + "&marker=" + wire::percentEncode(marker, false);
    if (!ask.delimiter.empty()) q += "&delimiter=" + wire::percentEncode(ask.delimiter, false);
    if (maxKeys > 0) q += "&max-keys=" + std::to_string(maxKeys);
    q += "&encoding-type=url";
    x.query = std::move(q);
    x.http.bodyAsText = true;
    HttpResponse &r = out.response;
    run(o, x, r);
    if (!vrel_is_success(r.code)) {
        out.status = failureStatus(o, r);
        return;
    }
    auto listed = std::make_unique<ListedPage>();
    // A text answer's body is all in r.text.
    listed->body = std::move(r.text);
    auto page = parseListing(listed->body, ask.texts);
    if (!page) {
        out.status = makeStatus(o, kMalformedAnswer, {}, "The service's listing could not be read (malformed XML)");
        return;
    }
    if (const char *why = pageOutsideRequest(*page, prefix, marker, ask.delimiter)) {
        out.status = makeStatus(o, kMalformedAnswer, {}, why);
        return;
    }
    cutToMaximum(*page, maxKeys);
    if (!continuesPastMarker(*page, marker)) {
        out.status = makeStatus(o, kMalformedAnswer, {}, "The service's truncated listing gives no marker past the page");
        return;
    }
    leaveOutNulEntries(*page);
    listed->page = std::move(*page);
    out.page = std::move(listed);
    out.status = successStatus(o, r);
}

aos_status_t *deleteBatch(const oss_request_options_t *o, std::string_view bucket,
                          const std::vector<std::string> &keys) {
    auto body = deleteBody(keys);
    if (!body) return nullptr;
    Exchange x;
    x.method = "POST";
    x.bucket = bucket;
    x.subResources.emplace_back("delete", "");
    x.headers.emplace_back("Content-MD5", wire::base64Encode(wire::asBytes(wire::md5(*body))));
    x.headers.emplace_back("Content-Type", "application/xml");
    x.http.hasBody = true;
    x.http.bodyData = body->data();
    x.http.bodySize = body->size();
    x.http.bodyAsText = true;
    HttpResponse r;
    run(o, x, r);
    return documentStatus(o, r, "DeleteResult", true,
                          "The service's multi-delete answer could not be read (malformed XML)");
}

aos_status_t *deleteOne(const oss_request_options_t *o, std::string_view bucket, std::string_view key) {
    Exchange x;
    x.method = "DELETE";
    x.bucket = bucket;
    x.key = key;
    HttpResponse r;
    run(o, x, r);
    if (!vrel_is_success(r.code)) return failureStatus(o, r);
    return successStatus(o, r);
}

aos_status_t *internalFailure(const oss_request_options_t *o) {
    if (!usable(o)) return orphanStatus();
    auto *s = static_cast<aos_status_t *>(apr_pcalloc(o->pool, sizeof(aos_status_t)));
    if (!s) return orphanStatus();
    s->code = kInternal;
    s->error_msg = apr_pstrdup(o->pool, "Internal failure of the HTTP layer (out of memory)");
    return s;
}

// The frame of every exported call: no response headers until there is an answer,
// options that can hold a status, and nothing thrown back into the C caller.
template <class Call>
aos_status_t *framed(const oss_request_options_t *o, aos_table_t **respHeaders, Call &&call) noexcept {
    if (respHeaders) *respHeaders = nullptr;
    if (!usable(o)) return orphanStatus();
    try {
        return call();
    } catch (...) {
        return internalFailure(o);
    }
}

// The empty pieces (pos == last == start, end > start) a caller put on a download's
// list: the body fills them first, and a failed call empties them again, so that it
// hands back no byte of an answer it refused.
class CallerPieces {
public:
    explicit CallerPieces(aos_list_t *list) {
        if (!list) return;
        for (aos_list_t *n = list->next; n != list; n = n->next) {
            auto *b = reinterpret_cast<aos_buf_t *>(n);
            if (b->pos == b->start && b->last == b->start && b->end > b->start) empty_.push_back(b);
        }
    }
    void emptyAgain() {
        for (aos_buf_t *b : empty_) b->last = b->start;
    }

private:
    std::vector<aos_buf_t *> empty_;
};

// The status of an object download: the service's failure, a range past the object, a
// body whose CRC-64 differs from the service's, or success.
aos_status_t *downloadStatus(const oss_request_options_t *o, const HttpResponse &r) {
    if (!vrel_is_success(r.code)) return failureStatus(o, r);
    if (r.rangeBeyondObject)
        return makeStatus(o, 416, "InvalidRange", "The requested range is not satisfiable", r.header("x-oss-request-id"));
    auto reported = crcHeader(r);
    if (r.haveCrc && reported && *reported != r.crc64)
        return makeStatus(o, kCrcMismatch, "CrcMismatch", "The CRC-64 of the downloaded object does not match the service's",
                          r.header("x-oss-request-id"));
    return successStatus(o, r);
}

// A copy of text in the request's pool as an aos_string_t; empty when there is no room.
void poolText(const oss_request_options_t *o, std::string_view text, aos_string_t &out) {
    out.data = text.empty() ? nullptr : pstr(o->pool, text);
    out.len = out.data ? static_cast<int>(text.size()) : 0;
}

// The whole object's CRC-64 and the user metadata of an answer. The kept headers are
// lower-case NUL-terminated texts in the request's pool, so the table refers to them.
void readMetadataFacts(const oss_request_options_t *o, const HttpResponse &r, oss_object_facts_t &facts) {
    if (auto crc = crcHeader(r)) {
        facts.has_crc64 = 1;
        facts.crc64 = *crc;
    }
    constexpr std::string_view kMetaPrefix = "x-oss-meta-";
    for (auto &[name, value] : r.headers) {
        if (name.size() <= kMetaPrefix.size() || name.substr(0, kMetaPrefix.size()) != kMetaPrefix) continue;
        if (!facts.user_metadata) facts.user_metadata = apr_table_make(o->pool, 4);
        if (!facts.user_metadata) return;
        apr_table_addn(facts.user_metadata, name.data() + kMetaPrefix.size(), value.data());
    }
}

// A get of the object into the caller's pieces; facts, when given, are filled from the
// answer, failed or not.
aos_status_t *getObject(const oss_request_options_t *options, const aos_string_t *bucket, const aos_string_t *object,
                        aos_table_t *headers, aos_list_t *buffer, aos_table_t **resp_headers,
                        oss_object_facts_t *facts) {
    return framed(options, resp_headers, [&]() -> aos_status_t * {
        if (view(object).empty()) return refuse(options, kEmptyKey);
        Exchange x;
        x.bucket = view(bucket);
        x.key = view(object);
        addCallerHeaders(x, headers);
        for (auto &[name, value] : x.headers) {
            if (!vrel::wire::equalsNoCase(name, "Range")) continue;
            if (!parseRange(value, x.http.rangeFirst, x.http.rangeLast))
                return refuse(options, "The Range header is not one range of the form bytes=FIRST-LAST");
            x.http.ranged = true;
        }
        if (x.http.ranged) x.headers.emplace_back("x-oss-range-behavior", "standard");
        x.http.objectBody = true;
        x.http.into = buffer;
        CallerPieces pieces(buffer);
        HttpResponse r;
        run(options, x, r);
        exportHeaders(options, r, resp_headers);
        if (facts && r.code > 0) {
            facts->total_size = r.objectSize;
            poolText(options, r.header("etag"), facts->etag);
            poolText(options, r.header("last-modified"), facts->last_modified);
            readMetadataFacts(options, r, *facts);
        }
        aos_status_t *s = downloadStatus(options, r);
        if (!vrel_is_success(s->code)) {
            pieces.emptyAgain();
            return s;
        }
        if (buffer) {
            aos_list_t *n = r.body->next;
            while (n != r.body) {
                aos_list_t *next = n->next;
                aos_list_add_tail(n, buffer);
                n = next;
            }
            aos_list_init(r.body);
        }
        return s;
    });
}

}  // namespace

// How the layer starts and stops APR; tests stand in for a start that fails.
struct AprLifetime {
    apr_status_t (*start)();
    void (*stop)();
};
AprLifetime g_apr{apr_initialize, apr_terminate};

void setAprLifetimeForTesting(apr_status_t (*start)(), void (*stop)()) noexcept {
    g_apr = start && stop ? AprLifetime{start, stop} : AprLifetime{apr_initialize, apr_terminate};
}

}  // namespace vrel::http

using namespace vrel::http;

extern "C" {

int aos_http_io_initialize(void) {
    // APR counts its starts before it does the work, so a failed start is still a start
    // to balance: without it, the next one would find APR "started" with no global pool.
    if (g_apr.start() != APR_SUCCESS) {
        g_apr.stop();
        return -1;
    }
    if (!startRequestSetups() || transportInit() != 0) {
        g_apr.stop();
        return -1;
    }
    return 0;
}

void aos_http_io_deinitialize(void) {
    forgetRequestSetup();
    transportShutdown();
    g_apr.stop();
}

oss_request_options_t *oss_request_options_create(aos_pool_t *pool) {
    auto *o = static_cast<oss_request_options_t *>(apr_pcalloc(pool, sizeof(oss_request_options_t)));
    if (o) o->pool = pool;
    return o;
}

oss_config_t *oss_config_create(aos_pool_t *pool) {
    auto *c = static_cast<oss_config_t *>(apr_pcalloc(pool, sizeof(oss_config_t)));
    return c;
}

aos_http_controller_t *aos_http_controller_create(aos_pool_t *pool) {
    return static_cast<aos_http_controller_t *>(apr_pcalloc(pool, sizeof(aos_http_controller_t)));
}

aos_buf_t *aos_buf_pack(aos_pool_t *pool, const void *data, int size) {
    auto *b = static_cast<aos_buf_t *>(apr_pcalloc(pool, sizeof(aos_buf_t)));
    if (!b) return nullptr;
    aos_list_init(&b->node);
    auto *bytes = static_cast<uint8_t *>(const_cast<void *>(data));
    if (!bytes || size < 0) size = 0;
    b->start = b->pos = bytes;
    b->last = b->end = bytes ? bytes + size : bytes;
    return b;
}

aos_status_t *oss_put_object_from_buffer(const oss_request_options_t *options, const aos_string_t *bucket,
                                         const aos_string_t *object, aos_list_t *buffer, aos_table_t *headers,
                                         aos_table_t **resp_headers) {
    return framed(options, resp_headers, [&]() -> aos_status_t * {
        if (view(object).empty()) return refuse(options, kEmptyKey);
        Exchange x;
        x.method = "PUT";
        x.bucket = view(bucket);
        x.key = view(object);
        addCallerHeaders(x, headers);
        if (!hasHeader(x.headers, "Content-Type")) x.headers.emplace_back("Content-Type", "application/octet-stream");
        uint64_t size = 0;
        if (buffer) {
            for (const aos_list_t *n = buffer->next; n != buffer; n = n->next) {
                auto *b = reinterpret_cast<const aos_buf_t *>(n);
                if (b->last > b->pos) size += static_cast<uint64_t>(b->last - b->pos);
            }
        }
        x.http.hasBody = true;
        x.http.bodyList = buffer;
        x.http.bodySize = size;
        HttpResponse r;
        run(options, x, r);
        exportHeaders(options, r, resp_headers);
        if (!vrel_is_success(r.code)) return failureStatus(options, r);
        auto reported = crcHeader(r);
        if (reported && *reported != r.uploadCrc64) {
            return makeStatus(options, kCrcMismatch, "CrcMismatch",
                              "The service's CRC-64 of the upload does not match the bytes sent",
                              r.header("x-oss-request-id"));
        }
        return successStatus(options, r);
    });
}

aos_status_t *oss_get_object_to_buffer(const oss_request_options_t *options, const aos_string_t *bucket,
                                       const aos_string_t *object, aos_table_t *headers, aos_list_t *buffer,
                                       aos_table_t **resp_headers) {
    return getObject(options, bucket, object, headers, buffer, resp_headers, nullptr);
}

aos_status_t *oss_get_object_facts_to_buffer(const oss_request_options_t *options, const aos_string_t *bucket,
                                             const aos_string_t *object, aos_table_t *headers, aos_list_t *buffer,
                                             oss_object_facts_t *facts) {
    if (facts) *facts = {-1, {0, nullptr}, {0, nullptr}, 0, 0, nullptr};
    return getObject(options, bucket, object, headers, buffer, nullptr, facts);
}

aos_status_t *oss_get_object_acl(const oss_request_options_t *options, const aos_string_t *bucket,
                                 const aos_string_t *object, aos_string_t *oss_acl, aos_table_t **resp_headers) {
    return framed(options, resp_headers, [&]() -> aos_status_t * {
        if (view(object).empty()) return refuse(options, kEmptyKey);
        Exchange x;
        x.bucket = view(bucket);
        x.key = view(object);
        x.subResources.emplace_back("acl", "");
        x.http.bodyAsText = true;
        HttpResponse r;
        run(options, x, r);
        exportHeaders(options, r, resp_headers);
        if (!vrel_is_success(r.code)) return failureStatus(options, r);
        std::string scratch;
        auto grant = parseAcl(r.bodyView(scratch));
        if (!grant)
            return makeStatus(options, kMalformedAnswer, {}, "The service's ACL answer could not be read (malformed XML)");
        if (oss_acl) {
            oss_acl->data = pstr(options->pool, *grant);
            if (!oss_acl->data) return internalFailure(options);
            oss_acl->len = static_cast<int>(grant->size());
        }
        return successStatus(options, r);
    });
}

aos_status_t *oss_delete_object(const oss_request_options_t *options, const aos_string_t *bucket,
                                const aos_string_t *object, aos_table_t **resp_headers) {
    return framed(options, resp_headers, [&]() -> aos_status_t * {
        if (view(object).empty()) return refuse(options, kEmptyKey);
        return deleteOne(options, view(bucket), view(object));
    });
}

oss_list_object_params_t *oss_create_list_object_params(aos_pool_t *pool) {
    auto *p = static_cast<oss_list_object_params_t *>(apr_pcalloc(pool, sizeof(oss_list_object_params_t)));
    if (!p) return nullptr;
    static char empty[] = "";
    aos_str_set(&p->prefix, empty);
    aos_str_set(&p->marker, empty);
    aos_str_set(&p->next_marker, empty);
    aos_str_set(&p->delimiter, empty);
    p->max_ret = 1000;
    p->fields = OSS_LIST_ALL_TEXTS;
    aos_list_init(&p->object_list);
    aos_list_init(&p->common_prefix_list);
    return p;
}

aos_status_t *oss_list_object(const oss_request_options_t *options, const aos_string_t *bucket,
                              oss_list_object_params_t *params, aos_table_t **resp_headers) {
    return framed(options, resp_headers, [&]() -> aos_status_t * {
        if (!params) return refuse(options, "No listing parameters were given; nothing was sent");
        PageResult pr;
        const PageRequest ask{view(&params->prefix), view(&params->marker), view(&params->delimiter),
                              params->max_ret, listedTexts(params->fields)};
        listPage(options, view(bucket), ask, pr);
        exportHeaders(options, pr.response, resp_headers);
        if (!pr.page) return pr.status;
        const ListPage &listed = pr.page->page;
        // The marker outlives the page's pool: the caller asks for the next page with it.
        char *marker = pstr(options->pool, listed.nextMarker);
        if (!marker) return internalFailure(options);
        aos_pool_t *page = pagePool(options->pool, params);
        if (!page) return internalFailure(options);
        params->truncated = listed.truncated ? 1 : 0;
        // At most the page's entries, which a text answer of 8 MiB keeps far below INT_MAX.
        params->left_out = static_cast<int>(listed.leftOut);
        params->next_marker.data = marker;
        params->next_marker.len = static_cast<int>(listed.nextMarker.size());
        if (!listEntries(page, std::move(pr.page), params))
            return internalFailure(options);
        return pr.status;
    });
}

aos_status_t *oss_delete_objects_by_prefix(oss_request_options_t *options, const aos_string_t *bucket,
                                           const aos_string_t *prefix) {
    return framed(options, nullptr, [&]() -> aos_status_t * {
        std::string marker;
        aos_status_t *last = nullptr;
        for (;;) {
            PageResult pr;
            const PageRequest ask{view(prefix), marker, {}, kMaxDeleteBatch, 0};
            listPage(options, view(bucket), ask, pr);
            if (!pr.page) return pr.status;
            if (!last) last = pr.status;
            const ListPage &page = pr.page->page;
            std::vector<std::string> keys;
            keys.reserve(page.objects.size());
            for (const ListedObject &obj : page.objects) {
                // A key that XML cannot carry goes by itself.
                if (!vrel::wire::xmlEscape(obj.key)) {
                    aos_status_t *s = deleteOne(options, view(bucket), obj.key);
                    if (!vrel_is_success(s->code)) return s;
                    last = s;
                } else {
                    keys.emplace_back(obj.key);
                }
            }
            if (!keys.empty()) {
                aos_status_t *s = deleteBatch(options, view(bucket), keys);
                if (!s) return internalFailure(options);
                if (!vrel_is_success(s->code)) return s;
                last = s;
            }
            if (!page.truncated) return last;
            marker = page.nextMarker;
        }
    });
}

aos_status_t *oss_copy_object(const oss_request_options_t *options, const aos_string_t *source_bucket,
                              const aos_string_t *source_object, const aos_string_t *dest_bucket,
                              const aos_string_t *dest_object, aos_table_t *headers, aos_table_t **resp_headers) {
    return framed(options, resp_headers, [&]() -> aos_status_t * {
        if (view(source_object).empty() || view(dest_object).empty()) return refuse(options, kEmptyKey);
        if (!vrel::wire::isValidBucketName(view(source_bucket)))
            return refuse(options, "The source bucket name is not valid; nothing was sent");
        Exchange x;
        x.method = "PUT";
        x.bucket = view(dest_bucket);
        x.key = view(dest_object);
        addCallerHeaders(x, headers);
        x.headers.emplace_back("x-oss-copy-source", "/" + std::string(view(source_bucket)) + "/" +
                                                        vrel::wire::percentEncode(view(source_object), true));
        x.http.hasBody = true;
        x.http.bodySize = 0;
        x.http.bodyAsText = true;
        HttpResponse r;
        run(options, x, r);
        exportHeaders(options, r, resp_headers);
        return documentStatus(options, r, "CopyObjectResult", false,
                              "The service's copy answer is not a copy result");
    });
}

}  // extern "C"
