// The scripted stand-in for the object-storage calls of seam/service_calls.h. Each request pops
// the next answer queued for its kind of call and records what it was given. Whatever
// the double hands back (status, option records, body pieces, listing entries) is a
// separate heap block freed by a cleanup of the request pool, so a backend that reads
// any of it after destroying the pool, or never destroys the pool, shows up under the
// sanitizers; listing texts carry no terminating NUL, exactly as the seam allows.
#include "support/service_double.h"

#include <apr_general.h>
#include <apr_pools.h>
#include <apr_tables.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <set>
#include <string_view>

#include "service_calls.h"
#include "wire/chars.h"
#include "wire/decimal.h"
#include "vrel.h"

namespace vrel::testing {
namespace {

// What the C calls at the end and the ServiceDouble methods share: tests put answers in, the calls
// take them out and leave records. Nothing here locks, so one thread at a time may use it.
struct State {
    // One first-in, first-out queue per kind of call: a queued List answer is not touched by a Get
    // that comes before it.
    std::map<Call, std::deque<Answer>> queued;
    std::vector<Recorded> calls;
    std::vector<int64_t> sleeps;
    std::function<void(int64_t)> sleepHook;
    // Pools from which request options were made and which have not been cleared or destroyed
    // since. A count above zero after a request means its pool is still around.
    std::set<apr_pool_t *> livePools;
    int initCount = 0;
    int deinitCount = 0;
    int initResult = 0;
    // Whether a get writes into the caller's own pieces first. Unlike the script and the records,
    // this setting outlives reset().
    bool fillSupplied = true;
};

State &state() {
    static State s;
    return s;
}

// Has the signature APR wants of a cleanup; it runs when the pool is cleared or destroyed.
apr_status_t freeBlock(void *block) {
    std::free(block);
    return APR_SUCCESS;
}

// A zeroed block that lives exactly as long as pool.
void *poolBlock(apr_pool_t *pool, size_t size) {
    // calloc may return null for a size of 0, so an empty text still gets one byte and a pointer
    // that is not null. Zeroing matters to the create calls below: the fields they leave alone
    // read as null or 0.
    void *block = std::calloc(1, size == 0 ? 1 : size);
    apr_pool_cleanup_register(pool, block, freeBlock, apr_pool_cleanup_null);
    return block;
}

// Exactly text.size() bytes, no NUL: the backend must go by the length.
aos_string_t poolString(apr_pool_t *pool, const std::string &text) {
    // "private" becomes len 7 and a block of seven bytes, so reading an eighth runs off the
    // allocation. An empty text becomes len 0 with data that is not null, unlike a text that was
    // not given at all.
    aos_string_t s;
    s.len = static_cast<int>(text.size());
    s.data = static_cast<char *>(poolBlock(pool, text.size()));
    if (!text.empty()) std::memcpy(s.data, text.data(), text.size());
    return s;
}

// For fields read as C strings, such as a status's error_msg: here the NUL is part of the block,
// hence the extra byte.
char *poolCString(apr_pool_t *pool, const std::string &text) {
    char *s = static_cast<char *>(poolBlock(pool, text.size() + 1));
    std::memcpy(s, text.c_str(), text.size() + 1);
    return s;
}

// Registered once per pool by oss_request_options_create. Clearing a pool runs it too, so a
// cleared pool that serves another request is entered afresh.
apr_status_t forgetPool(void *pool) {
    state().livePools.erase(static_cast<apr_pool_t *>(pool));
    return APR_SUCCESS;
}

// Copies a seam string out of the pool, so that records stay readable after the pool is gone. A
// null string, null data and a length of 0 or less all come out as the empty text.
std::string text(const aos_string_t *s) {
    if (s == nullptr || s->data == nullptr || s->len <= 0) return {};
    return std::string(s->data, static_cast<size_t>(s->len));
}

// With nothing queued the call gets a default Answer, so a test scripts just the answers it cares
// about. Two queued Gets followed by a third call give the first, the second, then the default.
Answer nextAnswer(Call call) {
    auto &queue = state().queued[call];
    if (queue.empty()) return Answer{};
    Answer answer = std::move(queue.front());
    queue.pop_front();
    return answer;
}

void recordOptions(Recorded &r, const oss_request_options_t *options) {
    if (options == nullptr || options->config == nullptr) return;
    const oss_config_t *config = options->config;
    r.endpoint = text(&config->endpoint);
    r.keyId = text(&config->access_key_id);
    r.secret = text(&config->access_key_secret);
    // text() turns both a missing token and an empty one into "", so the pointer is kept as a
    // separate fact to tell them apart.
    r.hasToken = config->sts_token.data != nullptr;
    r.token = text(&config->sts_token);
    r.isCname = config->is_cname;
}

// Headers are copied into the record under their names. A table may hold one name twice; with the
// same spelling, the later value replaces the earlier one here.
void recordHeaders(Recorded &r, const aos_table_t *headers) {
    if (headers == nullptr) return;
    const apr_array_header_t *elts = apr_table_elts(headers);
    const auto *entries = reinterpret_cast<const apr_table_entry_t *>(elts->elts);
    for (int i = 0; i < elts->nelts; ++i) {
        if (entries[i].key == nullptr) continue;
        r.headers[entries[i].key] = entries[i].val ? entries[i].val : "";
    }
}

void recordBody(Recorded &r, const aos_list_t *body) {
    if (body == nullptr) return;
    // The list is a ring whose head carries no piece, so the walk ends on coming back to body. The
    // null test covers a head that was zeroed but not initialised.
    for (const aos_list_t *node = body->next; node != nullptr && node != body; node = node->next) {
        const auto *piece = reinterpret_cast<const aos_buf_t *>(node);
        ++r.bodyPieces;
        // The address is kept besides the bytes, so a test can tell whether the backend passed its
        // own buffer or a copy. It is for comparing: what it points to may be gone later.
        r.pieceStarts.push_back(piece->pos);
        if (piece->pos != nullptr && piece->last > piece->pos)
            r.body.append(reinterpret_cast<const char *>(piece->pos),
                          static_cast<size_t>(piece->last - piece->pos));
    }
}

apr_pool_t *requestPool(const oss_request_options_t *options) {
    return options == nullptr ? nullptr : options->pool;
}

// The answer's status, in the request pool; NULL when the answer says so or when the
// backend gave no pool to put it in.
aos_status_t *makeStatus(apr_pool_t *pool, const Answer &answer) {
    // Callers pop the answer before coming here, so an answer is used up even when it yields no
    // status. An empty errorMsg becomes a null error_msg, not an empty string.
    if (pool == nullptr || answer.noStatus) return nullptr;
    auto *status = static_cast<aos_status_t *>(poolBlock(pool, sizeof(aos_status_t)));
    status->code = answer.code;
    status->error_msg = answer.errorMsg.empty() ? nullptr : poolCString(pool, answer.errorMsg);
    return status;
}

// The default argument is for the calls whose scripted headers are not passed on: they hand back
// an empty table. Just the gets give theirs.
void giveResponseHeaders(apr_pool_t *pool, aos_table_t **resp_headers, const Answer &answer = Answer{}) {
    if (resp_headers == nullptr || pool == nullptr) return;
    *resp_headers = apr_table_make(pool, 1);
    // apr_table_set copies name and value into the pool, so the table does not depend on the
    // caller's answer, which ends with the call.
    for (const auto &[name, value] : answer.responseHeaders)
        apr_table_set(*resp_headers, name.c_str(), value.c_str());
}

// A piece of its own for bytes, which sit at the very end of the piece's block so that
// reading past last runs off the allocation.
void addPoolPiece(apr_pool_t *pool, aos_list_t *buffer, std::string_view bytes) {
    // Descriptor and bytes share one block: with 5 bytes, data starts right after the descriptor
    // and last is the block's end. They are freed together.
    auto *block = static_cast<uint8_t *>(poolBlock(pool, sizeof(aos_buf_t) + bytes.size()));
    auto *buf = reinterpret_cast<aos_buf_t *>(block);
    uint8_t *data = block + sizeof(aos_buf_t);
    if (!bytes.empty()) std::memcpy(data, bytes.data(), bytes.size());
    buf->start = buf->pos = data;
    buf->end = buf->last = data + bytes.size();
    aos_list_add_tail(&buf->node, buffer);
}

// The body of a get: first into the pieces the caller supplied, in order, each up to its
// end, the controller's piece_filled called as each fills; what does not fit goes into
// pieces of the double's own, cut where the script cut.
void giveBody(const oss_request_options_t *options, apr_pool_t *pool, aos_list_t *buffer,
              const std::vector<std::string> &script) {
    // A cursor into the script, shared by both halves below. With script "abcde", "fgh" and
    // supplied pieces of 4 and 3 bytes, the first gets "abcd", the second "efg", and the cursor
    // stops at piece 1, byte 2, leaving "h" for a piece of the double's own.
    size_t piece = 0, at = 0;  // the next scripted byte
    auto take = [&](uint8_t *into, size_t room) {
        size_t done = 0;
        while (done < room && piece < script.size()) {
            const size_t n = std::min(room - done, script[piece].size() - at);
            std::memcpy(into + done, script[piece].data() + at, n);
            done += n;
            at += n;
            // Moving on here also steps over an empty scripted piece, for which n is 0; without
            // that the loop would not advance.
            if (at == script[piece].size()) ++piece, at = 0;
        }
        return done;
    };
    // When off, the supplied pieces stay empty at the front of the list and the whole body follows
    // in pieces of the double's own.
    if (state().fillSupplied) {
        for (aos_list_t *node = buffer->next; node != buffer; node = node->next) {
            auto *b = reinterpret_cast<aos_buf_t *>(node);
            // Takes just pieces that are empty and have room. One that already holds bytes, or
            // whose end equals its start, is passed over unchanged.
            if (b->pos != b->start || b->last != b->start || b->end <= b->start) continue;
            b->last = b->start + take(b->start, static_cast<size_t>(b->end - b->start));
            // options is not null here: getObject comes this way with a pool, and the pool was
            // read from options.
            const aos_http_controller_t *ctl = options->ctl;
            // Called before the next piece is touched, with last already set, so the callback sees
            // this piece complete. A piece the script fills just in part gets no call: 3 bytes
            // into room for 4 leave last short of end.
            if (b->last == b->end && ctl != nullptr && ctl->piece_filled != nullptr)
                ctl->piece_filled(ctl->piece_filled_user, b);
        }
    }
    // The first piece starts at the cursor, the later ones at 0. These are appended after the loop
    // over the supplied pieces, which would otherwise walk over them as well.
    for (; piece < script.size(); ++piece, at = 0)
        addPoolPiece(pool, buffer, std::string_view(script[piece]).substr(at));
}

// Returns the entry in calls so the caller can add what is particular to its call. The reference
// holds until the next record, which may move the vector's storage, so finish with it before
// anything that could start another request.
Recorded &record(Call call, const oss_request_options_t *options, const aos_string_t *bucket,
                 const aos_string_t *key) {
    Recorded r{};
    r.call = call;
    r.bucket = text(bucket);
    r.key = text(key);
    recordOptions(r, options);
    state().calls.push_back(std::move(r));
    return state().calls.back();
}

// Both gets: the call recorded with the room of each piece the backend supplied, the
// next answer (left in answer) given as the body and the response headers.
aos_status_t *getObject(const oss_request_options_t *options, const aos_string_t *bucket, const aos_string_t *object,
                        aos_table_t *headers, aos_list_t *buffer, Answer &answer, aos_table_t **resp_headers) {
    // The supplied room has to be recorded before giveBody, which moves last and so makes a filled
    // piece look as if it had no room. The body is given whatever the answer's code is, so a
    // script can pair a failing status with bytes already delivered.
    Recorded &r = record(Call::Get, options, bucket, object);
    recordHeaders(r, headers);
    for (const aos_list_t *node = buffer != nullptr ? buffer->next : nullptr; node != nullptr && node != buffer;
         node = node->next) {
        const auto *b = reinterpret_cast<const aos_buf_t *>(node);
        if (b->pos == b->start && b->last == b->start && b->end > b->start)
            r.supplied.push_back(static_cast<size_t>(b->end - b->start));
    }
    apr_pool_t *pool = requestPool(options);
    // Handed back through the parameter because the facts call also needs its objectSize and
    // headers.
    answer = nextAnswer(Call::Get);
    if (pool != nullptr && buffer != nullptr) giveBody(options, pool, buffer, answer.body);
    giveResponseHeaders(pool, resp_headers, answer);
    return makeStatus(pool, answer);
}

}  // namespace

// Drops the script and the records of one test. livePools stays, since each pool takes itself out
// when it goes, and so does fillSupplied, which keeps its value until fillSuppliedPieces is called
// again.
void ServiceDouble::reset() {
    State &s = state();
    s.queued.clear();
    s.calls.clear();
    s.sleeps.clear();
    s.sleepHook = nullptr;
    s.initCount = 0;
    s.deinitCount = 0;
    s.initResult = 0;
}

void ServiceDouble::queue(Call call, Answer answer) { state().queued[call].push_back(std::move(answer)); }

// Each round queues a copy; a count of 0 or less queues nothing.
void ServiceDouble::queue(Call call, Answer answer, int times) {
    for (int i = 0; i < times; ++i) queue(call, answer);
}

// The live list, not a snapshot: later requests add to it and reset() empties it. callsOf()
// returns copies, which stay as they were.
const std::vector<Recorded> &ServiceDouble::calls() { return state().calls; }

std::vector<Recorded> ServiceDouble::callsOf(Call call) {
    std::vector<Recorded> out;
    for (const Recorded &r : state().calls)
        if (r.call == call) out.push_back(r);
    return out;
}

// In APR's unit, microseconds: a pause of one second reads 1000000.
const std::vector<int64_t> &ServiceDouble::sleeps() { return state().sleeps; }
void ServiceDouble::onSleep(std::function<void(int64_t)> hook) { state().sleepHook = std::move(hook); }
int ServiceDouble::initCount() { return state().initCount; }
int ServiceDouble::deinitCount() { return state().deinitCount; }
// Any value but 0 makes the next starts fail with it, and APR is then not brought up.
void ServiceDouble::setInitResult(int result) { state().initResult = result; }
void ServiceDouble::fillSuppliedPieces(bool fill) { state().fillSupplied = fill; }
int ServiceDouble::livePools() { return static_cast<int>(state().livePools.size()); }

// Remembers the retry settings in force and puts them back at the end of the scope, so a test may
// change them freely, even if it leaves early through a failed assertion.
ScopedRetrySettings::ScopedRetrySettings() : size_(VREL_RETRY_SIZE), interval_(VREL_RETRY_INTERVAL) {}

ScopedRetrySettings::~ScopedRetrySettings() {
    VREL_RETRY_SIZE = size_;
    VREL_RETRY_INTERVAL = interval_;
}

}  // namespace vrel::testing

