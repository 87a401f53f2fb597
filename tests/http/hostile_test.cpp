// Every call of the HTTP layer against a peer that answers as an attacker would: lying
// lengths, endless bodies and headers, answers past their caps, listings that name keys
// outside the request, broken framing, stalls, resets, redirects, wrong ranges and
// hostile XML, or the key secret quoted back. Each case states the status, its text
// (which never carries the secret), and that the call kept within its bounds: no
// descriptor left open once the layer is shut down, peak memory within a fixed allowance.
#include <apr_general.h>
#include <apr_pools.h>
#include <apr_strings.h>
#include <apr_tables.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "service_calls.h"
#include "raw_peer.h"
#include "http/testing.h"

namespace {

using vrel::testing::httpAnswer;
using vrel::testing::PeerConnection;
using vrel::testing::PeerRequest;
using vrel::testing::RawPeer;

// What a call may add to the process's peak memory, whatever the peer sends: the largest
// text answer read (8 MiB) and its growth, libcurl's buffers, a little slack.
constexpr long kAllowanceKiB = 48 * 1024;
// "Endless" for a peer: far past every cap, yet short enough to end a run whose layer
// has none.
constexpr uint64_t kEndless = 256ull << 20;

// Selects the service call that invoke makes. RangedGet, ListAfterMarker and ListLevel use the
// same entry points as Get and List and differ only in one extra request parameter: a Range
// header, a marker or a delimiter.
enum class Call { Put, Get, RangedGet, Acl, Delete, List, ListAfterMarker, ListLevel, DeleteByPrefix, Copy };

// What is left of a call once its pool is gone. The strings are own copies, because the status
// they come from is not used after invoke destroys the pool.
struct Outcome {
    int code = 0;
    std::string text;
    std::string errorCode;
    // For Get and RangedGet this holds the number of body bytes instead, so a row's expected count
    // means bytes there.
    int entries = 0;  // listing entries handed out
    int leftOut = 0;  // listing entries the page says it left out
};

// The key secret every call signs with: no text the layer hands back may carry it.
const std::string kSecret = "hostile-secret-0123456789";

// A null pointer becomes an empty string, since building a std::string from null is undefined.
// Rows that expect an empty text therefore accept both a null and an empty message.
std::string str(const char *s) { return s ? s : ""; }

// Builds a string whose struct and bytes both live in the pool. Callers that dereference the
// result copy only the pointer and the length, so the copy too is valid only until the pool is
// destroyed.
aos_string_t *text(apr_pool_t *pool, const std::string &value) {
    auto *s = static_cast<aos_string_t *>(apr_pcalloc(pool, sizeof(aos_string_t)));
    s->data = apr_pstrmemdup(pool, value.data(), value.size());
    s->len = static_cast<int>(value.size());
    return s;
}

// Makes one call with a fresh root pool and reduces its result to an Outcome. It must run between
// aos_http_io_initialize and aos_http_io_deinitialize, as both tests arrange. The options,
// arguments and result lists hang off that pool, so everything worth keeping is copied into the
// Outcome before the pool goes.
Outcome invoke(Call call, const std::string &endpoint, int64_t stallMs) {
    apr_pool_t *pool = nullptr;
    apr_pool_create(&pool, nullptr);
    oss_request_options_t *o = oss_request_options_create(pool);
    o->config = oss_config_create(pool);
    o->config->endpoint = *text(pool, endpoint);
    o->config->access_key_id = *text(pool, "hostile-key");
    o->config->access_key_secret = *text(pool, kSecret);
    o->ctl = aos_http_controller_create(pool);
    o->ctl->connect_timeout_ms = 2000;
    // Zero leaves the layer at its default stall timeout. The stall rows pass 300 so that they end
    // quickly, and their expected text repeats that number.
    o->ctl->stall_timeout_ms = stallMs;
    aos_string_t *bucket = text(pool, "demo");
    // The list head sits on the stack and is not an element itself. After aos_list_init an empty
    // list points back at its own head, which is what ends the walks below.
    aos_list_t body;
    aos_list_init(&body);
    aos_table_t *resp = nullptr;
    Outcome out;
    aos_status_t *s = nullptr;
    switch (call) {
    case Call::Put: {
        static const char kData[] = "flushed bytes";
        // The minus one drops the terminating NUL, so 13 bytes are sent.
        aos_list_add_tail(&aos_buf_pack(pool, kData, sizeof kData - 1)->node, &body);
        s = oss_put_object_from_buffer(o, bucket, text(pool, "k"), &body, nullptr, &resp);
        break;
    }
    case Call::Get:
    case Call::RangedGet: {
        aos_table_t *headers = apr_table_make(pool, 1);
        // Asks for ten bytes, offsets 0 to 9 inclusive. This is why the row with an endless 200
        // answer to a ranged read expects exactly 10: the call has to cut the range out of a
        // whole-object answer and then leave the rest unread.
        if (call == Call::RangedGet) apr_table_set(headers, "Range", "bytes=0-9");
        s = oss_get_object_to_buffer(o, bucket, text(pool, "k"), headers, &body, &resp);
        // The walk runs after failures as well. Rows that fail expect 0 here, so bytes that
        // arrived before the failure must not be left in the caller's list: the reset row sends
        // 30000 bytes and still expects none.
        for (aos_list_t *n = body.next; n != &body; n = n->next) {
            // The cast from list node to buffer holds only while node is the first member of
            // aos_buf_t.
            auto *b = reinterpret_cast<aos_buf_t *>(n);
            out.entries += static_cast<int>(b->last - b->pos);  // bytes delivered
        }
        break;
    }
    case Call::Acl: {
        // The ACL value itself is not looked at; the Acl rows judge the status alone.
        aos_string_t acl{};
        s = oss_get_object_acl(o, bucket, text(pool, "k"), &acl, &resp);
        break;
    }
    case Call::Delete:
        s = oss_delete_object(o, bucket, text(pool, "k"), &resp);
        break;
    case Call::List:
    case Call::ListAfterMarker:
    case Call::ListLevel: {
        oss_list_object_params_t *p = oss_create_list_object_params(pool);
        // The listing rows are written against this prefix. A key such as secret%2Fvictim decodes
        // to secret/victim, falls outside p/ and must fail the whole page.
        p->prefix = *text(pool, "p/");
        // Keys on the page must sort after p/m. So p/a fails, p/m itself fails because the marker
        // is exclusive, and p/n passes.
        if (call == Call::ListAfterMarker) p->marker = *text(pool, "p/m");
        // With a delimiter the page may hold one level only. The key p/sub/b has a slash after the
        // prefix, so it belongs under the common prefix p/sub/ and is refused here, while the same
        // page passes for a plain List.
        if (call == Call::ListLevel) p->delimiter = *text(pool, "/");
        s = oss_list_object(o, bucket, p, &resp);
        // Counts keys only. Common prefixes are not in this list, yet those left out for a NUL
        // byte do count in left_out: the level row with two NUL keys, one NUL prefix and one good
        // key expects 1 entry and 3 left out.
        for (aos_list_t *n = p->object_list.next; n != &p->object_list; n = n->next) ++out.entries;
        out.leftOut = p->left_out;
        break;
    }
    case Call::DeleteByPrefix:
        // This call hands back neither headers nor a list, so entries stays 0 and the rows check
        // the peer's record of request methods instead.
        s = oss_delete_objects_by_prefix(o, bucket, text(pool, "p/"));
        break;
    case Call::Copy:
        s = oss_copy_object(o, bucket, text(pool, "p/a"), bucket, text(pool, "q/a"), nullptr, &resp);
        break;
    }
    // The status lies in the pool, so these copies have to come before apr_pool_destroy.
    out.code = s->code;
    out.text = str(s->error_msg);
    out.errorCode = str(s->error_code);
    apr_pool_destroy(pool);
    return out;
}

// Answer documents.
std::string entry(const std::string &key) {
    // The key goes in as given, without escaping. Since listing() declares url encoding, callers
    // write p%2Fa for p/a, and %00 is how a NUL byte gets into a key without breaking the XML.
    return "<Contents><Key>" + key + "</Key><LastModified>2026-12-22T17:30:00.000Z</LastModified><ETag>\"E\"</ETag>"
           "<Size>1</Size><Owner><ID>o</ID><DisplayName>o</DisplayName></Owner></Contents>";
}

// Builds a whole page around the given entries. The truncated flag and the next marker are
// independent, and an empty next leaves the NextMarker element out, so a page can contradict
// itself as a row needs.
std::string listing(const std::string &inner, bool truncated = false, const std::string &next = "") {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<ListBucketResult><Name>demo</Name><Prefix>p%2F</Prefix>"
           "<EncodingType>url</EncodingType><IsTruncated>" +
           std::string(truncated ? "true" : "false") + "</IsTruncated>" +
           (next.empty() ? "" : "<NextMarker>" + next + "</NextMarker>") + inner + "</ListBucketResult>";
}

// Carries its own line end because it is pasted into raw answer heads, where each header line must
// close itself.
const std::string kXml = "Content-Type: application/xml\r\n";

// Scripts.
RawPeer::Script always(std::string answer) {
    // Gives the same answer to each request whatever its method, so it suits rows where the call
    // should stop after one request. Rows that need a second, different answer use
    // listThenDeleteAnswer.
    return RawPeer::answering([answer](const PeerRequest &) { return answer; });
}

// The head of an answer, then filler bytes until the client leaves.
RawPeer::Script headThenEndless(std::string head) {
    // The head decides what the filler means to the client. After a Content-Length head it is
    // body; after a head ending in the chunk size 100000, hexadecimal for 1 MiB, it is the data of
    // that one chunk. The flush and delete rows expect plain success, so those calls must take the
    // status as their result without reading the body to its end.
    return [head](PeerConnection &c) {
        if (!c.readRequest() || !c.send(head)) return;
        c.sendFiller(kEndless);
    };
}

// Sends the head and then keeps the connection open in silence. The listing rows that use it
// deliver a single body byte, so their cap error can only come from the declared length and not
// from counting what arrived.
RawPeer::Script headThenStall(std::string head) {
    return [head](PeerConnection &c) {
        if (!c.readRequest() || !c.send(head)) return;
        c.waitForClose();
    };
}

// A chunked body that never ends: chunks of 64 KiB until the client leaves.
RawPeer::Script endlessChunks(std::string status) {
    // No Content-Length is sent, so the caps can be reached only by counting bytes as they come
    // in. The same script serves the 8 MiB cap with a 200 status and the 64 KiB cap with a 500
    // status.
    return [status](PeerConnection &c) {
        if (!c.readRequest()) return;
        if (!c.send("HTTP/1.1 " + status + "\r\nTransfer-Encoding: chunked\r\n" + kXml + "\r\n")) return;
        // Chunk sizes are hexadecimal: 10000 is 65536, which must match the length of the data
        // that follows. With its framing a chunk takes 7 + 65536 + 2 = 65545 bytes, so the loop
        // ends after 4096 chunks at the latest, without the zero chunk that would close the body
        // properly.
        std::string chunk = "10000\r\n" + std::string(65536, '<') + "\r\n";
        for (uint64_t sent = 0; sent < kEndless; sent += chunk.size())
            if (!c.send(chunk)) return;
    };
}

// Answers a listing of p/ with one good key, then the multi-delete with this answer.
RawPeer::Script listThenDeleteAnswer(std::string deleteAnswer) {
    // The listing is not truncated and its key lies inside the prefix, so the call passes the
    // listing checks and goes on to the POST. The rows confirm this by expecting the methods GET
    // POST.
    return RawPeer::answering([deleteAnswer](const PeerRequest &r) {
        if (r.method == "GET") return httpAnswer("200 OK", listing(entry("p/a")), kXml);
        return deleteAnswer;
    });
}

// Elements nested depth deep inside a listing's root.
std::string nested(int depth) {
    // The result is well formed, so depth alone is the reason to refuse it. Size stays under the
    // caps: a depth of 100000 gives about 700 KB against 8 MiB for a listing, and 5000 gives about
    // 35 KB against 64 KiB for an error document.
    std::string out = "<ListBucketResult>";
    for (int i = 0; i < depth; ++i) out += "<a>";
    for (int i = 0; i < depth; ++i) out += "</a>";
    return out + "</ListBucketResult>";
}

// Each level multiplies by four, so lol3 stands for 16 copies of lol. The row expects the reason
// phrase Slow Down as its text, which means nothing from this document may end up in the message.
const std::string kLaughs =
    "<?xml version=\"1.0\"?><!DOCTYPE lolz [<!ENTITY lol \"lol\"><!ENTITY lol2 \"&lol;&lol;&lol;&lol;\">"
    "<!ENTITY lol3 \"&lol2;&lol2;&lol2;&lol2;\">]><Error><Code>&lol3;</Code><Message>&lol3;</Message></Error>";

// One row of the table: what the peer does, which call meets it and what must come out. The
// optional arguments are positional, so a row that sets a late one, such as leftOut, has to spell
// out the defaults of those before it.
struct HostileCase {
    HostileCase(const char *what, Call call, RawPeer::Script script, int code, std::string text, bool prefixOnly = false,
                int entries = 0, std::string methods = {}, int64_t stallMs = 0, int leftOut = 0)
        : what(what), call(call), script(std::move(script)), code(code), text(std::move(text)),
          prefixOnly(prefixOnly), entries(entries), methods(std::move(methods)), stallMs(stallMs), leftOut(leftOut) {}
    // Also becomes the test's name through caseName, so it has to stay distinct from the other
    // rows once spaces and punctuation are dropped.
    const char *what;
    Call call;
    RawPeer::Script script;
    // The HTTP status where the service's answer stands as the result, including error answers
    // such as 403 or 503; a negative code where the layer itself gives the exchange up.
    int code;
    std::string text;     // the status text, or its beginning when prefixOnly
    // Used with kBroken, whose tail is left open. The other texts are compared in full, so
    // rewording a message in the layer breaks its rows here.
    bool prefixOnly;
    int entries;          // listing entries or body bytes handed out
    std::string methods;  // the requests the peer saw, e.g. "GET POST"; empty: not checked
    int64_t stallMs;      // the call's stall timeout; 0: the default
    int leftOut;          // listing entries the page says it left out (they hold a NUL byte)
};

const std::string kBroken = "The connection broke during the exchange: ";
const std::string kTextCap = "The service's answer is larger than the 8 MiB the layer reads";
const std::string kErrorCap = "The service's error answer is larger than the 64 KiB the layer reads";
const std::string kHeaderCap = "The service's answer headers are larger than the layer reads";
const std::string kMalformedListing = "The service's listing could not be read (malformed XML)";

// Builds the table. Rows may be added or moved freely, since the tests are named after their
// descriptions, though the parameter index of later rows shifts.
std::vector<HostileCase> hostileCases() {
    return {
        // Lengths the service declares.
        {"a listing that declares 1 TiB", Call::List, headThenStall("HTTP/1.1 200 OK\r\nContent-Length: 1099511627776\r\n\r\n<"),
         -986, kTextCap},
        {"a listing whose length overflows", Call::List,
         headThenStall("HTTP/1.1 200 OK\r\nContent-Length: 99999999999999999999999\r\n\r\n<"), -986, kTextCap},
        {"an object that declares 1 TiB and ends early", Call::Get,
         [](PeerConnection &c) {
             // Returning from the script ends the exchange after 4096 bytes. The row expects a
             // broken connection and not a cap error, so a huge declared length alone does not
             // make an object read fail.
             if (c.readRequest() && c.send("HTTP/1.1 200 OK\r\nContent-Length: 1099511627776\r\n\r\n")) c.sendFiller(4096);
         },
         -992, kBroken, true},
        {"a body shorter than its declared length", Call::Acl,
         [](PeerConnection &c) {
             // Only 21 of the 500 declared bytes are sent. The short body must be reported as a
             // broken exchange before the fragment is judged as XML, which would give the
             // malformed ACL text instead.
             if (c.readRequest()) c.send("HTTP/1.1 200 OK\r\nContent-Length: 500\r\n\r\n<AccessControlPolicy>");
         },
         -992, kBroken, true},
        // Bodies past what the layer reads, or that nobody reads.
        {"an endless listing", Call::List, endlessChunks("200 OK"), -986, kTextCap},
        {"an endless ACL answer", Call::Acl, headThenEndless("HTTP/1.1 200 OK\r\nContent-Length: 1073741824\r\n\r\n"),
         -986, kTextCap},
        {"an endless error document", Call::Delete, endlessChunks("500 Internal Error"), -986, kErrorCap},
        {"a 1 GiB answer to a flush", Call::Put,
         headThenEndless("HTTP/1.1 200 OK\r\nContent-Length: 1073741824\r\n\r\n"), 200, ""},
        {"an endless answer to a flush", Call::Put,
         headThenEndless("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n100000\r\n"), 200, ""},
        {"an endless answer to a delete", Call::Delete,
         headThenEndless("HTTP/1.1 204 No Content\r\nTransfer-Encoding: chunked\r\n\r\n100000\r\n"), 204, ""},
        {"an endless object for a ranged read", Call::RangedGet,
         headThenEndless("HTTP/1.1 200 OK\r\nContent-Length: 1073741824\r\n\r\n"), 200, "", false, 10},
        // Headers.
        {"one huge header", Call::Delete,
         [](PeerConnection &c) {
             // The header line has not ended when the filler starts, so the cap must work on a
             // header still being received.
             if (c.readRequest() && c.send("HTTP/1.1 204 No Content\r\nX-Huge: ")) c.sendFiller(1 << 20);
         },
         -986, kHeaderCap},
        {"endless headers", Call::Delete,
         [](PeerConnection &c) {
             // Each line is only 16 bytes long, so a limit on single headers would never trigger;
             // the sum over all headers has to be bounded.
             if (c.readRequest() && c.send("HTTP/1.1 204 No Content\r\n")) c.sendFiller(kEndless, "X-More: header\r\n");
         },
         -986, kHeaderCap},
        {"endless interim answers", Call::Put,
         [](PeerConnection &c) {
             // Each interim answer is complete, blank line included. A header count that started
             // over with every new answer head would never reach its cap, so the count has to run
             // on across them.
             if (c.readRequest()) c.sendFiller(kEndless, "HTTP/1.1 100 Continue\r\n\r\n");
         },
         -986, kHeaderCap},
        // Framing and the connection.
        {"a length whose name libcurl does not read", Call::List,
         [](PeerConnection &c) {
             // The space before the colon keeps libcurl from taking this as the length, and the
             // body then ends when the connection closes. Were the value honoured, 1 TiB would run
             // into the text cap; the row expects a normal page with one key.
             if (c.readRequest()) c.send("HTTP/1.1 200 OK\r\nContent-Length : 1099511627776\r\n\r\n" + listing(entry("p/a")));
         },
         200, "", false, 1},
        {"a status line without a status", Call::Get, always("HTTP/2 000 \r\nContent-Length: 0\r\n\r\n"), -986,
         "The service's answer has no valid status (0)"},
        {"a status past 599", Call::Delete, always("HTTP/1.1 706 Odd\r\nContent-Length: 0\r\n\r\n"), -986,
         "The service's answer has no valid status (706)"},
        {"bad chunking", Call::List, always("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\nabc\r\n"), -992,
         kBroken, true},
        {"a reset before the answer", Call::Delete,
         [](PeerConnection &c) {
             if (c.readRequest()) c.reset();
         },
         -992, kBroken, true},
        {"a reset in the middle of the body", Call::Get,
         [](PeerConnection &c) {
             // The reset comes after 30000 of 100000 bytes, so part of the object is already on
             // its way when the call fails. The row's default of 0 entries requires that none of
             // it is handed out.
             if (c.readRequest() && c.send("HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n")) {
                 c.sendFiller(30000);
                 c.reset();
             }
         },
         -992, kBroken, true},
        {"no answer at all", Call::Delete,
         [](PeerConnection &c) {
             // The peer reads the request and then stays silent, so only the stall timeout can end
             // the call. The 300 at the end of the row is that timeout.
             if (c.readRequest()) c.waitForClose();
         },
         -995, "The transfer stalled: less than 1 KiB/s for 300 ms", false, 0, "", 300},
        {"a stall in the middle of the body", Call::Get,
         headThenStall("HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\npartial"), -995,
         "The transfer stalled: less than 1 KiB/s for 300 ms", false, 0, "", 300},
        {"a redirect", Call::Get,
         always(httpAnswer("301 Moved Permanently", "", "Location: http://127.0.0.1:1/demo/k\r\n")), 301,
         "Moved Permanently", false, 0, "GET"},
        // Ranges.
        {"a 206 for another range", Call::RangedGet,
         always(httpAnswer("206 Partial Content", "5678901234", "Content-Range: bytes 5-14/100\r\n")), -992,
         "The service answered a ranged request with a broken partial body"},
        {"a 206 longer than the range", Call::RangedGet,
         always(httpAnswer("206 Partial Content", std::string(4096, 'r'), "Content-Range: bytes 0-9/100\r\n")), -992,
         "The service sent more bytes than the range asked for"},
        {"a 206 without a Content-Range", Call::RangedGet, always(httpAnswer("206 Partial Content", "0123456789")), -992,
         "The service answered a ranged request with a broken partial body"},
        {"a 206 to a whole-object read", Call::Get,
         always(httpAnswer("206 Partial Content", "0123456789", "Content-Range: bytes 0-9/100\r\n")), -992,
         "The service answered a whole-object request with a partial body"},
        // Listings that do not answer the request.
        {"a truncated page with no entries", Call::List, always(httpAnswer("200 OK", listing("", true, "p%2Fz"), kXml)),
         -986, "The service's truncated listing page holds no entries"},
        {"a key outside the prefix", Call::List,
         always(httpAnswer("200 OK", listing(entry("p%2Fa") + entry("secret%2Fvictim")), kXml)), -986,
         "The service's listing names a key outside the requested prefix"},
        {"a key not after the marker", Call::ListAfterMarker,
         always(httpAnswer("200 OK", listing(entry("p%2Fa")), kXml)), -986,
         "The service's listing names a key that does not come after the marker"},
        {"a key that repeats the marker", Call::ListAfterMarker,
         always(httpAnswer("200 OK", listing(entry("p%2Fm") + entry("p%2Fn")), kXml)), -986,
         "The service's listing names a key that does not come after the marker"},
        {"a truncated page whose next marker is the marker", Call::ListAfterMarker,
         always(httpAnswer("200 OK", listing(entry("p%2Fn"), true, "p%2Fm"), kXml)), -986,
         "The service's truncated listing gives no marker past the page"},
        {"a key with a NUL byte, left out and counted", Call::List,
         always(httpAnswer("200 OK", listing(entry("p%2Fa%00b") + entry("p%2Fc")), kXml)), 200, "", false, 1, "", 0,
         1},
        {"a common prefix with a NUL byte beside a key: the key handed out", Call::List,
         always(httpAnswer("200 OK",
                           listing(entry("p%2Fa") + "<CommonPrefixes><Prefix>p%2Fd%00%2F</Prefix></CommonPrefixes>"),
                           kXml)),
         200, "", false, 1, "", 0, 1},
        {"keys and a common prefix with NUL bytes on one level, each counted", Call::ListLevel,
         always(httpAnswer("200 OK",
                           listing(entry("p%2F%00") + entry("p%2Fb") + entry("p%2Fc%00d") +
                                   "<CommonPrefixes><Prefix>p%2Fd%00%2F</Prefix></CommonPrefixes>"),
                           kXml)),
         200, "", false, 1, "", 0, 3},
        {"a common prefix outside the prefix", Call::List,
         always(httpAnswer("200 OK", listing("<CommonPrefixes><Prefix>q%2F</Prefix></CommonPrefixes>"), kXml)), -986,
         "The service's listing names a common prefix outside the requested prefix"},
        {"a common prefix not after the marker", Call::ListAfterMarker,
         always(httpAnswer("200 OK", listing("<CommonPrefixes><Prefix>p%2Fa%2F</Prefix></CommonPrefixes>"), kXml)),
         -986, "The service's listing names a common prefix that does not come after the marker"},
        {"a common prefix that repeats the marker", Call::ListAfterMarker,
         always(httpAnswer("200 OK", listing("<CommonPrefixes><Prefix>p%2Fm</Prefix></CommonPrefixes>"), kXml)),
         -986, "The service's listing names a common prefix that does not come after the marker"},
        // A one-level page whose entries are not of that one level (say, a flat page
        // for a request that lost its delimiter on the way).
        {"a key below the level asked for", Call::ListLevel,
         always(httpAnswer("200 OK", listing(entry("p%2Fa") + entry("p%2Fsub%2Fb")), kXml)), -986,
         "The service's listing names a key below a common prefix of the level asked for"},
        {"a common prefix two levels down", Call::ListLevel,
         always(httpAnswer("200 OK", listing("<CommonPrefixes><Prefix>p%2Fd%2Fe%2F</Prefix></CommonPrefixes>"), kXml)),
         -986, "The service's listing names a common prefix that does not end at the level's delimiter"},
        {"a common prefix that does not end at a delimiter", Call::ListLevel,
         always(httpAnswer("200 OK", listing("<CommonPrefixes><Prefix>p%2Fd</Prefix></CommonPrefixes>"), kXml)),
         -986, "The service's listing names a common prefix that does not end at the level's delimiter"},
        {"a key below a directory on a flat page is fine", Call::List,
         always(httpAnswer("200 OK", listing(entry("p%2Fa") + entry("p%2Fsub%2Fb")), kXml)), 200, "", false, 2},
        {"delete by prefix given a key outside it", Call::DeleteByPrefix,
         always(httpAnswer("200 OK", listing(entry("secret%2Fvictim")), kXml)), -986,
         "The service's listing names a key outside the requested prefix", false, 0, "GET"},
        {"delete by prefix given only a NUL key deletes nothing", Call::DeleteByPrefix,
         always(httpAnswer("200 OK", listing(entry("p%2Fa%00")), kXml)), 200, "", false, 0, "GET"},
        {"delete by prefix given empty truncated pages", Call::DeleteByPrefix,
         always(httpAnswer("200 OK", listing("", true, "p%2Fz"), kXml)), -986,
         "The service's truncated listing page holds no entries", false, 0, "GET"},
        // XML.
        {"a malformed listing", Call::List, always(httpAnswer("200 OK", "< ", kXml)), -986, kMalformedListing},
        {"a deeply nested listing", Call::List, always(httpAnswer("200 OK", nested(100000), kXml)), -986,
         kMalformedListing},
        {"a listing with a control character", Call::List,
         always(httpAnswer("200 OK", listing(entry("p/a\x01")), kXml)), -986, kMalformedListing},
        {"a malformed multi-delete answer", Call::DeleteByPrefix,
         listThenDeleteAnswer(httpAnswer("200 OK", "< ", kXml)), -986,
         "The service's multi-delete answer could not be read (malformed XML)", false, 0, "GET POST"},
        {"a multi-delete answer of another kind", Call::DeleteByPrefix,
         listThenDeleteAnswer(httpAnswer("200 OK", "<CopyObjectResult/>", kXml)), -986,
         "The service's multi-delete answer could not be read (malformed XML)", false, 0, "GET POST"},
        {"a malformed ACL", Call::Acl, always(httpAnswer("200 OK", "<AccessControlPolicy><", kXml)), -986,
         "The service's ACL answer could not be read (malformed XML)"},
        {"a copy answered without a body", Call::Copy, always(httpAnswer("200 OK", "")), -986,
         "The service's copy answer is not a copy result"},
        {"a copy answered with another document", Call::Copy,
         always(httpAnswer("200 OK", "<Error><Code>InternalError</Code></Error>", kXml)), -986,
         "The service's copy answer is not a copy result"},
        {"a malformed copy answer", Call::Copy, always(httpAnswer("200 OK", "< ", kXml)), -986,
         "The service's copy answer is not a copy result"},
        {"an error document with entity expansion", Call::Get, always(httpAnswer("503 Slow Down", kLaughs, kXml)), 503,
         "Slow Down"},
        {"an error document that quotes the secret", Call::Delete,
         always(httpAnswer("403 Forbidden",
                           "<Error><Code>" + kSecret + "</Code><Message>The signature of " + kSecret +
                               " does not match; " + kSecret + kSecret + "</Message><RequestId>r</RequestId>"
                               "<SignatureProvided>" + kSecret + "</SignatureProvided></Error>",
                           kXml)),
         403, "The signature of *** does not match; ******"},
        {"a reason phrase that quotes the secret", Call::Get,
         always("HTTP/1.1 403 Denied to " + kSecret + "\r\nContent-Length: 0\r\n\r\n"), 403, "Denied to ***"},
        {"a malformed error document", Call::Delete, always(httpAnswer("500 Oops", "< ", kXml)), 500, "Oops"},
        {"a deeply nested error document", Call::Delete,
         always(httpAnswer("500 Oops", "<Error>" + nested(5000) + "</Error>", kXml)), 500, "Oops"},
    };
}

// A local static is built once, on first use, whether the instantiation, a test name or a test
// body asks first. The strings its rows copy are defined further up in this file, so they are
// initialised before the instantiation below can need them. References to rows stay valid for the
// whole run.
const std::vector<HostileCase> &cases() {
    static const std::vector<HostileCase> all = hostileCases();
    return all;
}

// The parameter is an index into cases() and not the row itself, so googletest copies and prints a
// plain number and the scripts stay in one table.
class HostilePeer : public ::testing::TestWithParam<size_t> {};

// Runs one row in a fixed order: count descriptors, start the peer, start the layer, measure the
// call, stop the layer, destroy the peer, then compare. The comparisons come last so that neither
// the peer nor the layer still holds anything when descriptors are counted again.
TEST_P(HostilePeer, FailsCleanlyAndStaysWithinBounds) {
    const HostileCase &c = cases()[GetParam()];
    {
        const int fdsBefore = vrel::testing::openDescriptors();
        // Without a real count the final comparison could pass by matching two failed readings.
        ASSERT_GT(fdsBefore, 0);
        Outcome got;
        long grownKiB = 0;
        std::string methods;
        {
            // The peer lives only in this inner block. Its own sockets have to be gone before
            // descriptors are counted, or they would look like a leak in the layer.
            RawPeer peer(c.script);
            ASSERT_TRUE(peer.listening());
            ASSERT_EQ(aos_http_io_initialize(), 0);
            // The reset follows the start of the peer and the layer, so their set-up is not
            // charged to the call. The base is then read from the fresh peak and subtracted below.
            vrel::testing::resetPeakMemory();
            const long base = vrel::testing::peakMemoryKiB();
            got = invoke(c.call, peer.endpoint(), c.stallMs);
            // Taken before the layer shuts down, so the figure covers the call and not the
            // teardown.
            grownKiB = vrel::testing::peakMemoryKiB() - base;
            aos_http_io_deinitialize();
            // Joins the methods with single spaces, so a GET followed by a POST reads GET POST.
            // The peer must still exist here, and the call is over, so the record covers the whole
            // exchange. A followed redirect or a retry against this peer would show up as an
            // additional word.
            for (const PeerRequest &r : peer.requests()) methods += (methods.empty() ? "" : " ") + r.method;
        }
        EXPECT_EQ(got.code, c.code);
        if (c.prefixOnly) {
            // substr shortens itself when the text is shorter than the expected beginning, so that
            // case fails the comparison and does not throw. The full text is printed because the
            // tail is otherwise unseen.
            EXPECT_EQ(got.text.substr(0, c.text.size()), c.text) << got.text;
        } else {
            EXPECT_EQ(got.text, c.text);
        }
        EXPECT_EQ(got.entries, c.entries);
        EXPECT_EQ(got.leftOut, c.leftOut);
        // Applies to every row, not just the two that quote the secret. The error code is checked
        // as well because the 403 row puts the secret in the Code element too, and no other
        // expectation looks at that field.
        EXPECT_EQ(got.text.find(kSecret), std::string::npos) << got.text;
        EXPECT_EQ(got.errorCode.find(kSecret), std::string::npos) << got.errorCode;
        if (!c.methods.empty()) {
            EXPECT_EQ(methods, c.methods);
        }
        EXPECT_EQ(vrel::testing::openDescriptors(), fdsBefore);
        EXPECT_LT(grownKiB, kAllowanceKiB);
    }
}

// Turns a description into the letters and digits googletest accepts in a test name, starting each
// word with a capital: "a 206 for another range" becomes A206ForAnotherRange. Googletest also
// requires the names to be unique, so two rows must not differ in punctuation alone.
std::string caseName(const ::testing::TestParamInfo<size_t> &info) {
    std::string name;
    bool upper = true;
    for (const char *p = cases()[info.param].what; *p; ++p) {
        char ch = *p;
        // Plain ASCII ranges keep the result independent of the locale and avoid passing a
        // negative char to the ctype functions.
        bool alnum = (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9');
        if (!alnum) {
            upper = true;
            continue;
        }
        // The conditional covers the whole right-hand side: a lower-case letter at a word start is
        // raised, and any other character is added as it is. Digits also clear the flag, so a
        // letter directly after a digit keeps its case.
        name += upper && ch >= 'a' && ch <= 'z' ? static_cast<char>(ch - 'a' + 'A') : ch;
        upper = false;
    }
    return name;
}

// The end of the range is exclusive, so the last index is the last row and new rows are picked up
// without a change here.
INSTANTIATE_TEST_SUITE_P(Table, HostilePeer, ::testing::Range<size_t>(0, cases().size()), caseName);

// APR counts a start before doing its work, so a start that fails must still be
// stopped; a layer that forgets would find APR "started" next time, without its pool.
int g_aprStarts = 0;
// Stands in for APR's start: it raises the count first and then reports failure, so g_aprStarts
// stays at 1 unless the layer calls the matching stop.
apr_status_t failingStart() {
    ++g_aprStarts;
    return APR_ENOMEM;
}
void countedStop() { --g_aprStarts; }

// Fails one start through the test hooks, then requires a normal start and a real request to work
// in the same process.
TEST(LayerStart, AFailedStartLeavesTheLayerStartableAgain) {
    vrel::http::setAprLifetimeForTesting(failingStart, countedStop);
    // A non-fatal check, so that even when it fails the test goes on to take the hooks out again.
    // They are process-wide and would otherwise break the start in every later test.
    EXPECT_EQ(aos_http_io_initialize(), -1);
    EXPECT_EQ(g_aprStarts, 0) << "the failed start was not balanced";
    vrel::http::setAprLifetimeForTesting(nullptr, nullptr);

    RawPeer peer(RawPeer::answering([](const PeerRequest &) { return httpAnswer("204 No Content", ""); }));
    ASSERT_TRUE(peer.listening());
    ASSERT_EQ(aos_http_io_initialize(), 0);
    // A successful start alone would not show that the layer is usable, so a whole delete has to
    // go through. The 204 comes from the peer above.
    EXPECT_EQ(invoke(Call::Delete, peer.endpoint(), 0).code, 204);
    aos_http_io_deinitialize();
}

}  // namespace
