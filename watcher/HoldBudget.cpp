#include "HoldBudget.hpp"

#include <algorithm>

std::uint64_t HoldBudget::Left(std::uint64_t now)
{
    const std::uint64_t spanStart = now > span ? now - span : 0;
    while (!holds.empty() && holds.front().to <= spanStart) holds.pop_front();
    std::uint64_t held = 0;
    for (const auto& hold : holds) {
        const std::uint64_t from = std::max(hold.from, spanStart);
        const std::uint64_t to = std::min(hold.to, now);
        if (to > from) held += to - from;
    }
    return held >= limit ? 0 : limit - held;
}

void HoldBudget::Held(std::uint64_t from, std::uint64_t to)
{
    if (to <= from) return;
    if (!holds.empty() && from <= holds.back().to + join) {
        holds.back().to = std::max(holds.back().to, to);
        return;
    }
    holds.push_back({from, to});
}
