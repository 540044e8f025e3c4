#pragma once

#include <cstdint>
#include <deque>

// How long a caller may still be held: at most `limit` in all within any span of `span`, however
// the holds fall. Each hold is counted as it really lasted, overruns included, and nothing between
// holds is, so a caller that never waits longer than Left() keeps every span within the limit.
class HoldBudget {
public:
    HoldBudget(std::uint64_t limitAll, std::uint64_t spanAll) : limit(limitAll), span(spanAll) {}

    std::uint64_t Left(std::uint64_t now);
    // Holds come in order and do not overlap: one caller, waiting in turn.
    void Held(std::uint64_t from, std::uint64_t to);

private:
    struct Hold {
        std::uint64_t from;
        std::uint64_t to;
    };
    std::uint64_t limit;
    std::uint64_t span;
    std::deque<Hold> holds;
    // Of the holds kept: a flood of messages must not make each look-up longer.
    std::uint64_t total = 0;
};
