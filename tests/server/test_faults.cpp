// The control interface: each scripted fault, how faults match and are consumed, the
// journal of requests, and the clock.
#include <curl/curl.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "helpers.h"
#include "server_harness.h"
#include "wire/crc64.h"
#include "wire/digest.h"

namespace vrel::testing {
namespace {

// Scripts faults through the control port, sends ordinary signed requests and checks both what the
// client receives and what the journal records. The fixture gives each test its own server holding
// two objects, so faults, journal and clock start fresh. A fault waits until a request matches it
// and is used up after its count, which is one unless times() says otherwise. Many tests therefore
// repeat the request once the fault is spent, to see the normal answer again. The journal already
// holds the fixture's own two PUTs when a test begins.
class Faults : public ::testing::Test {
protected:
    // The members are built in declaration order, so the server is running before the client is
    // made for it. The large body is 262144 bytes of the repeating alphabet, which lets a test
    // tell a true prefix of it from other bytes of the same length.
    Faults() : client_(server_) {
        big_.resize(256 * 1024);
        for (size_t i = 0; i < big_.size(); ++i) big_[i] = static_cast<char>('a' + i % 26);
        client_.put("demo", "big", big_);
        client_.put("demo", "small", "0123456789");
    }
    ControlClient &control() { return server_.control(); }
    // Has to stay declared before client_, which is constructed from it; destruction runs in
    // reverse, so the client goes first.
    TestServer server_;
    SignedClient client_;
    std::string big_;
};

TEST_F(Faults, StatusAnswersTheNextMatchingRequestsAndNothingIsDone) {
    control().addFault(Fault::answer(503, "ServiceUnavailable", "try later").onOp("put").times(2));
    for (int i = 0; i < 2; ++i) {
        auto r = client_.put("demo", "new", "x");
        EXPECT_EQ(r.status, 503);
        EXPECT_EQ(r.errorCode(), "ServiceUnavailable");
        EXPECT_EQ(r.xmlText("Message"), "try later");
        EXPECT_EQ(client_.get("demo", "new").status, 404);   // not stored, and GETs are not matched
    }
    // The two PUTs used up the count of two; the GETs between them did not match "put" and so took
    // nothing from it.
    EXPECT_EQ(control().pendingFaults(), 0u);
    EXPECT_EQ(client_.put("demo", "new", "x").status, 200);
    auto journal = control().journal();
    int faulted = 0;
    // The journal also holds the fixture's PUTs, the GETs and the final successful PUT, so entries
    // without a fault are passed over.
    for (const auto &e : journal)
        if (!e.fault.empty()) {
            ++faulted;
            EXPECT_EQ(e.fault, "status 503 ServiceUnavailable");
            EXPECT_EQ(e.status, 503);
        }
    EXPECT_EQ(faulted, 2);
}

TEST_F(Faults, MatchingByMethodOpKeyPrefixSubResourceAndBucket) {
    struct Case {
        const char *name;
        Fault fault;
        bool hitsGetOfSmall;   // GET /demo/small
        bool hitsAclOfSmall;   // GET /demo/small?acl
    } cases[] = {
        {"method", Fault::answer(500, "InternalError").onMethod("GET"), true, true},
        {"other method", Fault::answer(500, "InternalError").onMethod("PUT"), false, false},
        {"op get", Fault::answer(500, "InternalError").onOp("get"), true, false},
        {"op acl", Fault::answer(500, "InternalError").onOp("acl"), false, true},
        {"key", Fault::answer(500, "InternalError").onKey("small"), true, true},
        {"other key", Fault::answer(500, "InternalError").onKey("smal"), false, false},
        {"prefix", Fault::answer(500, "InternalError").onPrefix("sm"), true, true},
        {"other prefix", Fault::answer(500, "InternalError").onPrefix("big"), false, false},
        {"sub none", Fault::answer(500, "InternalError").onSub("none"), true, false},
        {"sub acl", Fault::answer(500, "InternalError").onSub("acl"), false, true},
        {"bucket", Fault::answer(500, "InternalError").onBucket("demo"), true, true},
        {"other bucket", Fault::answer(500, "InternalError").onBucket("other"), false, false},
    };
    for (const auto &c : cases) {
        // A fault that matched nothing stays pending, and would otherwise be tried against the
        // requests of the next case.
        control().clearFaults();
        // The row is const, so times() is applied to a copy. The high count matters because two
        // requests follow: with a count of one, the GET would use the fault up and the ACL request
        // would wrongly look unmatched.
        control().addFault(Fault(c.fault).times(1000));
        EXPECT_EQ(client_.get("demo", "small").status == 500, c.hitsGetOfSmall) << c.name;
        EXPECT_EQ(client_.acl("demo", "small").status == 500, c.hitsAclOfSmall) << c.name;
    }
}

TEST_F(Faults, FaultsAreConsumedInTheOrderTheyWereAdded) {
    control().addFault(Fault::answer(500, "InternalError").onOp("get"));
    control().addFault(Fault::answer(503, "ServiceUnavailable").onKey("small").times(2));
    control().addFault(Fault::answer(404, "NoSuchKey"));
    // Traced: this GET takes the first fault, and the next GET takes one of the second's two uses.
    // The HEAD of another key passes over the second and takes the third. The last two GETs then
    // find one use of the second left, and after that nothing, so the answer is 200.
    EXPECT_EQ(client_.get("demo", "small").status, 500);
    EXPECT_EQ(client_.get("demo", "small").status, 503);
    EXPECT_EQ(client_.head("demo", "big").status, 404);   // the first two do not match
    EXPECT_EQ(client_.get("demo", "small").status, 503);
    EXPECT_EQ(client_.get("demo", "small").status, 200);
}

TEST_F(Faults, ResetBeforeTheAnswerLeavesTheRequestUndone) {
    control().addFault(Fault::reset().onOp("put"));
    // A fresh connection: libcurl silently resends a request whose reused connection
    // dropped before any answer byte.
    SignedClient fresh(server_);
    auto r = fresh.put("demo", "reset", "x");
    // Status 0 means that no HTTP answer arrived; the curl code tells that the transfer itself
    // failed.
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.curlCode, CURLE_OK);
    EXPECT_EQ(client_.get("demo", "reset").status, 404);
    int seen = 0;
    for (const auto &e : control().journal())
        if (e.method == "PUT" && e.path == "/demo/reset") {
            ++seen;
            EXPECT_EQ(e.fault, "reset before");
            EXPECT_EQ(e.status, 0);
        }
    // Exactly one entry shows that the client did not resend the request behind the test's back; a
    // second PUT would have met no fault and stored the object.
    EXPECT_EQ(seen, 1);
}

TEST_F(Faults, ResetAndShortBodyCutTheBody) {
    struct Case {
        const char *name;
        Fault fault;
    } cases[] = {{"reset mid-body", Fault::reset(Fault::When::MidBody)}, {"short body", Fault::shortBody()}};
    for (const auto &c : cases) {
        control().addFault(Fault(c.fault).onKey("big"));
        auto r = client_.get("demo", "big");
        EXPECT_NE(r.curlCode, CURLE_OK) << c.name;
        // The header still promises the full 262144 bytes, which is how the client can tell that
        // the body was cut.
        EXPECT_EQ(r.header("Content-Length"), std::to_string(big_.size())) << c.name;
        EXPECT_LT(r.body.size(), big_.size()) << c.name;
        // What did arrive must be an unchanged beginning of the object. An empty body would pass
        // too, as the point of the cut is not fixed here.
        EXPECT_EQ(r.body, big_.substr(0, r.body.size())) << c.name;
        EXPECT_EQ(client_.get("demo", "big").body, big_) << c.name;   // one request only
    }
    // An answer without a body still promises bytes it never sends.
    control().addFault(Fault::shortBody().onOp("put"));
    auto put = client_.put("demo", "short-put", "x");
    EXPECT_EQ(put.curlCode, CURLE_PARTIAL_FILE);
}

TEST_F(Faults, StallsDelayTheAnswerOrItsBody) {
    struct Case {
        const char *name;
        Fault fault;
    } cases[] = {{"before", Fault::stall(300)}, {"mid-body", Fault::stall(300, Fault::When::MidBody)}};
    for (const auto &c : cases) {
        control().addFault(Fault(c.fault).onKey("big"));
        // The steady clock is used because a change of the system time cannot shorten or lengthen
        // the measured wait.
        auto start = std::chrono::steady_clock::now();
        auto r = client_.get("demo", "big");
        auto waited = std::chrono::steady_clock::now() - start;
        EXPECT_EQ(r.status, 200) << c.name;
        EXPECT_EQ(r.body, big_) << c.name;
        EXPECT_GE(waited, std::chrono::milliseconds(300)) << c.name;
    }
    auto journal = control().journal();
    // Guards the index below: the size is unsigned, so with fewer than two entries size() - 2
    // would wrap around to a huge number.
    ASSERT_GE(journal.size(), 2u);
    // The two stalled GETs are the last requests sent, so they are the last two entries, in the
    // order of the cases.
    EXPECT_EQ(journal[journal.size() - 2].fault, "stall before 300ms");
    EXPECT_EQ(journal.back().fault, "stall mid-body 300ms");
}

TEST_F(Faults, IgnoreRangeAnswersTheWholeObject) {
    control().addFault(Fault::ignoreRange());
    HeaderPairs range = {{"Range", "bytes=2-4"}, {"x-oss-range-behavior", "standard"}};
    auto r = client_.get("demo", "small", range);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "0123456789");
    EXPECT_FALSE(r.hasHeader("Content-Range"));
    // Both ends of a byte range are included, so 2-4 is three bytes, "234". This answer also shows
    // that the range was valid and that the fault alone caused the 200 above.
    EXPECT_EQ(client_.get("demo", "small", range).body, "234");
}

