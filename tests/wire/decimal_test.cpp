// The one decimal reader of the protocol: what it accepts, what it refuses, and where
// each integer type stops.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "wire/decimal.h"

namespace {

using vrel::wire::Decimal;
using vrel::wire::readDecimal;

struct Case {
    const char *text;
    Decimal expected;
    // Compared only in kNumber rows; the zeros in the refused rows are placeholders.
    uint64_t value;  // when a number
};

TEST(Decimal, ReadsDigitsOnlyAndRefusesWhatDoesNotFit) {
    const Case cases[] = {
        {"0", Decimal::kNumber, 0},
        {"7", Decimal::kNumber, 7},
        {"00042", Decimal::kNumber, 42},
        {"2147483648", Decimal::kNumber, 2147483648ull},
        {"18446744073709551615", Decimal::kNumber, UINT64_MAX},
        {"18446744073709551616", Decimal::kTooLarge, 0},
        {"99999999999999999999999", Decimal::kTooLarge, 0},
        {"", Decimal::kNotDecimal, 0},
        {"-5", Decimal::kNotDecimal, 0},
        {"+5", Decimal::kNotDecimal, 0},
        {" 5", Decimal::kNotDecimal, 0},
        {"5 ", Decimal::kNotDecimal, 0},
        {"5\t", Decimal::kNotDecimal, 0},
        {"1e3", Decimal::kNotDecimal, 0},
        {"0x10", Decimal::kNotDecimal, 0},
        {"12.5", Decimal::kNotDecimal, 0},
        // Digits past the point where the value stopped fitting still have to be digits.
        {"99999999999999999999x", Decimal::kNotDecimal, 0},
    };
    for (const Case &c : cases) {
        // A marker that no row yields as its number. A refused text must leave it in place, so a
        // reader that stored a partial value or a zero before refusing would fail here.
        uint64_t out = 12345;
        EXPECT_EQ(readDecimal(std::string_view(c.text), out), c.expected) << '"' << c.text << '"';
        EXPECT_EQ(out, c.expected == Decimal::kNumber ? c.value : 12345u) << '"' << c.text << '"';
    }
}

// Each type is tried at its maximum and at one more, so the limit must come from the type of the
// output argument. 2147483648 shows it: the table above reads it into 64 bits, while int32_t
// refuses it as too large.
TEST(Decimal, EachTypeStopsAtItsOwnLargest) {
    int64_t wide = 0;
    EXPECT_EQ(readDecimal(std::string_view("9223372036854775807"), wide), Decimal::kNumber);
    EXPECT_EQ(wide, INT64_MAX);
    EXPECT_EQ(readDecimal(std::string_view("9223372036854775808"), wide), Decimal::kTooLarge);
    int32_t narrow = 0;
    EXPECT_EQ(readDecimal(std::string_view("2147483647"), narrow), Decimal::kNumber);
    EXPECT_EQ(narrow, INT32_MAX);
    EXPECT_EQ(readDecimal(std::string_view("2147483648"), narrow), Decimal::kTooLarge);
    uint16_t port = 0;
    // parseDecimal reports only success or failure, without telling too large from not decimal.
    EXPECT_TRUE(vrel::wire::parseDecimal(std::string_view("65535"), port));
    EXPECT_EQ(port, 65535);
    EXPECT_FALSE(vrel::wire::parseDecimal(std::string_view("65536"), port));
    // The refused 65536 leaves the earlier result standing; a value wrapped to 16 bits would have
    // stored 0.
    EXPECT_EQ(port, 65535);
}

}  // namespace
