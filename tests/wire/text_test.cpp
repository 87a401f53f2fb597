// Percent-encoding, dates, bucket names and host forms.
#include "wire/text.h"

#include <gtest/gtest.h>

#include <random>

namespace vrel::wire {
namespace {

// Checks the text helpers with tables of accepted and refused inputs. Encoders and decoders are
// run against each other as well as against fixed texts, so a mistake made alike in both
// directions still meets a known answer. Parsers report a refusal as std::nullopt, while the
// bucket and host checks answer with a bool. The tests share no state and can run in any order.
TEST(Text, PercentEncode) {
    struct Case {
        // A std::string, because one row holds a zero byte that a C string would stop at.
        std::string raw;
        bool keepSlash;
        const char *want;
    } cases[] = {
        {"a b", true, "a%20b"},
        {"a+b", true, "a%2Bb"},
        {"100%", true, "100%25"},
        {"q?x#y&z=1", true, "q%3Fx%23y%26z%3D1"},
        {"\xc3\xa9t\xc3\xa9", true, "%C3%A9t%C3%A9"},
        {"dir/sub/f.txt", true, "dir/sub/f.txt"},
        {"dir/sub/f.txt", false, "dir%2Fsub%2Ff.txt"},
        {"a/../b", true, "a/../b"},
        {"AZaz09-_.~", false, "AZaz09-_.~"},
        {std::string("\0\x7f\xff", 3), false, "%00%7F%FF"},
        {"", false, ""},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(percentEncode(c.raw, c.keepSlash), c.want) << c.raw;
        // Decoding needs no keepSlash: "/" and "%2F" both come back as "/".
        EXPECT_EQ(percentDecode(c.want), c.raw) << c.want;
    }
}

TEST(Text, PercentDecode) {
    EXPECT_EQ(percentDecode("a+b%2bc%c3%A9"), "a+b+c\xc3\xa9") << "'+' is kept, hex in either case";
    std::string all;
    for (int i = 0; i < 256; ++i) all += static_cast<char>(i);
    EXPECT_EQ(percentDecode(percentEncode(all, false)), all);
    // One bad escape refuses the whole text, with no partial result. In "%%20" the first '%' is
    // followed by "%2", which is not a hex pair.
    for (const char *bad : {"%", "%2", "abc%", "abc%4", "%G0", "%0g", "%%20", "% 20"})
        EXPECT_EQ(percentDecode(bad), std::nullopt) << bad;
}

TEST(Text, HttpAndIsoDates) {
    struct Case {
        // The last two rows sit on leap days: the final second of 29 February 2024, and the first
        // second after 29 February 2000, a century year that does have one.
        std::time_t when;
        const char *http, *iso;
    } cases[] = {
        {1797960600, "Tue, 22 Dec 2026 17:30:00 GMT", "2026-12-22T17:30:00.000Z"},
        {0, "Thu, 01 Jan 1970 00:00:00 GMT", "1970-01-01T00:00:00.000Z"},
        {1709251199, "Thu, 29 Feb 2024 23:59:59 GMT", "2024-02-29T23:59:59.000Z"},
        {951868800, "Wed, 01 Mar 2000 00:00:00 GMT", "2000-03-01T00:00:00.000Z"},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(httpDate(c.when), c.http);
        EXPECT_EQ(isoDate(c.when), c.iso);
        EXPECT_EQ(parseHttpDate(c.http), c.when) << c.http;
        EXPECT_EQ(parseIsoDate(c.iso), c.when) << c.iso;
    }
    // The fixed seed gives the same 1000 times on every run, so a failure can be repeated.
    std::mt19937 rng(5);
    for (int i = 0; i < 1000; ++i) {
        std::time_t t = static_cast<std::time_t>(rng() % 4102444800u);  // up to 2100
        // ASSERT stops at the first bad time, where EXPECT could report a thousand. Many of these
        // times lie past 2038, beyond a signed 32-bit count of seconds.
        ASSERT_EQ(parseHttpDate(httpDate(t)), t) << httpDate(t);
        ASSERT_EQ(parseIsoDate(isoDate(t)), t) << isoDate(t);
    }
}

TEST(Text, IsoDatesWithOrWithoutFractionsAndAtOffsets) {
    const std::time_t when = 1797960600;  // 2026-12-22T17:30:00Z
    // The offset is subtracted to reach UTC: 18:30 at +01:00 is 17:30, 12:00 at -05:30 is 17:30,
    // and 03:29 on the 23rd at +09:59 is 17:30 on the 22nd. Fractions are cut, not rounded, so
    // .999 stays in the same second.
    for (const char *same : {"2026-12-22T17:30:00Z", "2026-12-22T17:30:00.999Z", "2026-12-22T17:30:00.1234567Z",
                             "2026-12-22T18:30:00+01:00", "2026-12-22T12:00:00-05:30", "2026-12-23T03:29:00.5+09:59"})
        EXPECT_EQ(parseIsoDate(same), when) << same;
    // One second before the epoch is a valid time, so -1 cannot double as the failure value; that
    // is what the optional is for.
    EXPECT_EQ(parseIsoDate("1969-12-31T23:59:59Z"), std::time_t{-1});
    // An offset must have two-digit hours, a colon and two-digit minutes, and a time with no zone
    // is refused. Days are checked against the month and year: 2026 has no 29 February.
    for (const char *bad : {"", "2026-12-22", "2026-12-22T17:30:00", "2026-12-22T17:30:00.Z", "2026-12-22T17:30:00.000z",
                            "2026-12-22 17:30:00Z", "2026/12/22T17:30:00Z", "2026-12-22T17:30Z", "2026-13-22T17:30:00Z",
                            "2026-00-22T17:30:00Z", "2026-02-29T17:30:00Z", "2026-04-31T17:30:00Z", "2026-12-22T24:00:00Z",
                            "2026-12-22T17:60:00Z", "2026-12-22T17:30:60Z", "2026-12-22T17:30:00+1:00",
                            "2026-12-22T17:30:00+24:00", "2026-12-22T17:30:00+01:60", "2026-12-22T17:30:00+0100",
                            "2026-12-22T17:30:00Z ", "+026-12-22T17:30:00Z", "2026-12-22T17:3a:00Z"})
        EXPECT_EQ(parseIsoDate(bad), std::nullopt) << bad;
}

TEST(Text, ParseHttpDateRefusesOtherForms) {
    // Only the fixed-width form with a four-digit year and GMT passes. The older RFC 850 and
    // asctime layouts are refused, as are names in the wrong case and a trailing space.
    for (const char *bad : {
             "", "Tue, 22 Dec 2026 17:30:00 UTC", "Tue, 22 Dec 2026 17:30:00 GMT ", "Tue, 2 Dec 2026 17:30:00 GMT",
             "Tuesday, 22-Dec-26 17:30:00 GMT", "Tue Dec 22 17:30:00 2026", "Xyz, 22 Dec 2026 17:30:00 GMT",
             "Tue, 22 dec 2026 17:30:00 GMT", "Tue, 22 Dez 2026 17:30:00 GMT", "Tue, 00 Dec 2026 17:30:00 GMT",
             "Tue, 32 Dec 2026 17:30:00 GMT", "Sun, 29 Feb 2026 17:30:00 GMT", "Tue, 31 Apr 2026 17:30:00 GMT",
             "Tue, 22 Dec 2026 24:00:00 GMT", "Tue, 22 Dec 2026 17:60:00 GMT", "Tue, 22 Dec 2026 17:30:60 GMT",
             "Tue, 22 Dec 2026 1a:30:00 GMT", "Tue, 22 Dec +026 17:30:00 GMT", "Tue; 22 Dec 2026 17:30:00 GMT"})
        EXPECT_EQ(parseHttpDate(bad), std::nullopt) << bad;
}

TEST(Text, BucketNames) {
    // The rows pin the length at 3 to 63 and allow lower-case letters, digits and hyphens, with no
    // hyphen at either end.
    struct Case {
        std::string name;
        bool valid;
    } cases[] = {
        {"abc", true}, {"demo-bucket", true}, {"0bucket9", true}, {std::string(63, 'a'), true},
        {"ab", false}, {std::string(64, 'a'), false}, {"-abc", false}, {"abc-", false},
        {"Demo", false}, {"a_b", false}, {"a.b.c", false}, {"evil.com/x", false},
        {"a@b", false}, {"abc ", false}, {"", false},
    };
    for (const auto &c : cases) EXPECT_EQ(isValidBucketName(c.name), c.valid) << c.name;
}

TEST(Text, LoopbackAndPathStyleHosts) {
    struct Case {
        const char *host;
        bool loopback, pathStyle;
    } cases[] = {
        {"localhost", true, true},
        {"LocalHost", true, true},
        {"127.0.0.1", true, true},
        {"127.255.10.2", true, true},
        {"[::1]", true, true},
        {"::1", true, false},
        {"[0:0:0:0:0:0:0:1]", true, true},
        {"[::ffff:127.0.0.1]", true, true},
        {"10.0.0.1", false, true},
        {"128.0.0.1", false, true},
        {"[2001:db8::1]", false, true},
        {"oss-example.com", false, false},
        {"127.0.0.1.example.com", false, false},
        {"localhost.example.com", false, false},
        {"127.0.0", false, false},
        {"127.0.0.256", false, false},
        {"0127.0.0.1", false, false},
        {"127.0.0.1:9000", false, false},
        {"[::1", false, false},
        {"[]", false, false},
        {"[oss-example.com]", false, false},
        {"", false, false},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(isLoopbackHost(c.host), c.loopback) << c.host;
        EXPECT_EQ(isPathStyleHost(c.host), c.pathStyle) << c.host;
    }
}

}  // namespace
}  // namespace vrel::wire
