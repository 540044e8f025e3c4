#pragma once

#include <cstdint>
#include <deque>

// How long a caller may still be held: at most `limit` in all within any span of `span`, however
// the holds fall. Each hold is counted as it really lasted, overruns included, so a caller that
// never waits longer than Left() keeps every span within the limit (times in microseconds).
class HoldBudget {
public:
    HoldBudget(std::uint64_t limitUs, std::uint64_t spanUs) : limit(limitUs), span(spanUs) {}

    std::uint64_t Left(std::uint64_t now);
    void Held(std::uint64_t from, std::uint64_t to);

private:
    struct Hold {
        std::uint64_t from;
        std::uint64_t to;
    };
    std::uint64_t limit;
    std::uint64_t span;
    std::deque<Hold> holds;
};