using vrel::testing::Answer;
using vrel::testing::Call;
using vrel::testing::Recorded;
using vrel::testing::state;

extern "C" {

// Pauses of the attempt loop are recorded, never slept (linked with --wrap=apr_sleep).
void __wrap_apr_sleep(apr_interval_time_t t) {
    // Recorded before the hook runs, so the hook finds its own pause as the last of sleeps().
    state().sleeps.push_back(static_cast<int64_t>(t));
    if (state().sleepHook) state().sleepHook(static_cast<int64_t>(t));
}

// Like the real layer, a successful start brings APR up (pools need it) and the stop
// takes it down again.
int aos_http_io_initialize(void) {
    // Counts attempts, failed ones included.
    ++state().initCount;
    if (state().initResult == 0) apr_initialize();
    return state().initResult;
}

void aos_http_io_deinitialize(void) {
    ++state().deinitCount;
    // APR counts its starts and each terminate undoes one, so this has to pair with a start that
    // succeeded.
    apr_terminate();
}

oss_request_options_t *oss_request_options_create(aos_pool_t *pool) {
    if (pool == nullptr) return nullptr;
    // insert reports true just the first time a pool is seen, so several options made from one
    // pool register a single forgetPool.
    if (state().livePools.insert(pool).second)
        apr_pool_cleanup_register(pool, pool, vrel::testing::forgetPool, apr_pool_cleanup_null);
    auto *options = static_cast<oss_request_options_t *>(
        vrel::testing::poolBlock(pool, sizeof(oss_request_options_t)));
    // The later calls find their pool through this field. config and ctl start out null, from the
    // zeroed block.
    options->pool = pool;
    return options;
}

oss_config_t *oss_config_create(aos_pool_t *pool) {
    if (pool == nullptr) return nullptr;
    // Zeroed, so sts_token.data stays null and hasToken is recorded as false unless the backend
    // sets a token.
    return static_cast<oss_config_t *>(vrel::testing::poolBlock(pool, sizeof(oss_config_t)));
}

aos_http_controller_t *aos_http_controller_create(aos_pool_t *pool) {
    if (pool == nullptr) return nullptr;
    // piece_filled starts out null: giveBody calls nothing until the backend sets it.
    return static_cast<aos_http_controller_t *>(vrel::testing::poolBlock(pool, sizeof(aos_http_controller_t)));
}

// Like the real call, the piece refers to the caller's bytes without copying them.
aos_buf_t *aos_buf_pack(aos_pool_t *pool, const void *data, int size) {
    if (pool == nullptr) return nullptr;
    auto *buf = static_cast<aos_buf_t *>(vrel::testing::poolBlock(pool, sizeof(aos_buf_t)));
    auto *bytes = static_cast<uint8_t *>(const_cast<void *>(data));
    buf->start = buf->pos = bytes;
    // A size of 0 or less gives an empty piece, and null data an empty piece of null pointers. The
    // pool frees the descriptor alone; the bytes remain the caller's and must last until the
    // request has read them.
    buf->end = buf->last = bytes == nullptr ? bytes : bytes + (size > 0 ? size : 0);
    return buf;
}

aos_status_t *oss_put_object_from_buffer(const oss_request_options_t *options,
                                         const aos_string_t *bucket, const aos_string_t *object,
                                         aos_list_t *buffer, aos_table_t *headers,
                                         aos_table_t **resp_headers) {
    // The order the calls here follow: record what came in, take the next answer of this kind, lay
    // the results out in the request pool, and return the status last. The body is copied while
    // the caller's bytes are still there.
    Recorded &r = vrel::testing::record(Call::Put, options, bucket, object);
    vrel::testing::recordHeaders(r, headers);
    vrel::testing::recordBody(r, buffer);
    apr_pool_t *pool = vrel::testing::requestPool(options);
    Answer answer = vrel::testing::nextAnswer(Call::Put);
    vrel::testing::giveResponseHeaders(pool, resp_headers);
    return vrel::testing::makeStatus(pool, answer);
}

// The scripted body fills the pieces the backend supplied, then pieces of the double's own.
aos_status_t *oss_get_object_to_buffer(const oss_request_options_t *options,
                                       const aos_string_t *bucket, const aos_string_t *object,
                                       aos_table_t *headers, aos_list_t *buffer,
                                       aos_table_t **resp_headers) {
    Answer answer;
    return vrel::testing::getObject(options, bucket, object, headers, buffer, answer, resp_headers);
}

aos_status_t *oss_get_object_facts_to_buffer(const oss_request_options_t *options,
                                             const aos_string_t *bucket, const aos_string_t *object,
                                             aos_table_t *headers, aos_list_t *buffer,
                                             oss_object_facts_t *facts) {
    Answer answer;
    // No header table is asked for; the facts below are drawn from the answer itself. facts must
    // not be null, as it is written even when there is no pool.
    aos_status_t *status = vrel::testing::getObject(options, bucket, object, headers, buffer, answer, nullptr);
    apr_pool_t *pool = vrel::testing::requestPool(options);
    *facts = {answer.objectSize, {0, nullptr}, {0, nullptr}, 0, 0, nullptr};
    // Without a pool there is nowhere to put texts, so the facts keep the object size and nothing
    // else.
    if (pool == nullptr) return status;
    auto text = [&](const char *name, aos_string_t &out) {
        // A header the script does not name leaves the fact as {0, nullptr}, which a backend can
        // tell from an empty value.
        auto found = answer.responseHeaders.find(name);
        if (found != answer.responseHeaders.end()) out = vrel::testing::poolString(pool, found->second);
    };
    text("ETag", facts->etag);
    text("Last-Modified", facts->last_modified);
    // As the layer hands them over: the CRC-64 when its text is a decimal number, and
    // each x-oss-meta-* header by its lower-case name without the prefix.
    for (const auto &[name, value] : answer.responseHeaders) {
        const std::string lower = vrel::wire::asciiLowered(name);
        // has_crc64 is set just when the whole test holds: a value that does not parse leaves it
        // 0, as if the header had not come.
        if (lower == "x-oss-hash-crc64ecma" && vrel::wire::parseDecimal(value, facts->crc64)) facts->has_crc64 = 1;
        const std::string prefix = "x-oss-meta-";
        // The bare prefix has no name after it and is skipped. "X-Oss-Meta-Mode" is lowered, loses
        // its 11 leading characters and is stored as "mode".
        if (lower.size() <= prefix.size() || lower.compare(0, prefix.size(), prefix) != 0) continue;
        // Made at the first metadata header, so user_metadata stays null for an object that has
        // none.
        if (facts->user_metadata == nullptr) facts->user_metadata = apr_table_make(pool, 4);
        // apr_table_add copies both strings, which is needed because lower ends with this round of
        // the loop.
        apr_table_add(facts->user_metadata, lower.c_str() + prefix.size(), value.c_str());
    }
    return status;
}

aos_status_t *oss_get_object_acl(const oss_request_options_t *options, const aos_string_t *bucket,
                                 const aos_string_t *object, aos_string_t *oss_acl,
                                 aos_table_t **resp_headers) {
    vrel::testing::record(Call::Acl, options, bucket, object);
    apr_pool_t *pool = vrel::testing::requestPool(options);
    Answer answer = vrel::testing::nextAnswer(Call::Acl);
    // The text is fixed and is given whatever the scripted status is; a script varies just the
    // status.
    if (pool != nullptr && oss_acl != nullptr) *oss_acl = vrel::testing::poolString(pool, "private");
    vrel::testing::giveResponseHeaders(pool, resp_headers);
    return vrel::testing::makeStatus(pool, answer);
}

aos_status_t *oss_delete_object(const oss_request_options_t *options, const aos_string_t *bucket,
                                const aos_string_t *object, aos_table_t **resp_headers) {
    vrel::testing::record(Call::Delete, options, bucket, object);
    apr_pool_t *pool = vrel::testing::requestPool(options);
    Answer answer = vrel::testing::nextAnswer(Call::Delete);
    vrel::testing::giveResponseHeaders(pool, resp_headers);
    return vrel::testing::makeStatus(pool, answer);
}

aos_status_t *oss_delete_objects_by_prefix(oss_request_options_t *options,
                                           const aos_string_t *bucket,
                                           const aos_string_t *prefix) {
    // The prefix lands in the record's key field, not in its prefix field, which listings use.
    vrel::testing::record(Call::DeletePrefix, options, bucket, prefix);
    Answer answer = vrel::testing::nextAnswer(Call::DeletePrefix);
    return vrel::testing::makeStatus(vrel::testing::requestPool(options), answer);
}

oss_list_object_params_t *oss_create_list_object_params(aos_pool_t *pool) {
    if (pool == nullptr) return nullptr;
    auto *params = static_cast<oss_list_object_params_t *>(
        vrel::testing::poolBlock(pool, sizeof(oss_list_object_params_t)));
    // The starting values for a backend that sets nothing: up to 1000 entries, with every text.
    params->max_ret = 1000;
    params->fields = OSS_LIST_ALL_TEXTS;
    // An empty list is a head that points to itself. The zeroed block does not give that, and
    // adding to the list would follow a null pointer.
    aos_list_init(&params->object_list);
    aos_list_init(&params->common_prefix_list);
    return params;
}

aos_status_t *oss_list_object(const oss_request_options_t *options, const aos_string_t *bucket,
                              oss_list_object_params_t *params, aos_table_t **resp_headers) {
    Recorded &r = vrel::testing::record(Call::List, options, bucket, nullptr);
    if (params != nullptr) {
        // params carries both the question and the reply, so the question is copied out before the
        // page is written over it.
        r.prefix = vrel::testing::text(&params->prefix);
        r.marker = vrel::testing::text(&params->marker);
        r.delimiter = vrel::testing::text(&params->delimiter);
        r.maxRet = params->max_ret;
        r.fields = params->fields;
    }
    apr_pool_t *pool = vrel::testing::requestPool(options);
    Answer answer = vrel::testing::nextAnswer(Call::List);
    if (pool != nullptr && params != nullptr) {
        // A page's entries last until the next page of the same parameters.
        aos_list_init(&params->object_list);
        aos_list_init(&params->common_prefix_list);
        for (const std::string &common : answer.commonPrefixes) {
            auto *rolled = static_cast<oss_list_object_common_prefix_t *>(
                vrel::testing::poolBlock(pool, sizeof(oss_list_object_common_prefix_t)));
            rolled->prefix = vrel::testing::poolString(pool, common);
            aos_list_add_tail(&rolled->node, &params->common_prefix_list);
        }
        for (const vrel::testing::ListEntry &e : answer.entries) {
            auto *content = static_cast<oss_list_object_content_t *>(
                vrel::testing::poolBlock(pool, sizeof(oss_list_object_content_t)));
            // Texts not asked for stay empty, as the seam says: a backend that reads one
            // it did not ask for finds nothing there.
            auto asked = [&](int field, const std::string &text) {
                // For a request with OSS_LIST_KEY alone, the key is given while owner and
                // last-modified come back as {0, nullptr}. The size is a number and is given
                // regardless.
                return (params->fields & field) != 0 ? vrel::testing::poolString(pool, text) : aos_string_t{0, nullptr};
            };
            content->key = asked(OSS_LIST_KEY, e.key);
            content->size = e.size;
            content->owner_display_name = asked(OSS_LIST_OWNER, e.owner);
            content->last_modified = asked(OSS_LIST_LAST_MODIFIED, e.lastModified);
            aos_list_add_tail(&content->node, &params->object_list);
        }
        params->truncated = answer.truncated ? 1 : 0;
        params->left_out = answer.leftOut;
        // With no marker scripted this is a text of length 0 whose data is not null, so the end of
        // a listing shows in truncated and in the length, not in the pointer.
        params->next_marker = vrel::testing::poolString(pool, answer.nextMarker);
    }
    vrel::testing::giveResponseHeaders(pool, resp_headers);
    return vrel::testing::makeStatus(pool, answer);
}

aos_status_t *oss_copy_object(const oss_request_options_t *options,
                              const aos_string_t *source_bucket, const aos_string_t *source_object,
                              const aos_string_t *dest_bucket, const aos_string_t *dest_object,
                              aos_table_t *headers, aos_table_t **resp_headers) {
    // The destination fills the record's bucket and key, as for a put; the source goes to
    // srcBucket and srcKey.
    Recorded &r = vrel::testing::record(Call::Copy, options, dest_bucket, dest_object);
    r.srcBucket = vrel::testing::text(source_bucket);
    r.srcKey = vrel::testing::text(source_object);
    vrel::testing::recordHeaders(r, headers);
    apr_pool_t *pool = vrel::testing::requestPool(options);
    Answer answer = vrel::testing::nextAnswer(Call::Copy);
    vrel::testing::giveResponseHeaders(pool, resp_headers);
    return vrel::testing::makeStatus(pool, answer);
}

}  // extern "C"
