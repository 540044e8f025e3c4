#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// A USB vendor or product id; -1 means "no valid id" and asks the rule writer to erase.
using DeviceId = std::int32_t;

inline constexpr DeviceId NoDeviceId = -1;

// Reads an integer in decimal, or with a "$", "0x", "x" (hex), "&" (octal) or "%" (binary) prefix.
// Non-decimal magnitudes are 32-bit patterns read as two's complement, so 0xFFFFFFFF gives -1.
std::optional<std::int32_t> ParseInteger(std::string_view text);

// Upper-case hex digits, no prefix, padded to minDigits and never cut: -1 is FFFFFFFF.
std::string FormatHexId(std::int32_t value, int minDigits);
