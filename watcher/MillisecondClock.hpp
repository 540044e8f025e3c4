#pragma once

#include <cstdint>

// Whole milliseconds of a clock that is never set back; the one clock of the window and scanner.
std::uint64_t MonotonicMilliseconds();
// The same clock in microseconds, for waits that are counted to the millisecond.
std::uint64_t MonotonicMicroseconds();