TEST_F(Faults, MalformedXmlBreaksListingsAndErrors) {
    control().addFault(Fault::malformedXml().onOp("list"));
    auto list = client_.list("demo");
    // Status and content type stay those of a good listing, so a client finds the damage only by
    // parsing the body.
    EXPECT_EQ(list.status, 200);
    EXPECT_EQ(list.header("Content-Type"), "application/xml");
    EXPECT_FALSE(wellFormedXml(list.body)) << list.body;
    EXPECT_TRUE(wellFormedXml(client_.list("demo").body));
    control().addFault(Fault::malformedXml());
    auto error = client_.get("demo", "absent");
    EXPECT_EQ(error.status, 404);
    EXPECT_FALSE(wellFormedXml(error.body));
}

TEST_F(Faults, BadCrcIsAnsweredButTheObjectIsStored) {
    const std::string body = "checked bytes";
    // The checksum starts from 0 and is compared as decimal text, the form the header uses.
    const std::string right = std::to_string(wire::crc64(0, body.data(), body.size()));
    control().addFault(Fault::badCrc().onOp("put"));
    // Both faults can be queued at once because each waits for its own operation; the PUT does not
    // use up the one meant for the GET.
    control().addFault(Fault::badCrc().onOp("get"));
    auto put = client_.put("demo", "crc", body);
    EXPECT_EQ(put.status, 200);
    EXPECT_NE(put.header("x-oss-hash-crc64ecma"), right);
    // A missing header would also differ from the right value, so this makes sure that a wrong
    // checksum was really sent.
    EXPECT_FALSE(put.header("x-oss-hash-crc64ecma").empty());
    auto get = client_.get("demo", "crc");
    EXPECT_EQ(get.body, body);
    EXPECT_NE(get.header("x-oss-hash-crc64ecma"), right);
    EXPECT_EQ(client_.get("demo", "crc").header("x-oss-hash-crc64ecma"), right);
}

