/*
 * Keeps a sliding window of past holds: Held queues each one and adds it to the total, and Left
 * drops those that have left the span.
 */
#include "HoldBudget.hpp"

#include <algorithm>

std::uint64_t HoldBudget::Left(std::uint64_t now)
{
    const std::uint64_t spanStart = now > span ? now - span : 0;
    while (!holds.empty() && holds.front().to <= spanStart) {
        total -= holds.front().to - holds.front().from;
        holds.pop_front();
    }
    // Only the oldest hold can reach back past the span's start.
    const std::uint64_t before = holds.empty() ? 0 : spanStart - std::min(spanStart, holds.front().from);
    // With limit 50, span 1000 and one hold from 100 to 140, Left(1120) cuts off 20 and returns
    // 30.
    const std::uint64_t held = total - before;
    return held >= limit ? 0 : limit - held;
}

void HoldBudget::Held(std::uint64_t from, std::uint64_t to)
{
    if (to <= from) return;
    holds.push_back({from, to});
    total += to - from;
}
