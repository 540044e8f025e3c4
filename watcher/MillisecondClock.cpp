/*
 * Both functions read CLOCK_MONOTONIC and round down: 2 s and 1999999 ns give 2001 ms or 2001999
 * us.
 */
#include "MillisecondClock.hpp"

#include <ctime>

namespace {

timespec Now()
{
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return now;
}

} // namespace

std::uint64_t MonotonicMilliseconds()
{
    const timespec now = Now();
    return static_cast<std::uint64_t>(now.tv_sec) * 1000u + static_cast<std::uint64_t>(now.tv_nsec) / 1000000u;
}

std::uint64_t MonotonicMicroseconds()
{
    const timespec now = Now();
    return static_cast<std::uint64_t>(now.tv_sec) * 1000000u + static_cast<std::uint64_t>(now.tv_nsec) / 1000u;
}
