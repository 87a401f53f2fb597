// Ranged GETs in both behaviours: the default one ignores a range that reaches past the
// object, the standard one cuts it to the object or answers 416.
#include <gtest/gtest.h>

#include "helpers.h"
#include "server_harness.h"

namespace vrel::testing {
namespace {

// Sends one Range header per table row for a ten-byte object and compares status, body and
// Content-Range with the row. A flag in the row decides whether the request asks for the standard
// behaviour. The rows share one server, started once for the suite, which works because they only
// read the object. A separate test with its own server covers the empty object.
struct RangeCase {
    const char *name;
    const char *range;
    bool standard;
    int status;
    const char *body;            // for 200/206
    const char *contentRange;    // "" when none is expected
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// RangeCase. Without it a failing row would be printed as raw bytes.
void PrintTo(const RangeCase &c, std::ostream *os) { *os << c.name; }

// Each digit of the object equals its offset, so a body shows which bytes were sent. Both ends are
// inclusive: 2-5 gives "2345". For 5-20 the default sends all ten bytes with 200, while the
// standard behaviour cuts it to 5-9. The suffix -3 starts at 10 - 3 = 7.
const RangeCase kRangeCases[] = {
    {"inside_default", "bytes=2-5", false, 206, "2345", "bytes 2-5/10"},
    {"inside_standard", "bytes=2-5", true, 206, "2345", "bytes 2-5/10"},
    {"single_byte", "bytes=0-0", true, 206, "0", "bytes 0-0/10"},
    {"last_byte_exactly", "bytes=9-9", false, 206, "9", "bytes 9-9/10"},
    {"end_past_object_default", "bytes=5-20", false, 200, "0123456789", ""},
    {"end_past_object_standard", "bytes=5-20", true, 206, "56789", "bytes 5-9/10"},
    {"start_at_end_default", "bytes=10-12", false, 200, "0123456789", ""},
    {"start_at_end_standard", "bytes=10-12", true, 416, "", "bytes */10"},
    {"start_beyond_standard", "bytes=50-", true, 416, "", "bytes */10"},
    {"open_end", "bytes=7-", false, 206, "789", "bytes 7-9/10"},
    {"suffix", "bytes=-3", true, 206, "789", "bytes 7-9/10"},
    {"suffix_longer_than_object_default", "bytes=-20", false, 200, "0123456789", ""},
    {"suffix_longer_than_object_standard", "bytes=-20", true, 206, "0123456789", "bytes 0-9/10"},
    {"reversed_is_ignored", "bytes=5-2", true, 200, "0123456789", ""},
    {"several_ranges_are_ignored", "bytes=0-1,3-4", true, 200, "0123456789", ""},
    {"other_unit_is_ignored", "items=0-1", true, 200, "0123456789", ""},
    {"garbage_is_ignored", "bytes=a-b", true, 200, "0123456789", ""},
};

class Ranges : public ::testing::TestWithParam<RangeCase> {
protected:
    // Runs once before the first row, so the server pointer has to be static.
    static void SetUpTestSuite() {
        server_ = new TestServer();
        SignedClient(*server_).put("demo", "ten", "0123456789");
        SignedClient(*server_).put("demo", "empty", "");
    }
    static void TearDownTestSuite() {
        delete server_;
        server_ = nullptr;
    }
    static TestServer *server_;
};
TestServer *Ranges::server_ = nullptr;

TEST_P(Ranges, AnswerAsTheServiceDoes) {
    const RangeCase &c = GetParam();
    HeaderPairs headers = {{"Range", c.range}};
    if (c.standard) headers.emplace_back("x-oss-range-behavior", "standard");
    auto r = SignedClient(*server_).get("demo", "ten", headers);
    ASSERT_EQ(r.status, c.status) << r.body;
    // Whole-object answers expect an empty value here, so a 200 must not carry a Content-Range.
    EXPECT_EQ(r.header("Content-Range"), c.contentRange);
    if (c.status == 416) {
        EXPECT_EQ(r.errorCode(), "InvalidRange");
    } else {
        EXPECT_EQ(r.body, c.body);
        // The CRC always describes the whole object.
        EXPECT_EQ(r.header("x-oss-hash-crc64ecma"), SignedClient(*server_).head("demo", "ten").header("x-oss-hash-crc64ecma"));
    }
}

// These names become part of the test names, so they must be unique and use only letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(Cases, Ranges, ::testing::ValuesIn(kRangeCases),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(RangesOfAnEmptyObject, StandardIs416AndDefaultIsTheWholeObject) {
    TestServer server;
    SignedClient client(server);
    ASSERT_EQ(client.put("demo", "empty", "").status, 200);
    // An empty object has no byte 0, so even the smallest range lies outside it. The standard
    // behaviour gives 416, and the default ignores the range and sends the empty body.
    auto standard = client.get("demo", "empty", {{"Range", "bytes=0-0"}, {"x-oss-range-behavior", "standard"}});
    EXPECT_EQ(standard.status, 416);
    EXPECT_EQ(standard.errorCode(), "InvalidRange");
    auto plain = client.get("demo", "empty", {{"Range", "bytes=0-0"}});
    EXPECT_EQ(plain.status, 200);
    EXPECT_EQ(plain.body, "");
}

}  // namespace
}  // namespace vrel::testing
