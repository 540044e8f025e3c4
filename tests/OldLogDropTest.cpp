// When the old kernel log is over, on a clock the test sets.
#include "OldLogDrop.hpp"

#include <gtest/gtest.h>
#include <utility>
#include <vector>

namespace {

TEST(OldLogDrop, EndsOnceTheReaderIsQuietOrAtTheLimit)
{
    struct Case {
        const char* name;
        std::vector<std::pair<std::uint64_t, std::size_t>> steps; // (time, bytes dropped then)
        std::vector<bool> activeAfter;
    };
    // Begun at 1000, quiet after 40 ms, at most 1500 ms.
    const Case cases[] = {
        {"nothing at all", {{1000, 0}, {1015, 0}, {1040, 0}}, {true, true, false}},
        {"old log, then quiet",
         {{1000, 65536}, {1015, 4096}, {1030, 0}, {1054, 0}, {1055, 0}},
         {true, true, true, true, false}},
        {"a log that never pauses",
         {{1000, 4096}, {1750, 4096}, {2499, 4096}, {2500, 4096}},
         {true, true, true, false}},
        {"the clock jumps past both", {{1000, 0}, {9000, 100}}, {true, false}},
    };
    for (const auto& c : cases) {
        OldLogDrop drop(40, 1500);
        EXPECT_FALSE(drop.Active()) << c.name;
        drop.Begin(1000);
        for (std::size_t i = 0; i < c.steps.size(); ++i) {
            drop.Count(c.steps[i].second, c.steps[i].first);
            EXPECT_EQ(drop.Active(), c.activeAfter[i]) << c.name << ", step " << i;
        }
        drop.Count(1, 20000); // once over, it stays over
        EXPECT_FALSE(drop.Active()) << c.name;
    }
}

} // namespace
