// Every object-storage call of the HTTP layer against the local object server: what goes
// on the wire (the server's journal), what comes back, and how each fault the server can
// stage is reported. A raw socket stands in where the server cannot misbehave enough.
#include <apr_general.h>
#include <apr_pools.h>
#include <apr_strings.h>
#include <apr_tables.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "service_calls.h"
#include "http/testing.h"
#include "raw_peer.h"
#include "wire/text.h"
#include "support/server/server_harness.h"

namespace {

using vrel::testing::Fault;
using vrel::testing::httpAnswer;
using vrel::testing::PeerConnection;
using vrel::testing::PeerRequest;
using vrel::testing::RawPeer;
using vrel::testing::JournalEntry;
using vrel::testing::TestServer;

// With the token field empty, options() leaves sts_token as oss_config_create made it, so requests
// signed with this key carry no token header. It is the key options() uses unless a test passes
// another.
const vrel::testing::Credential kPlainKey{"http-key-plain", "http-secret-plain/+=0123456789", ""};
// Registered beside the plain key on the same server, so one test can switch between a key that
// needs a token and one that does not.
const vrel::testing::Credential kTokenKey{"http-key-token", "http-secret-token/+=9876543210", "STS.http-token"};

// Fixture around one server that serves the whole suite. SetUp clears staged faults and the
// journal but not the buckets, so each test works under key names of its own. The helpers build
// requests from pool_, and journal() then shows what those requests looked like on the wire.
class Calls : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // The HTTP layer is initialised before the server is made and before any test sends a
        // request. If that fails, the assertion returns early and server_ stays null.
        ASSERT_EQ(aos_http_io_initialize(), 0);
        vrel::testing::ServerOptions o;
        o.buckets = {"demo", "other"};
        o.keys = {kPlainKey, kTokenKey};
        o.owner = "http-owner";
        server_ = new TestServer(o);
    }
    static void TearDownTestSuite() {
        // Taken down in the reverse order of the set-up: first the server, then the HTTP layer.
        delete server_;
        server_ = nullptr;
        aos_http_io_deinitialize();
    }
    void SetUp() override {
        apr_pool_create(&pool_, nullptr);
        // A test that ended early may have left a fault unused. Clearing here keeps it from
        // striking the next test, and an empty journal lets tests address their own requests as
        // j[0], j[1] and so on.
        server_->control().clearFaults();
        server_->control().clearJournal();
    }
    void TearDown() override {
        // Undoes the short stall window that the transport failure test sets; the two zeros bring
        // back the defaults.
        vrel::http::setDefaultTimeoutsForTesting(0, 0);
        // Frees everything the helpers and calls took from the pool, including statuses and their
        // messages, so no pointer obtained in a test may be kept beyond it.
        apr_pool_destroy(pool_);
    }

    // Copies the text into the pool, so a temporary std::string may be passed and the result lives
    // until TearDown. apr_pstrmemdup adds a terminating NUL that len does not count; empty text
    // gives len 0 with data that is not null.
    aos_string_t *str(const std::string &text) {
        auto *s = static_cast<aos_string_t *>(apr_pcalloc(pool_, sizeof(aos_string_t)));
        s->data = apr_pstrmemdup(pool_, text.data(), text.size());
        s->len = static_cast<int>(text.size());
        return s;
    }

    // Builds fresh options for a request, allocated from the options' own pool. An empty endpoint
    // means the shared server; tests pass another to reach a raw peer, a port nobody listens on or
    // a virtual host.
    oss_request_options_t *options(const std::string &endpoint = "", const vrel::testing::Credential &key = kPlainKey) {
        oss_request_options_t *o = oss_request_options_create(pool_);
        o->config = oss_config_create(o->pool);
        o->config->endpoint = *str(endpoint.empty() ? server_->endpoint() : endpoint);
        o->config->access_key_id = *str(key.id);
        o->config->access_key_secret = *str(key.secret);
        if (!key.token.empty()) o->config->sts_token = *str(key.token);
        o->ctl = aos_http_controller_create(o->pool);
        return o;
    }

    // Uploads data and returns the status without checking it, so failure tests can use it too.
    // Without options of the caller's it makes new ones for the plain key; empty data sends an
    // empty body list.
    aos_status_t *put(const std::string &key, const std::string &data, oss_request_options_t *o = nullptr,
                      const std::string &bucket = "demo") {
        aos_list_t body;
        aos_list_init(&body);
        if (!data.empty()) {
            // Two pieces, so the upload walks a list.
            size_t half = data.size() / 2;
            // "hello, object" has 13 bytes and goes out as pieces of 6 and 7. For a single byte
            // half is 0, so the first piece is empty and the second carries the byte.
            aos_list_add_tail(&aos_buf_pack(pool_, data.data(), static_cast<int>(half))->node, &body);
            aos_list_add_tail(&aos_buf_pack(pool_, data.data() + half, static_cast<int>(data.size() - half))->node,
                              &body);
        }
        aos_table_t *headers = apr_table_make(pool_, 1);
        // Goes out with each upload made through this helper; the facts test reads it back as the
        // metadata entry "author".
        apr_table_set(headers, "x-oss-meta-author", "oss");
        aos_table_t *resp = nullptr;
        return oss_put_object_from_buffer(o ? o : options(), str(bucket), str(key), &body, headers, &resp);
    }

    // Downloads from the bucket "demo" and joins the returned pieces into out. What out held
    // before is dropped, so after a failure it shows only what the call left in the body list.
    aos_status_t *get(const std::string &key, std::string &out, const std::string &range = "",
                      oss_request_options_t *o = nullptr) {
        aos_table_t *headers = apr_table_make(pool_, 1);
        if (!range.empty()) apr_table_set(headers, "Range", range.c_str());
        aos_list_t body;
        aos_list_init(&body);
        aos_table_t *resp = nullptr;
        aos_status_t *s = oss_get_object_to_buffer(o ? o : options(), str("demo"), str(key), headers, &body, &resp);
        out.clear();
        // The list is circular and ends when the walk is back at its head, so an empty body gives
        // no round. The cast from node to buffer relies on the node being the buffer's first
        // member; the valid bytes run from pos up to last.
        for (aos_list_t *n = body.next; n != &body; n = n->next) {
            auto *b = reinterpret_cast<aos_buf_t *>(n);
            out.append(reinterpret_cast<char *>(b->pos), static_cast<size_t>(b->last - b->pos));
        }
        return s;
    }

    // Returned by value, so a test keeps a snapshot: requests sent later do not change a vector
    // already taken.
    static std::vector<JournalEntry> journal() { return server_->control().journal(); }

    static TestServer *server_;
    apr_pool_t *pool_ = nullptr;
};

TestServer *Calls::server_ = nullptr;

// Status texts may be null, and a std::string must not be built from a null pointer. Mapping null
// to "" lets tests compare and stream the texts directly.
std::string text(const char *s) { return s ? s : ""; }

