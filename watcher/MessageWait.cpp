/*
 * Asks the budget what is left, lets drain wait within it, and books the time really taken.
 */
#include "MessageWait.hpp"

#include <algorithm>

void MessageWait::WaitUntilOut(const std::function<void(int limitMs)>& drain)
{
    const std::lock_guard<std::mutex> inTurn(turn);
    const std::uint64_t from = now();
    const std::uint64_t left = held.Left(from);
    // A full budget gives (50000 - 5000) / 1000 = 45 ms; the inner min keeps the unsigned
    // subtraction from wrapping.
    const auto limitMs = static_cast<int>(std::min<std::uint64_t>(MostMs, (left - std::min(left, OverrunUs)) / 1000));
    if (limitMs <= 0) return;
    drain(limitMs);
    held.Held(from, now());
}
