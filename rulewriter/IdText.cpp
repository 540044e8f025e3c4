/*
 * Turns text into 32-bit integers and back into hex digits. ParseInteger moves one index past
 * blanks, a sign and a radix prefix, then builds the magnitude from the rest; a bad character or
 * overflow gives nullopt, never a partial value. FormatHexId works from the bit pattern and writes
 * no prefix, so its text needs one to be read back as hex.
 */
#include "IdText.hpp"

#include <cstddef>

namespace {

int DigitValue(char c)
{
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

} // namespace

std::optional<std::int32_t> ParseInteger(std::string_view text)
{
    std::size_t i = 0;
    const std::size_t n = text.size();
    while (i < n && (text[i] == ' ' || text[i] == '\t')) ++i;

    bool negative = false;
    if (i < n && (text[i] == '-' || text[i] == '+')) {
        negative = text[i] == '-';
        ++i;
    }

    unsigned radix = 10;
    if (i < n) {
        const char c = text[i];
        if (c == '$' || c == 'x' || c == 'X') {
            radix = 16;
            ++i;
        } else if (c == '&') {
            radix = 8;
            ++i;
        } else if (c == '%') {
            radix = 2;
            ++i;
        } else if (c == '0' && i + 1 < n && (text[i + 1] == 'x' || text[i + 1] == 'X')) {
            radix = 16;
            i += 2;
        }
    }
    // No digits left: empty text, "-" and "0x" all end here.
    if (i == n) return std::nullopt;

    std::uint64_t magnitude = 0;
    for (; i < n; ++i) {
        const int digit = DigitValue(text[i]);
        // Trailing blanks fail here too, as only leading ones are skipped.
        if (digit < 0 || static_cast<unsigned>(digit) >= radix) return std::nullopt;
        magnitude = magnitude * radix + static_cast<unsigned>(digit);
        // Checked after each digit, so the 64-bit product cannot overflow however long the text
        // is.
        if (magnitude > 0xFFFFFFFFu) return std::nullopt;
    }

    if (radix == 10) {
        const std::uint64_t limit = negative ? 2147483648u : 2147483647u;
        if (magnitude > limit) return std::nullopt;
        const auto value = static_cast<std::int64_t>(magnitude);
        return static_cast<std::int32_t>(negative ? -value : value);
    }
    // Unsigned arithmetic keeps the wrap-around well defined: -0x80000000 stays INT32_MIN.
    auto bits = static_cast<std::uint32_t>(magnitude);
    // "-$1" becomes 0xFFFFFFFF, which is -1.
    if (negative) bits = 0u - bits;
    return static_cast<std::int32_t>(bits);
}

std::string FormatHexId(std::int32_t value, int minDigits)
{
    static constexpr char Digits[] = "0123456789ABCDEF";
    auto bits = static_cast<std::uint32_t>(value);
    std::string text;
    // The body runs before the test, so zero still gives one digit.
    do {
        text.insert(text.begin(), Digits[bits & 0xFu]);
        bits >>= 4;
    } while (bits != 0);
    if (static_cast<int>(text.size()) < minDigits)
        text.insert(0, static_cast<std::size_t>(minDigits) - text.size(), '0');
    return text;
}