TEST_F(Faults, ExtraEntriesOverflowMaxKeys) {
    for (int i = 0; i < 5; ++i) client_.put("demo", "e/" + std::to_string(i), "x");
    control().addFault(Fault::extraEntries(2).onOp("list"));
    auto r = client_.list("demo", {{"prefix", "e/"}, {"max-keys", "2"}});
    EXPECT_EQ(r.xmlText("MaxKeys"), "2");
    // Two entries allowed by max-keys plus two extra make four, while MaxKeys in the same answer
    // still says 2.
    EXPECT_EQ(listedKeys(r).size(), 4u);
    EXPECT_EQ(listedKeys(client_.list("demo", {{"prefix", "e/"}, {"max-keys", "2"}})).size(), 2u);
}

TEST_F(Faults, BadFaultsAreRefusedByTheControlPort) {
    // Each query has one thing wrong: an unknown action, a missing status, a status or count out
    // of range, a moment that does not go with the action, a negative delay, an unknown parameter
    // or a broken percent escape.
    const char *bad[] = {
        "/faults?action=explode", "/faults?action=status", "/faults?action=status&status=99",
        "/faults?action=status&status=500&count=0", "/faults?action=ignore-range&when=mid-body",
        "/faults?action=stall&ms=-1", "/faults?action=reset&colour=red", "/faults?action=reset&key=%zz",
    };
    for (const char *q : bad) EXPECT_THROW(control().call("POST", q), std::runtime_error) << q;
    // A refused request must not leave a half-read fault behind that would hit a later request.
    EXPECT_EQ(control().pendingFaults(), 0u);
    EXPECT_THROW(control().call("GET", "/nothing"), std::runtime_error);
}