// The shared server is addressed by path, so the bucket leads it: the slash in the key stays and
// the space becomes %20, which gives /demo/dir/a%20b.txt.
TEST_F(Calls, PutAndGetSendTheHeadersOfTheProtocol) {
    std::string data = "hello, object";
    ASSERT_EQ(put("dir/a b.txt", data)->code, 200);
    std::string got;
    aos_status_t *s = get("dir/a b.txt", got);
    ASSERT_EQ(s->code, 200) << text(s->error_msg);
    EXPECT_EQ(got, data);

    auto j = journal();
    ASSERT_EQ(j.size(), 2u);
    const JournalEntry &p = j[0];
    EXPECT_EQ(p.method, "PUT");
    EXPECT_EQ(p.path, "/demo/dir/a%20b.txt");
    EXPECT_EQ(p.header("User-Agent"), "libvrel/1.1.0");
    EXPECT_EQ(p.header("x-oss-meta-author"), "oss");
    EXPECT_EQ(p.header("Content-Type"), "application/octet-stream");
    EXPECT_EQ(p.header("Content-Length"), std::to_string(data.size()));
    // rfind with start position 0 can match only at the beginning, so this tests that the value
    // starts with the scheme and key id. The signature after the colon is left to the server,
    // which answered 200.
    EXPECT_EQ(p.header("Authorization").rfind("OSS http-key-plain:", 0), 0u);
    EXPECT_FALSE(p.header("Date").empty());
    // libcurl can add "Expect: 100-continue" to uploads on its own and then wait for the server's
    // go-ahead, so its absence has to be checked explicitly.
    EXPECT_FALSE(p.hasHeader("Expect"));
    EXPECT_FALSE(p.hasHeader("x-oss-security-token"));
    // This get had no range; the ranged test below expects the header on its requests.
    EXPECT_FALSE(j[1].hasHeader("x-oss-range-behavior"));
}

// A ranged get's facts carry the whole object's CRC-64 and its user metadata (names
// lower-case without the prefix), beside size, tag and time.
TEST_F(Calls, FactsOfARangedGetCarryTheCrcAndTheUserMetadata) {
    // Range 0-3 delivers four of these nine bytes, yet total_size must be 9 and the checksum that
    // of all nine, so neither can have been worked out from the delivered body.
    const std::string data = "123456789";
    ASSERT_EQ(put("facts/k", data)->code, 200);
    aos_table_t *headers = apr_table_make(pool_, 1);
    apr_table_set(headers, "Range", "bytes=0-3");
    aos_list_t body;
    aos_list_init(&body);
    oss_object_facts_t facts;
    aos_status_t *s = oss_get_object_facts_to_buffer(options(), str("demo"), str("facts/k"), headers, &body, &facts);
    ASSERT_EQ(s->code, 206) << text(s->error_msg);
    EXPECT_EQ(facts.total_size, 9);
    EXPECT_EQ(facts.has_crc64, 1);
    EXPECT_EQ(facts.crc64, 0x995DC9BBDF1939FAull) << "the check value of 123456789: the whole object's";
    ASSERT_NE(facts.user_metadata, nullptr);
    EXPECT_EQ(apr_table_elts(facts.user_metadata)->nelts, 1);
    EXPECT_STREQ(apr_table_get(facts.user_metadata, "author"), "oss");

    // No answer: nothing told.
    s = oss_get_object_facts_to_buffer(options("127.0.0.1:1"), str("demo"), str("facts/k"), headers, &body, &facts);
    // facts still holds the values of the successful call when this one starts. Zero and null here
    // therefore show that the call clears the fields itself, even when no answer arrives.
    EXPECT_LT(s->code, 0);
    EXPECT_EQ(facts.has_crc64, 0);
    EXPECT_EQ(facts.user_metadata, nullptr);
}

TEST_F(Calls, SecurityTokenTravelsOnlyWhenConfigured) {
    ASSERT_EQ(put("t", "x", options("", kTokenKey))->code, 200);
    ASSERT_EQ(put("t", "x", options("", kPlainKey))->code, 200);
    // Taken before the refused request below, hence exactly two entries.
    auto j = journal();
    ASSERT_EQ(j.size(), 2u);
    EXPECT_TRUE(j[0].hasHeader("x-oss-security-token"));
    EXPECT_FALSE(j[1].hasHeader("x-oss-security-token"));
    // The key that needs a token is refused without one.
    vrel::testing::Credential tokenless = kTokenKey;
    // Id and secret stay valid and only the token is missing, so the 403 can come only from that.
    tokenless.token.clear();
    EXPECT_EQ(put("t", "x", options("", tokenless))->code, 403);
}

TEST_F(Calls, VirtualHostedAddressingPutsTheBucketIntoTheHost) {
    // *.localhost resolves to loopback inside libcurl, so no name service is asked.
    std::string endpoint = "http://vrel.localhost:" + std::to_string(server_->port());
    ASSERT_EQ(put("vh/key", "v", options(endpoint))->code, 200);
    auto j = journal();
    ASSERT_EQ(j.size(), 1u);
    EXPECT_EQ(j[0].path, "/vh/key");
    EXPECT_EQ(j[0].header("Host"), "demo." + endpoint.substr(7));
}

// code is what a service that honours the range answers. body is expected in both rounds, whether
// the service or the layer does the cutting.
struct RangeCase {
    const char *range;
    int code;
    const char *body;
};

// Against the ten bytes stored, 8-20 is cut to the last two, 3- runs to the end, and 10-20 starts
// just behind the last byte and is refused.
TEST_F(Calls, RangedGetGivesExactlyTheRangeWhetherOrNotTheServiceHonoursIt) {
    ASSERT_EQ(put("r", "0123456789")->code, 200);
    const RangeCase cases[] = {
        {"bytes=2-5", 206, "2345"},       {"bytes=0-9", 206, "0123456789"}, {"bytes=8-20", 206, "89"},
        {"bytes=3-", 206, "3456789"},     {"bytes=10-20", 416, ""},         {"bytes=9-9", 206, "9"},
    };
    for (bool ignore : {false, true}) {
        for (const RangeCase &c : cases) {
            // Staged anew before each get of the second round, so every request there meets its
            // own ignored range.
            if (ignore) server_->control().addFault(Fault::ignoreRange().onOp("get"));
            std::string got;
            aos_status_t *s = get("r", got, c.range);
            // A service that ignores the range answers 200 with all ten bytes. The layer keeps
            // that code but must still deliver only the range: "bytes=2-5" gives 200 with "2345".
            // The unsatisfiable range stays at 416 in both rounds.
            int expected = ignore && c.code == 206 ? 200 : c.code;
            EXPECT_EQ(s->code, expected) << c.range << " ignored=" << ignore << " " << text(s->error_msg);
            EXPECT_EQ(got, c.body) << c.range << " ignored=" << ignore;
            if (c.code == 416) {
                EXPECT_EQ(text(s->error_code), "InvalidRange");
            }
        }
    }
    // The journal was empty when the test began, so the GET entries are the twelve ranged gets of
    // the two rounds, and every one must carry the header.
    for (const JournalEntry &e : journal()) {
        if (e.method == "GET") {
            EXPECT_EQ(e.header("x-oss-range-behavior"), "standard");
        }
    }
}

