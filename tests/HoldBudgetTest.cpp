// The hold budget on a clock the test sets: 100 units in any span of 1000.
#include "HoldBudget.hpp"

#include <algorithm>
#include <gtest/gtest.h>
#include <utility>
#include <vector>

namespace {

// Only the time really held counts: the gaps between holds, however short, are the caller's own.
TEST(HoldBudget, LeavesWhatTheSpanEndingNowHasNotUsed)
{
    struct Case {
        const char* name;
        std::vector<std::pair<std::uint64_t, std::uint64_t>> holds;
        std::uint64_t now;
        std::uint64_t left;
    };
    const Case cases[] = {
        {"nothing held yet", {}, 5000, 100},
        {"one hold, just over", {{5000, 5060}}, 5060, 40},
        {"one hold, still wholly in the span", {{5000, 5060}}, 6000, 40},
        {"one hold, partly out of the span", {{5000, 5060}}, 6030, 70},
        {"one hold, wholly out of the span", {{5000, 5060}}, 6060, 100},
        {"several, adding up", {{5000, 5030}, {5200, 5230}, {5900, 5930}}, 5930, 10},
        {"an overrun leaves nothing", {{5000, 5130}}, 5130, 0},
        {"right after start", {{0, 20}}, 20, 80},
        {"a flood, the gaps between holds not counted", {{5000, 5001}, {5002, 5003}, {5004, 5005}}, 5005, 97},
        {"holds that touch", {{5000, 5010}, {5010, 5020}}, 5020, 80},
        {"the oldest of many partly out of the span", {{5000, 5020}, {5100, 5110}, {5990, 6000}}, 6010, 70},
    };
    for (const auto& c : cases) {
        HoldBudget budget(100, 1000);
        for (const auto& [from, to] : c.holds) budget.Held(from, to);
        EXPECT_EQ(budget.Left(c.now), c.left) << c.name;
    }
}

// A caller that takes all it is given, at any moment, never has more than the limit in any span:
// a budget that refilled at a steady rate (a token bucket) would let it have twice as much.
TEST(HoldBudget, AGreedyCallerStaysWithinTheLimitInEverySpan)
{
    HoldBudget budget(100, 1000);
    std::vector<bool> held(20000, false);
    for (std::size_t now = 0; now < held.size();) {
        const std::size_t left = static_cast<std::size_t>(budget.Left(now));
        const std::size_t take = std::min<std::size_t>(left, 7 + now % 13);
        budget.Held(now, now + take);
        for (std::size_t t = now; t < now + take && t < held.size(); ++t) held[t] = true;
        now += take + 1 + now % 5;
    }
    std::uint64_t inSpan = 0, most = 0;
    for (std::size_t t = 0; t < held.size(); ++t) {
        if (held[t]) ++inSpan;
        if (t >= 1000 && held[t - 1000]) --inSpan;
        most = std::max(most, inSpan);
    }
    EXPECT_LE(most, 100u);
    EXPECT_GE(most, 90u) << "the caller was given far less than the limit";
}

} // namespace
