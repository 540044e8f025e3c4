#pragma once

#include <cstdint>
#include <deque>

// How long a caller may still be held: at most `limit` in all within any span of `span`, however
// the holds fall. Each hold is counted as it really lasted, overruns included, so a caller that
// never waits longer than Left() keeps every span within the limit. Holds less than `join` apart
// count as one, the moment between them too: a flood of messages keeps a short record.
class HoldBudget {
public:
    HoldBudget(std::uint64_t limitAll, std::uint64_t spanAll, std::uint64_t joinWithin = 0)
        : limit(limitAll),
          span(spanAll),
          join(joinWithin)
    {}

    std::uint64_t Left(std::uint64_t now);
    void Held(std::uint64_t from, std::uint64_t to);

private:
    struct Hold {
        std::uint64_t from;
        std::uint64_t to;
    };
    std::uint64_t limit;
    std::uint64_t span;
    std::uint64_t join;
    std::deque<Hold> holds;
};