// A ranged answer that covers the whole object is checked against the service's CRC-64
// like an unranged one; a part of the object cannot be, and is delivered.
TEST_F(Calls, RangedDownloadIsCheckedWhenItCoversTheWholeObject) {
    ASSERT_EQ(put("crc-range", "0123456789")->code, 200);
    // "bytes=0-20" reaches past the ten bytes and so covers all of them, just like "bytes=0-9" and
    // no range at all; with a wrong checksum these three fail with -978. "bytes=2-5" brings four
    // bytes, which the whole object's checksum says nothing about, so the same fault passes
    // unnoticed.
    const struct {
        const char *range;
        int code;
        const char *body;
    } cases[] = {{"bytes=0-20", -978, ""}, {"bytes=0-9", -978, ""}, {"bytes=2-5", 206, "2345"}, {"", -978, ""}};
    for (const auto &c : cases) {
        server_->control().addFault(Fault::badCrc().onOp("get"));
        std::string got;
        aos_status_t *s = get("crc-range", got, c.range);
        EXPECT_EQ(s->code, c.code) << c.range << ": " << text(s->error_msg);
        // Transport codes are negative and HTTP codes positive, so the body is compared only where
        // an answer was accepted.
        if (c.code > 0) {
            EXPECT_EQ(got, c.body) << c.range;
        }
        // Starts each round with just its own fault, whether or not the last one was used up.
        server_->control().clearFaults();
    }
}