TEST_F(Faults, JournalRecordsEachRequestAndCanBeCleared) {
    // Drops the fixture's two PUTs, so that the entries below start at index 0 and sequence number
    // 1.
    control().clearJournal();
    ASSERT_TRUE(control().journal().empty());
    const std::string body = "journal body";
    client_.put("demo", "j/a b", body, {{"x-oss-meta-k", "v"}});
    client_.list("demo", {{"prefix", "j/"}, {"max-keys", "7"}});
    auto journal = control().journal();
    ASSERT_EQ(journal.size(), 2u);
    EXPECT_EQ(journal[0].seq, 1u);
    EXPECT_EQ(journal[0].method, "PUT");
    // The journal keeps the path as sent: the blank in the key is escaped as %20, while the slash
    // stays a separator. In the query further down, the slash of the prefix is escaped as %2F.
    EXPECT_EQ(journal[0].path, "/demo/j/a%20b");
    EXPECT_EQ(journal[0].query, "");
    EXPECT_EQ(journal[0].bodyLength, body.size());
    EXPECT_EQ(journal[0].bodyMd5, wire::hexLower(wire::asBytes(wire::md5(body))));
    EXPECT_EQ(journal[0].status, 200);
    EXPECT_EQ(journal[0].header("x-oss-meta-k"), "v");
    // rfind with position 0 looks only at the start, so this checks that the value begins with the
    // scheme and key id without computing the signature.
    EXPECT_EQ(journal[0].header("authorization").rfind("OSS " + server_.key().id + ":", 0), 0u);
    EXPECT_EQ(journal[0].fault, "");
    EXPECT_EQ(journal[1].method, "GET");
    EXPECT_EQ(journal[1].path, "/demo/");
    EXPECT_EQ(journal[1].query, "prefix=j%2F&max-keys=7");
    EXPECT_EQ(journal[1].bodyLength, 0u);
    // Nothing in the journal shows the secret.
    EXPECT_EQ(control().call("GET", "/journal").find(server_.key().secret), std::string::npos);
    control().clearJournal();
    EXPECT_TRUE(control().journal().empty());
    client_.get("demo", "small");
    // Clearing also restarts the numbering: the GET after it is number 1 again, not 3.
    EXPECT_EQ(control().journal().at(0).seq, 1u);
}

}  // namespace
}  // namespace vrel::testing
