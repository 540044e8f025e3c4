// The hold budget on a clock the test sets: 100 units in any span of 1000.
#include "HoldBudget.hpp"

#include <algorithm>
#include <gtest/gtest.h>
#include <utility>
#include <vector>

namespace {

// Holds close together (within the join) are kept as one, the gap counted as held: never less than
// really was.
TEST(HoldBudget, LeavesWhatTheSpanEndingNowHasNotUsed)
{
    struct Case {
        const char* name;
        std::uint64_t join;
        std::vector<std::pair<std::uint64_t, std::uint64_t>> holds;
        std::uint64_t now;
        std::uint64_t left;
    };
    const Case cases[] = {
        {"nothing held yet", 0, {}, 5000, 100},
        {"one hold, just over", 0, {{5000, 5060}}, 5060, 40},
        {"one hold, still wholly in the span", 0, {{5000, 5060}}, 6000, 40},
        {"one hold, partly out of the span", 0, {{5000, 5060}}, 6030, 70},
        {"one hold, wholly out of the span", 0, {{5000, 5060}}, 6060, 100},
        {"several, adding up", 0, {{5000, 5030}, {5200, 5230}, {5900, 5930}}, 5930, 10},
        {"an overrun leaves nothing", 0, {{5000, 5130}}, 5130, 0},
        {"right after start", 0, {{0, 20}}, 20, 80},
        {"a flood, each hold right after the last", 2, {{5000, 5001}, {5002, 5003}, {5004, 5005}}, 5005, 95},
        {"apart by more than the join", 2, {{5000, 5001}, {5010, 5011}}, 5011, 98},
        {"one within another", 2, {{5000, 5040}, {5010, 5020}}, 5040, 60},
    };
    for (const auto& c : cases) {
        HoldBudget budget(100, 1000, c.join);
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
