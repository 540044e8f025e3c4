/*
 * Checks ParseInteger and FormatHexId, first against tables of fixed texts and numbers, then
 * against each other. The round trips put "0x" before the formatted digits and parse the result,
 * so a digit lost or misread on either side comes back as a different number. Hex digits are taken
 * as a 32-bit pattern in both directions, which is why eight F digits and -1 belong together.
 */
#include "IdText.hpp"

#include <cstdint>
#include <gtest/gtest.h>
#include <limits>

namespace {

struct ParseCase {
    const char* text;
    // Empty means that the text was refused. That has to stay apart from -1, which "0xFFFFFFFF"
    // gives as a proper result.
    std::optional<std::int32_t> expected;
};

// Its bit pattern is 0x80000000, so that hex text reads as this value, while the same number in
// decimal, 2147483648, is refused as too large.
constexpr std::int32_t Min32 = std::numeric_limits<std::int32_t>::min();
constexpr std::int32_t Max32 = std::numeric_limits<std::int32_t>::max();

// A table, one case a row.
// clang-format off
const ParseCase ParseCases[] = {
        ParseCase{"0x0483", 1155}, ParseCase{"0xdf11", 57105}, ParseCase{"0xDF11", 57105},
        ParseCase{"0X04", 4}, ParseCase{"$ff", 255}, ParseCase{"x10", 16}, ParseCase{"X10", 16},
        ParseCase{"&17", 15}, ParseCase{"%101", 5}, ParseCase{"1155", 1155}, ParseCase{"0", 0},
        ParseCase{" 12", 12}, ParseCase{"\t 12", 12}, ParseCase{"+7", 7}, ParseCase{"-1", -1},
        ParseCase{"0xFFFFFFFF", -1}, ParseCase{"$FFFFFFFF", -1}, ParseCase{"0x80000000", Min32},
        ParseCase{"-0x1", -1}, ParseCase{"-0x80000000", Min32}, ParseCase{"-0xFFFFFFFF", 1},
        ParseCase{"2147483647", Max32}, ParseCase{"-2147483648", Min32},
        ParseCase{"%11111111111111111111111111111111", -1}, ParseCase{"&37777777777", -1},
        // failures
        ParseCase{"", std::nullopt}, ParseCase{" ", std::nullopt}, ParseCase{"-", std::nullopt},
        ParseCase{"+", std::nullopt}, ParseCase{"0x", std::nullopt}, ParseCase{"$", std::nullopt},
        ParseCase{"0x04,", std::nullopt}, ParseCase{"0x 483", std::nullopt}, ParseCase{"12 ", std::nullopt},
        ParseCase{"2147483648", std::nullopt}, ParseCase{"-2147483649", std::nullopt},
        ParseCase{"4294967295", std::nullopt}, ParseCase{"0x100000000", std::nullopt},
        ParseCase{"&8", std::nullopt}, ParseCase{"%2", std::nullopt}, ParseCase{"ff", std::nullopt},
        ParseCase{"0xg1", std::nullopt}, ParseCase{"--1", std::nullopt}, ParseCase{"0x-1", std::nullopt},
        ParseCase{"99999999999999999999", std::nullopt}};
// clang-format on

TEST(ParseInteger, ReadsEveryPrefixAndFailsOnAnythingElse)
{
    // The brackets make blanks at either end visible in a failure message, as in the row "12 ".
    for (const auto& c : ParseCases) EXPECT_EQ(ParseInteger(c.text), c.expected) << "text: [" << c.text << "]";
}

struct FormatCase {
    std::int32_t value;
    // A least width, not a limit: 65536 with 4 gives the five digits "10000".
    int minDigits;
    const char* expected;
};

TEST(FormatHexId, WritesUpperCaseDigitsPaddedAndNeverCut)
{
    const FormatCase cases[] = {FormatCase{1155, 4, "0483"},      FormatCase{57105, 4, "DF11"},
                                FormatCase{0, 4, "0000"},         FormatCase{65535, 4, "FFFF"},
                                FormatCase{65536, 4, "10000"},    FormatCase{-1, 4, "FFFFFFFF"},
                                FormatCase{Min32, 4, "80000000"}, FormatCase{10, 1, "A"},
                                FormatCase{10, 0, "A"},           FormatCase{0, 1, "0"}};
    for (const auto& c : cases) EXPECT_EQ(FormatHexId(c.value, c.minDigits), c.expected) << c.value;
}

TEST(IdTextRoundTrip, EverySixteenBitIdIsFourDigitsAndReadsBack)
{
    for (std::int32_t v = 0; v <= 0xFFFF; ++v) {
        const std::string digits = FormatHexId(v, 4);
        // ASSERT ends the test at the first bad value; EXPECT could report up to 65536 of them.
        ASSERT_EQ(digits.size(), 4u) << v;
        ASSERT_EQ(ParseInteger("0x" + digits), v) << digits;
    }
}

TEST(IdTextRoundTrip, SpreadOfThirtyTwoBitValuesReadsBack)
{
    std::vector<std::int32_t> values{-1, Min32, Max32, Min32 + 1, -2, 0x10000, 0x7FFF0000, -65536};
    // One bit walks from 1 up to 0x80000000, with a second one three places below it once there is
    // room: 8 gives 9, and 0x80000000 gives 0x90000000, a negative id. The next shift drops the
    // bit out of the unsigned value, which becomes 0 and ends the loop after 32 values.
    for (std::uint32_t bits = 1; bits != 0; bits <<= 1) values.push_back(static_cast<std::int32_t>(bits | (bits >> 3)));
    for (const std::int32_t v : values) EXPECT_EQ(ParseInteger("0x" + FormatHexId(v, 4)), v) << v;
}

} // namespace