// A download fills the caller's own empty pieces first, in order and each up to its end,
// whether the service honours the range or sends the whole object; only the rest goes
// into pieces of the layer's. A refused answer leaves the caller's pieces empty.
TEST_F(Calls, DownloadFillsTheCallersEmptyPiecesFirst) {
    std::string object(300, '\0');
    // The letters repeat every 26 bytes, so data placed wrongly by any distance that is not a
    // multiple of 26 shows up.
    for (size_t i = 0; i < object.size(); ++i) object[i] = static_cast<char>('a' + i % 26);
    ASSERT_EQ(put("pieces", object)->code, 200);
    // The caller's pieces hold 8 and 100 bytes. Range 10-129 asks for 120 bytes: 8 and 100 fill
    // them, and the 12 left over begin at object offset 10 + 108 = 118. Range 0-57 is 58 bytes,
    // split 8 and 50; range 290-299 is ten, split 8 and 2.
    struct Case {
        const char *what;
        const char *range;
        bool ignoreRange;
        bool badCrc;
        int code;
        size_t first, second;  // bytes expected in the two caller pieces
        std::string rest;      // bytes expected after them, in the layer's pieces
    } cases[] = {
        {"whole object", "", false, false, 200, 8, 100, object.substr(108)},
        {"range within the pieces", "bytes=0-57", false, false, 206, 8, 50, ""},
        {"range cut out of a whole answer", "bytes=10-129", true, false, 200, 8, 100, object.substr(118, 12)},
        {"object shorter than the pieces", "bytes=290-299", false, false, 206, 8, 2, ""},
        {"absent object", "", false, false, 404, 0, 0, ""},
        {"wrong CRC-64", "", false, true, -978, 0, 0, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        if (c.ignoreRange) server_->control().addFault(Fault::ignoreRange().onOp("get"));
        if (c.badCrc) server_->control().addFault(Fault::badCrc().onOp("get"));
        uint8_t header[8];
        uint8_t payload[100];
        aos_list_t body;
        aos_list_init(&body);
        // aos_buf_pack lays a piece over the given array, and the checks of pos below rely on
        // that. A packed piece counts as full, which is why last is moved back to pos before the
        // call.
        aos_buf_t *one = aos_buf_pack(pool_, header, sizeof header);
        aos_buf_t *two = aos_buf_pack(pool_, payload, sizeof payload);
        one->last = one->pos;  // empty pieces with room up to end
        two->last = two->pos;
        aos_list_add_tail(&one->node, &body);
        aos_list_add_tail(&two->node, &body);
        aos_table_t *headers = apr_table_make(pool_, 1);
        if (c.range[0]) apr_table_set(headers, "Range", c.range);
        aos_table_t *resp = nullptr;
        // The 404 row is produced by asking for a key never stored, not by a staged fault.
        const std::string key = c.code == 404 ? "pieces-absent" : "pieces";
        aos_status_t *s = oss_get_object_to_buffer(options(), str("demo"), str(key), headers, &body, &resp);
        ASSERT_EQ(s->code, c.code) << text(s->error_msg);
        // The caller's two pieces must still lead the list in their order; whatever the layer adds
        // may only follow them.
        ASSERT_EQ(body.next, &one->node);
        ASSERT_EQ(one->node.next, &two->node);
        EXPECT_EQ(one->pos, header);
        EXPECT_EQ(two->pos, payload);
        // The distance from pos to last is what the layer filled. For the wrong checksum it has to
        // be 0 although a body was received, since the mismatch is known only at the end of the
        // answer.
        EXPECT_EQ(static_cast<size_t>(one->last - one->pos), c.first);
        EXPECT_EQ(static_cast<size_t>(two->last - two->pos), c.second);
        size_t offset = 0;
        // Skips the six characters of "bytes="; stoul then stops at the dash, so "bytes=10-129"
        // gives 10.
        if (c.range[0]) offset = std::stoul(std::string(c.range + 6));
        EXPECT_EQ(std::string(reinterpret_cast<char *>(header), c.first), object.substr(offset, c.first));
        // The second piece continues where the first ended, eight bytes further into the object.
        // In the rows expecting nothing, second is 0 and the comparison is between empty strings.
        EXPECT_EQ(std::string(reinterpret_cast<char *>(payload), c.second), object.substr(offset + 8, c.second));
        std::string rest;
        for (aos_list_t *n = two->node.next; n != &body; n = n->next) {
            auto *b = reinterpret_cast<aos_buf_t *>(n);
            rest.append(reinterpret_cast<char *>(b->pos), static_cast<size_t>(b->last - b->pos));
        }
        EXPECT_EQ(rest, c.rest);
    }
}

// Each caller piece filled to its end is reported before the next one is taken, so
// the caller can point a piece still empty elsewhere once the first bytes are known:
// the rest of the answer lands there, and the layer's own pieces are not reported.
TEST_F(Calls, AFilledCallerPieceIsReportedBeforeTheNextIsTaken) {
    std::string object(1 << 20, '\0');
    // The i / 4099 term moves the pattern on by one letter every 4099 bytes, so the megabyte is
    // not one plain repetition and misplaced blocks are noticed.
    for (size_t i = 0; i < object.size(); ++i) object[i] = static_cast<char>('a' + (i * 7 + i / 4099) % 26);
    ASSERT_EQ(put("routed", object)->code, 200);
    // State shared with the callback. The second piece starts out over offered and is moved to
    // chosen once the first is full. Since the controller keeps only a pointer to it, route has to
    // outlive the download.
    struct Route {
        std::vector<uint8_t> header = std::vector<uint8_t>(8), offered = std::vector<uint8_t>(1000),
                             chosen = std::vector<uint8_t>(2000);
        aos_buf_t *first = nullptr, *second = nullptr;
        std::vector<std::pair<const aos_buf_t *, std::string>> reports;  // piece, its bytes then
    } route;
    aos_list_t body;
    aos_list_init(&body);
    route.first = aos_buf_pack(pool_, route.header.data(), 8);
    route.second = aos_buf_pack(pool_, route.offered.data(), 1000);
    route.first->last = route.first->pos;
    route.second->last = route.second->pos;
    aos_list_add_tail(&route.first->node, &body);
    aos_list_add_tail(&route.second->node, &body);
    oss_request_options_t *o = options();
    o->ctl->piece_filled_user = &route;
    // The lambda captures nothing and so converts to a plain function pointer; its state reaches
    // it through piece_filled_user.
    o->ctl->piece_filled = [](void *user, const aos_buf_t *piece) {
        auto *r = static_cast<Route *>(user);
        // Copies the bytes at the moment of the report, so the checks below see what the caller
        // could see then and not the final state.
        r->reports.emplace_back(piece, std::string(reinterpret_cast<char *>(piece->pos),
                                                   static_cast<size_t>(piece->last - piece->pos)));
        if (piece == r->first) {
            // All four pointers move together. pos and last at the same place keep the piece
            // empty, and end gives it the 2000 bytes of the new array; an end left in the old
            // array would make the room computed from it meaningless.
            r->second->start = r->second->pos = r->second->last = r->chosen.data();
            r->second->end = r->chosen.data() + r->chosen.size();
        }
    };
    aos_table_t *resp = nullptr;
    aos_status_t *s = oss_get_object_to_buffer(o, str("demo"), str("routed"), nullptr, &body, &resp);
    ASSERT_EQ(s->code, 200) << text(s->error_msg);
    // Of the 1048576 bytes, 8 go into the first piece and 2000 into the redirected second. The
    // other 1046568 lie in the layer's own pieces and cause no report.
    ASSERT_EQ(route.reports.size(), 2u);
    EXPECT_EQ(route.reports[0].first, route.first);
    EXPECT_EQ(route.reports[0].second, object.substr(0, 8));
    EXPECT_EQ(route.reports[1].first, route.second);
    EXPECT_EQ(route.reports[1].second, object.substr(8, 2000));
    // offered was filled with zeros and the object holds only letters, so a single byte written
    // there would be seen.
    EXPECT_EQ(route.offered, std::vector<uint8_t>(1000, 0)) << "the piece pointed elsewhere received bytes";
    std::string all;
    for (aos_list_t *n = body.next; n != &body; n = n->next) {
        auto *b = reinterpret_cast<aos_buf_t *>(n);
        all.append(reinterpret_cast<char *>(b->pos), static_cast<size_t>(b->last - b->pos));
    }
    // Compared inside EXPECT_TRUE so that a mismatch does not print two strings of a megabyte
    // each.
    EXPECT_TRUE(all == object);
}

TEST_F(Calls, IgnoredRangeOnALargeObjectStopsReadingAndLeavesTheNextRequestSound) {
    std::string big(3 << 20, 'x');
    // Puts a letter at the start of every 4096-byte block of x. The ten bytes from 4096 are
    // therefore a "b" followed by nine x, which a range cut one byte off would not match.
    for (size_t i = 0; i < big.size(); i += 4096) big[i] = static_cast<char>('a' + (i / 4096) % 26);
    ASSERT_EQ(put("big", big)->code, 200);
    server_->control().addFault(Fault::ignoreRange().onOp("get"));
    std::string got;
    aos_status_t *s = get("big", got, "bytes=4096-4105");
    EXPECT_EQ(s->code, 200);
    EXPECT_EQ(got, big.substr(4096, 10));
    // If the rest of the previous answer were still waiting on a reused connection, it would be
    // taken for the start of this one. Getting the full three megabytes intact shows that the
    // cut-off transfer left nothing behind.
    s = get("big", got);
    ASSERT_EQ(s->code, 200);
    EXPECT_EQ(got, big);
}

TEST_F(Calls, RefusedArgumentsSendNothing) {
    // Shared by most rows, which is harmless here because a refused call sends nothing. The two
    // endpoint rows build options of their own.
    auto *o = options();
    aos_list_t body;
    aos_list_init(&body);
    aos_string_t acl{};
    struct Case {
        const char *what;
        std::function<aos_status_t *()> call;
    };
    // Each row breaks one rule on arguments: keys are not empty, bucket names are not too short
    // and hold no capitals, underscores or host characters, endpoints are a bare host and port,
    // and headers stay on one line. The calls run later in the loop, while the locals captured by
    // reference still exist.
    std::vector<Case> cases = {
        {"put empty key", [&] { return oss_put_object_from_buffer(o, str("demo"), str(""), &body, nullptr, nullptr); }},
        {"get empty key",
         [&] { return oss_get_object_to_buffer(o, str("demo"), str(""), nullptr, &body, nullptr); }},
        {"acl empty key", [&] { return oss_get_object_acl(o, str("demo"), str(""), &acl, nullptr); }},
        {"delete empty key", [&] { return oss_delete_object(o, str("demo"), str(""), nullptr); }},
        {"copy empty source",
         [&] { return oss_copy_object(o, str("demo"), str(""), str("demo"), str("b"), nullptr, nullptr); }},
        {"copy empty destination",
         [&] { return oss_copy_object(o, str("demo"), str("a"), str("demo"), str(""), nullptr, nullptr); }},
        {"copy bad source bucket",
         [&] { return oss_copy_object(o, str("evil.host/x"), str("a"), str("demo"), str("b"), nullptr, nullptr); }},
        {"bucket with upper case", [&] { return oss_delete_object(o, str("Demo"), str("k"), nullptr); }},
        {"bucket too short", [&] { return oss_delete_object(o, str("de"), str("k"), nullptr); }},
        {"bucket that moves the host", [&] { return oss_delete_object(o, str("a.evil.com:1/x"), str("k"), nullptr); }},
        {"bucket with underscore", [&] { return oss_delete_objects_by_prefix(o, str("bad_bucket"), str("")); }},
        {"endpoint with a path", [&] { return oss_delete_object(options(server_->endpoint() + "/x"), str("demo"), str("k"), nullptr); }},
        {"endpoint with user info",
         [&] { return oss_delete_object(options("http://u@" + server_->hostPort()), str("demo"), str("k"), nullptr); }},
        {"header with a line break",
         [&] {
             aos_table_t *h = apr_table_make(pool_, 1);
             // Sent as it stands, CR LF would end this header and make the rest of the value a
             // second one.
             apr_table_set(h, "x-oss-meta-a", "1\r\nx-oss-meta-b: 2");
             return oss_put_object_from_buffer(o, str("demo"), str("k"), &body, h, nullptr);
         }},
        {"range that is not one range",
         [&] {
             aos_table_t *h = apr_table_make(pool_, 1);
             // In HTTP this asks for the last five bytes. The layer refuses the form, although it
             // accepts the open range "bytes=3-" in the test above.
             apr_table_set(h, "Range", "bytes=-5");
             return oss_get_object_to_buffer(o, str("demo"), str("k"), h, &body, nullptr);
         }},
    };
    for (const Case &c : cases) {
        aos_status_t *s = c.call();
        EXPECT_EQ(s->code, -994) << c.what;
        EXPECT_NE(text(s->error_msg), "") << c.what;
    }
    // Looked at after all rows, so one request reaching the server from any of them is enough to
    // fail.
    EXPECT_TRUE(journal().empty());
}

TEST_F(Calls, ErrorAnswersAreReadIntoTheStatus) {
    std::string got;
    aos_status_t *s = get("missing", got);
    // Code, message and request id here come from the server's own answer; the next block stages
    // the whole answer instead and expects its texts word for word.
    EXPECT_EQ(s->code, 404);
    EXPECT_EQ(text(s->error_code), "NoSuchKey");
    EXPECT_EQ(text(s->error_msg), "The specified key does not exist.");
    EXPECT_NE(text(s->req_id), "");

    server_->control().addFault(Fault::answer(503, "ServiceUnavailable", "Please slow down").onOp("put"));
    s = put("k", "v");
    EXPECT_EQ(s->code, 503);
    EXPECT_EQ(text(s->error_code), "ServiceUnavailable");
    EXPECT_EQ(text(s->error_msg), "Please slow down");

    vrel::testing::Credential wrong = kPlainKey;
    // The key id is known to the server and only the secret differs, so the refusal concerns the
    // signature. The text handed to the caller must not repeat the secret.
    wrong.secret = "a-wrong-secret-0123456789";
    s = put("k", "v", options("", wrong));
    EXPECT_EQ(s->code, 403);
    EXPECT_EQ(text(s->error_code), "SignatureDoesNotMatch");
    EXPECT_EQ(text(s->error_msg).find(wrong.secret), std::string::npos);

    // The name is well formed, so unlike the buckets refused with -994 this one is sent, and the
    // server's 404 is what comes back.
    s = put("k", "v", nullptr, "nosuchbucket");
    EXPECT_EQ(s->code, 404);
    EXPECT_EQ(text(s->error_code), "NoSuchBucket");
}

TEST_F(Calls, AclAndDelete) {
    ASSERT_EQ(put("acl/k", "v")->code, 200);
    aos_string_t acl{};
    aos_status_t *s = oss_get_object_acl(options(), str("demo"), str("acl/k"), &acl, nullptr);
    ASSERT_EQ(s->code, 200);
    // The object was stored without an access setting of its own, and the server reports that as
    // "default".
    EXPECT_EQ(std::string(acl.data, static_cast<size_t>(acl.len)), "default");
    EXPECT_EQ(oss_delete_object(options(), str("demo"), str("acl/k"), nullptr)->code, 204);
    // The 404 also proves that the delete above took effect, since its 204 alone would not: the
    // next line gets the same code for a key already gone.
    EXPECT_EQ(oss_get_object_acl(options(), str("demo"), str("acl/k"), &acl, nullptr)->code, 404);
    // Deleting what is not there is no failure.
    EXPECT_EQ(oss_delete_object(options(), str("demo"), str("acl/k"), nullptr)->code, 204);
    auto j = journal();
    ASSERT_GE(j.size(), 2u);
    // Entry 0 is the upload, so entry 1 is the first request for the access setting.
    EXPECT_EQ(j[1].query, "acl");
}

// op does two things: it limits the fault to that operation and selects which call the loop makes.
struct TransportCase {
    const char *what;
    Fault fault;
    const char *op;  // "put", "get" or "list"
    int code;
};

TEST_F(Calls, FailuresWithoutAnAnswerBecomeTransportCodes) {
    // Stored before any fault is staged, and long enough for an answer to be broken off or stalled
    // in the middle of its body.
    ASSERT_EQ(put("t/obj", std::string(200000, 'q'))->code, 200);
    const TransportCase cases[] = {
        // libcurl sends a request once more on a fresh connection when a reused one
        // closes before any answer, so the reset must hit both.
        {"reset before the answer", Fault::reset().times(2), "get", -992},
        {"reset in the middle of the body", Fault::reset(Fault::When::MidBody), "get", -992},
        {"short body", Fault::shortBody(), "get", -992},
        {"stall beyond the stall timeout", Fault::stall(4000, Fault::When::MidBody), "get", -995},
        {"malformed listing", Fault::malformedXml(), "list", -986},
        {"wrong CRC-64 on upload", Fault::badCrc(), "put", -978},
        {"wrong CRC-64 on download", Fault::badCrc(), "get", -978},
    };
    for (const TransportCase &c : cases) {
        // The rows are const, so the operation is set on a copy of the fault.
        Fault f = c.fault;
        server_->control().addFault(f.onOp(c.op));
        // A short stall window for the stalled case alone: the others, with the default,
        // cannot be taken for stalled however slowly this machine answers them.
        vrel::http::setDefaultTimeoutsForTesting(0, c.fault.action == Fault::Action::Stall ? 1000 : 0);
        aos_status_t *s = nullptr;
        std::string got;
        if (std::string(c.op) == "put") {
            s = put("t/obj", std::string(200000, 'q'));
        } else if (std::string(c.op) == "get") {
            s = get("t/obj", got);
        } else {
            oss_list_object_params_t *p = oss_create_list_object_params(pool_);
            aos_str_set(&p->prefix, "t/");
            s = oss_list_object(options(), str("demo"), p, nullptr);
            // A listing that cannot be parsed must leave no entries behind, not even ones read
            // before the damage.
            EXPECT_TRUE(aos_list_empty(&p->object_list)) << c.what;
        }
        EXPECT_EQ(s->code, c.code) << c.what << ": " << text(s->error_msg);
        EXPECT_NE(text(s->error_msg), "") << c.what;
        EXPECT_EQ(text(s->error_msg).find(kPlainKey.secret), std::string::npos) << c.what;
        // In the checksum rows the body is not looked at here. All other failures must deliver
        // nothing, even where part of the body had already arrived.
        if (c.code != -978) {
            EXPECT_TRUE(got.empty()) << c.what;
        }
        // The second reset waits unused when the first hit a fresh connection.
        bool resetBefore = c.fault.action == Fault::Action::Reset && c.fault.when == Fault::When::Before;
        if (!resetBefore) {
            // A used-up fault proves that the expected code was caused by it.
            EXPECT_EQ(server_->control().pendingFaults(), 0u) << c.what;
        }
        // Removes a second reset that was not needed, which would otherwise strike the next row.
        server_->control().clearFaults();
    }
    // After all that, the next request is answered normally.
    std::string got;
    EXPECT_EQ(get("t/obj", got)->code, 200);
    EXPECT_EQ(got.size(), 200000u);
}

TEST_F(Calls, ConnectionRefusedIsMinus998) {
    // Nobody listens on this port, so the connection is refused at once and no timeout is
    // involved. The helper's 0 means that it found none.
    const uint16_t port = vrel::testing::unusedLoopbackPort();
    ASSERT_NE(port, 0);
    std::string endpoint = "127.0.0.1:" + std::to_string(port);
    aos_status_t *s = oss_delete_object(options(endpoint), str("demo"), str("k"), nullptr);
    EXPECT_EQ(s->code, -998);
    EXPECT_NE(text(s->error_msg), "");
}

// A peer that reads a little of an upload and then resets the connection. The layer masks no signals around an exchange: libcurl sends with MSG_NOSIGNAL. A
// peer that half-closes before resetting makes the next send fail with EPIPE, which
// without that flag raises SIGPIPE, here left at its default action (ending the test).
TEST_F(Calls, ResetDuringAnUploadDoesNotRaiseSigpipe) {
    // The signal action belongs to the whole process. It is set to the default for this test,
    // whatever it was before, and the saved one is put back at the end.
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    struct sigaction old {};
    sigaction(SIGPIPE, &dfl, &old);
    for (bool halfCloseFirst : {false, true}) {
        SCOPED_TRACE(halfCloseFirst ? "half-close, then reset" : "reset");
        RawPeer peer([halfCloseFirst](PeerConnection &c) {
            // Takes at most 256 KiB of the 16 MiB offered, so the client is still sending when the
            // connection breaks.
            c.readRequest(256 * 1024);
            if (halfCloseFirst) {
                c.halfClose();
                // Leaves time for the half-close to reach the client before the reset does.
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
            c.reset();
        });
        ASSERT_TRUE(peer.listening());
        std::string big(16 << 20, 'z');
        aos_status_t *s = put("k", big, options(peer.endpoint()));
        peer.stop();
        EXPECT_EQ(s->code, -992) << text(s->error_msg);
    }
    sigaction(SIGPIPE, &old, nullptr);
}

// A peer that counts its connections and answers every request on them with 204.
TEST_F(Calls, RequestsShareOneKeptAliveConnection) {
    RawPeer peer(RawPeer::answering([](const PeerRequest &) { return httpAnswer("204 No Content", ""); }));
    ASSERT_TRUE(peer.listening());
    const int requests = 5;
    // Every request gets new options and a new controller, so a connection that lasts across all
    // five must be kept by the HTTP layer and not by them.
    for (int i = 0; i < requests; ++i)
        EXPECT_EQ(oss_delete_object(options(peer.endpoint()), str("demo"), str("k" + std::to_string(i)), nullptr)->code,
                  204);
    EXPECT_EQ(peer.requests().size(), static_cast<size_t>(requests));
    EXPECT_EQ(peer.connections(), 1);
}

TEST_F(Calls, ListingPagesAreDecodedAndNeverLargerThanAsked) {
    // Each key strains one step of the decoding: a literal %41 must not turn into A, a plus must
    // not become a space, & needs escaping in XML, and the others hold a space, bytes beyond
    // ASCII, or ? and #.
    const std::vector<std::string> keys = {"l/ a", "l/%41", "l/+plus", "l/a&b", "l/\xC3\xA9t\xC3\xA9", "l/q?x#y"};
    for (const std::string &k : keys) ASSERT_EQ(put(k, k)->code, 200) << k;
    std::vector<std::string> sorted = keys;
    // std::string compares bytes as unsigned values, so the key starting with \xC3 after the
    // prefix sorts last. The pages are expected in this same order.
    std::sort(sorted.begin(), sorted.end());

    // One set of parameters for every page, as the backend asks, or a new set per page:
    // either way a page's lists hold that page's entries only.
    for (bool oversized : {false, true}) for (bool sameParams : {false, true}) {
        SCOPED_TRACE(sameParams ? "same parameters for every page" : "new parameters per page");
        std::vector<std::string> seen;
        std::string marker;
        int pages = 0;
        // Stays null when every page gets new parameters; otherwise it keeps the first set, whose
        // lists must then be replaced and not added to from page to page.
        oss_list_object_params_t *reused = nullptr;
        for (;;) {
            if (oversized) server_->control().addFault(Fault::extraEntries(3).onOp("list"));
            oss_list_object_params_t *p = reused ? reused : oss_create_list_object_params(pool_);
            if (sameParams) reused = p;
            aos_str_set(&p->prefix, "l/");
            p->marker = *str(marker);
            p->max_ret = 2;
            aos_status_t *s = oss_list_object(options(), str("demo"), p, nullptr);
            ASSERT_EQ(s->code, 200) << text(s->error_msg);
            int entries = 0;
            for (aos_list_t *n = p->object_list.next; n != &p->object_list; n = n->next) {
                auto *c = reinterpret_cast<oss_list_object_content_t *>(n);
                seen.emplace_back(c->key.data, static_cast<size_t>(c->key.len));
                EXPECT_EQ(std::string(c->owner_display_name.data, static_cast<size_t>(c->owner_display_name.len)), "http-owner");
                // Each object was stored with its own key as content, so its size is the length of
                // the key: 4 for "l/ a".
                EXPECT_EQ(c->size, static_cast<int64_t>(seen.back().size()));
                ++entries;
            }
            // Holds in the oversized rounds as well, where the server adds three entries to a page
            // of two and the layer has to cut them off.
            EXPECT_LE(entries, 2);
            ++pages;
            if (!p->truncated) break;
            marker.assign(p->next_marker.data, static_cast<size_t>(p->next_marker.len));
            // After a cut, the marker has to name the last entry kept. One that pointed behind the
            // dropped entries would skip them on the next page.
            EXPECT_EQ(marker, seen.back());
            // Six keys at two a page need three pages; the limit ends a loop whose marker does not
            // advance.
            ASSERT_LT(pages, 10);
        }
        // Equality with the sorted keys shows at once that nothing was lost between pages, listed
        // twice or out of order.
        EXPECT_EQ(seen, sorted) << "oversized=" << oversized;
    }
    auto j = journal();
    ASSERT_FALSE(j.empty());
    EXPECT_NE(j.back().query.find("encoding-type=url"), std::string::npos);
    EXPECT_NE(j.back().query.find("max-keys=2"), std::string::npos);
}

// One level of a directory, a page at a time: the delimiter goes out encoded, keys and
// common prefixes (decoded) come on their two lists, and a page holds at most max_ret of
// them together, cut in the byte order that merges them, also when the service sends
// more than asked. Without a delimiter the same keys come flat.
TEST_F(Calls, OneLevelPagesCarryCommonPrefixesAndCountThemAgainstThePage) {
    const std::vector<std::string> keys = {"t/", "t/a", "t/b/x", "t/b/y/z", "t/c", "t/d e/q", "t/f%/r", "t/g"};
    for (const std::string &k : keys) ASSERT_EQ(put(k, k)->code, 200) << k;
    // The two keys below t/b/ fold into one entry, and t/d e/q and t/f%/r each appear as their
    // directory. The object "t/" equals the prefix with nothing after it, so it remains a key.
    const std::vector<std::string> level = {"t/", "t/a", "t/b/", "t/c", "t/d e/", "t/f%/", "t/g"};
    auto textOf = [](const aos_string_t &t) { return std::string(t.data ? t.data : "", t.len > 0 ? static_cast<size_t>(t.len) : 0); };
    for (bool oversized : {false, true}) {
        SCOPED_TRACE(oversized ? "the service sends more than asked" : "pages as asked");
        // Limits the query check at the end of the round to the requests of that round.
        server_->control().clearJournal();
        oss_list_object_params_t *p = oss_create_list_object_params(pool_);
        aos_str_set(&p->prefix, "t/");
        aos_str_set(&p->delimiter, "/");
        p->max_ret = 3;
        std::vector<std::string> seen;  // "o:" keys and "d:" prefixes, merged as the backend does
        std::string marker;
        int pages = 0;
        for (;;) {
            if (oversized) server_->control().addFault(Fault::extraEntries(3).onOp("list"));
            p->marker = *str(marker);
            aos_status_t *s = oss_list_object(options(), str("demo"), p, nullptr);
            ASSERT_EQ(s->code, 200) << text(s->error_msg);
            std::vector<std::string> page;
            for (aos_list_t *n = p->object_list.next; n != &p->object_list; n = n->next)
                page.push_back(textOf(reinterpret_cast<oss_list_object_content_t *>(n)->key));
            for (aos_list_t *n = p->common_prefix_list.next; n != &p->common_prefix_list; n = n->next)
                page.push_back(textOf(reinterpret_cast<oss_list_object_common_prefix_t *>(n)->prefix));
            EXPECT_LE(page.size(), 3u);
            // Keys and common prefixes come on separate lists. Sorting the joined page restores
            // the byte order in which the service counts through both.
            std::sort(page.begin(), page.end());
            seen.insert(seen.end(), page.begin(), page.end());
            ++pages;
            if (!p->truncated) break;
            marker = textOf(p->next_marker);
            // The marker can be a common prefix: the first page is t/, t/a, t/b/, and the second
            // must then pass over everything below t/b/.
            EXPECT_EQ(marker, seen.back()) << "the next page starts after the last entry kept";
            ASSERT_LT(pages, 10);
        }
        EXPECT_EQ(seen, level);
        // Seven entries at three a page make pages of 3, 3 and 1. Surplus entries sent by the
        // service must not change that count.
        EXPECT_EQ(pages, 3);
        for (const JournalEntry &e : journal()) {
            if (e.method == "GET") {
                EXPECT_NE(e.query.find("delimiter=%2F"), std::string::npos) << e.query;
            }
        }
    }

    // Flat: no delimiter sent, every key, no common prefix.
    server_->control().clearJournal();
    oss_list_object_params_t *flat = oss_create_list_object_params(pool_);
    aos_str_set(&flat->prefix, "t/");
    ASSERT_EQ(oss_list_object(options(), str("demo"), flat, nullptr)->code, 200);
    size_t n = 0;
    // All eight keys are expected, including the two that were folded into t/b/ above.
    for (aos_list_t *e = flat->object_list.next; e != &flat->object_list; e = e->next) ++n;
    EXPECT_EQ(n, keys.size());
    EXPECT_TRUE(aos_list_empty(&flat->common_prefix_list));
    EXPECT_EQ(journal().back().query.find("delimiter"), std::string::npos);
}

// A page asked for only some texts fills those and leaves the others empty (len 0, data
// NULL), over several pages of one set of parameters; keys that need decoding are still
// decoded for the layer's own checks (the prefix too needs it), so a page asked for no
// text at all counts and sums the same entries.
TEST_F(Calls, ListingFillsOnlyTheTextsAskedFor) {
    const std::string prefix = "m&%/";
    const std::vector<std::string> keys = {prefix + "a&b", prefix + "%41", prefix + "\xC3\xA9", prefix + "q <x>"};
    int64_t total = 0;
    for (size_t i = 0; i < keys.size(); ++i) {
        // The sizes are 1, 4, 7 and 10, together 22, so a lost or repeated entry shows in the sum
        // even when no text is asked for.
        ASSERT_EQ(put(keys[i], std::string(i * 3 + 1, 'x'))->code, 200) << keys[i];
        total += static_cast<int64_t>(i * 3 + 1);
    }
    std::vector<std::string> sorted = keys;
    std::sort(sorted.begin(), sorted.end());
    const struct {
        int fields;
        const char *what;
    } cases[] = {
        {0, "sizes only"},
        {OSS_LIST_KEY, "keys"},
        {OSS_LIST_OWNER, "owners"},
        {OSS_LIST_LAST_MODIFIED, "times"},
        {OSS_LIST_KEY | OSS_LIST_OWNER, "keys and owners"},
        {OSS_LIST_ALL_TEXTS, "every text"},
    };
    auto textOf = [](const aos_string_t &t) { return std::string(t.data ? t.data : "", t.len > 0 ? static_cast<size_t>(t.len) : 0); };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        oss_list_object_params_t *p = oss_create_list_object_params(pool_);
        aos_str_set(&p->prefix, prefix.c_str());
        // Four keys at three a page give two pages, so the selection of texts is also tested on
        // parameters that are used again.
        p->max_ret = 3;
        p->fields = c.fields;
        std::string marker;
        int64_t sum = 0;
        size_t seen = 0;
        for (int pages = 0; pages < 5; ++pages) {
            p->marker = *str(marker);
            aos_status_t *s = oss_list_object(options(), str("demo"), p, nullptr);
            ASSERT_EQ(s->code, 200) << text(s->error_msg);
            // seen counts on across the pages and so doubles as the index into the sorted keys.
            // The assertion below keeps an entry too many from reading past their end.
            for (aos_list_t *n = p->object_list.next; n != &p->object_list; n = n->next, ++seen) {
                auto *e = reinterpret_cast<oss_list_object_content_t *>(n);
                ASSERT_LT(seen, sorted.size());
                // Runs parallel to the flags in the next array: position t in both stands for the
                // same text.
                const aos_string_t *texts[] = {&e->key, &e->owner_display_name, &e->last_modified};
                const int asked[] = {OSS_LIST_KEY, OSS_LIST_OWNER, OSS_LIST_LAST_MODIFIED};
                for (size_t t = 0; t < 3; ++t) {
                    if (c.fields & asked[t]) continue;
                    EXPECT_EQ(texts[t]->len, 0) << t;
                    EXPECT_EQ(texts[t]->data, nullptr) << t;
                }
                if (c.fields & OSS_LIST_KEY) {
                    EXPECT_EQ(textOf(e->key), sorted[seen]);
                }
                if (c.fields & OSS_LIST_OWNER) {
                    EXPECT_EQ(textOf(e->owner_display_name), "http-owner");
                }
                if (c.fields & OSS_LIST_LAST_MODIFIED) {
                    EXPECT_TRUE(vrel::wire::parseIsoDate(textOf(e->last_modified))) << textOf(e->last_modified);
                }
                sum += e->size;
            }
            if (!p->truncated) break;
            marker.assign(p->next_marker.data, static_cast<size_t>(p->next_marker.len));
            // The marker has to be there even if keys were not asked for, or the caller could not
            // get to the next page. After a first page of three entries it equals sorted[2].
            EXPECT_EQ(marker, sorted[seen - 1]);
        }
        EXPECT_EQ(seen, keys.size());
        EXPECT_EQ(sum, total);
    }
}

TEST_F(Calls, DeleteByPrefixGoesInBatchesOfAtMostAThousand) {
    const int n = 2100;
    for (int i = 0; i < n; ++i) ASSERT_EQ(put("bulk/" + std::to_string(i), "")->code, 200);
    // Begins with "bulk" but not with "bulk/", so it must survive the deletion.
    ASSERT_EQ(put("bulkeep", "stay")->code, 200);
    // The literal is split because a hex escape takes in every hex digit that follows, and the c
    // of "ctl" would become part of it. XML 1.0 cannot represent this character, so the key cannot
    // go into a batch.
    ASSERT_EQ(put("bulk/\x01" "ctl", "xml cannot carry this key")->code, 200);
    server_->control().clearJournal();

    aos_status_t *s = oss_delete_objects_by_prefix(options(), str("demo"), str("bulk/"));
    EXPECT_EQ(s->code, 200) << text(s->error_msg);
    int batches = 0, singles = 0;
    for (const JournalEntry &e : journal()) {
        if (e.method == "POST") {
            ++batches;
            EXPECT_EQ(e.query, "delete");
            EXPECT_FALSE(e.header("Content-MD5").empty());
            EXPECT_EQ(e.header("Content-Type"), "application/xml");
            EXPECT_EQ(e.status, 200);
        } else if (e.method == "DELETE") {
            ++singles;
        }
    }
    // The 2100 ordinary keys go out as 1000, 1000 and 100. The key that XML cannot carry is the
    // one deleted by a request of its own.
    EXPECT_EQ(batches, 3);
    EXPECT_EQ(singles, 1);
    oss_list_object_params_t *p = oss_create_list_object_params(pool_);
    // Without the slash, so the listing would show both the surviving object and anything left
    // below "bulk/".
    aos_str_set(&p->prefix, "bulk");
    ASSERT_EQ(oss_list_object(options(), str("demo"), p, nullptr)->code, 200);
    ASSERT_FALSE(aos_list_empty(&p->object_list));
    auto *only = reinterpret_cast<oss_list_object_content_t *>(p->object_list.next);
    EXPECT_EQ(std::string(only->key.data, static_cast<size_t>(only->key.len)), "bulkeep");
    // The entry's next node is the list head, so it is the only one.
    EXPECT_EQ(only->node.next, &p->object_list);

    // The first failure is the call's status, and nothing follows it.
    ASSERT_EQ(put("bulk/x", "")->code, 200);
    server_->control().clearJournal();
    server_->control().addFault(Fault::answer(500, "InternalError", "boom").onOp("multi-delete"));
    s = oss_delete_objects_by_prefix(options(), str("demo"), str("bulk/"));
    EXPECT_EQ(s->code, 500);
    EXPECT_EQ(text(s->error_msg), "boom");
    // One listing and the refused batch; after the failure no further listing or delete may go
    // out.
    EXPECT_EQ(journal().size(), 2u);
}

TEST_F(Calls, UnreadableMultiDeleteAnswerIsMinus986) {
    ASSERT_EQ(put("md/a", "x")->code, 200);
    server_->control().addFault(Fault::malformedXml().onOp("multi-delete"));
    aos_status_t *s = oss_delete_objects_by_prefix(options(), str("demo"), str("md/"));
    EXPECT_EQ(s->code, -986) << text(s->error_msg);
    EXPECT_EQ(server_->control().pendingFaults(), 0u);
    // An unreadable answer does not tell whether the object was deleted. Repeating the call
    // succeeds in either case, and the 404 below confirms that the object is gone.
    EXPECT_EQ(oss_delete_objects_by_prefix(options(), str("demo"), str("md/"))->code, 200);
    aos_string_t acl{};
    EXPECT_EQ(oss_get_object_acl(options(), str("demo"), str("md/a"), &acl, nullptr)->code, 404);
}

TEST_F(Calls, CopyGoesToTheDestinationBucketWithAnEncodedSource) {
    ASSERT_EQ(put("src/a b+c%.txt", "copy me")->code, 200);
    aos_status_t *s = oss_copy_object(options(), str("demo"), str("src/a b+c%.txt"), str("other"), str("dst/x y"),
                                      nullptr, nullptr);
    ASSERT_EQ(s->code, 200) << text(s->error_msg);
    auto j = journal();
    ASSERT_EQ(j.size(), 2u);
    EXPECT_EQ(j[1].method, "PUT");
    EXPECT_EQ(j[1].path, "/other/dst/x%20y");
    // Inside the header the slashes stay while space, plus and percent are encoded as %20, %2B and
    // %25. The source bucket appears only here; the request path names the destination.
    EXPECT_EQ(j[1].header("x-oss-copy-source"), "/demo/src/a%20b%2Bc%25.txt");

    aos_table_t *h = apr_table_make(pool_, 1);
    aos_list_t body;
    aos_list_init(&body);
    s = oss_get_object_to_buffer(options(), str("other"), str("dst/x y"), h, &body, nullptr);
    ASSERT_EQ(s->code, 200);
    // Looks at the first piece only, so the seven bytes are expected to arrive in one.
    auto *b = reinterpret_cast<aos_buf_t *>(body.next);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(b->pos), static_cast<size_t>(b->last - b->pos)), "copy me");

    // The destination bucket exists, so the 404 is about the missing source and has to reach the
    // caller with its error code.
    s = oss_copy_object(options(), str("demo"), str("src/none"), str("other"), str("dst/none"), nullptr, nullptr);
    EXPECT_EQ(s->code, 404);
    EXPECT_EQ(text(s->error_code), "NoSuchKey");
}

}  // namespace
