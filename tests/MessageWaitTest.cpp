// The wait of toolkit messages for their output, on a clock the test moves: a drain "takes" the
// time the test says its output needs, and nothing passes or fails on the machine's speed.
#include "MessageWait.hpp"

#include <algorithm>
#include <gtest/gtest.h>
#include <vector>

namespace {

std::uint64_t testNowUs = 0;
std::uint64_t TestClock()
{
    return testNowUs;
}

// An output that needs `needsUs` to take each message, and is waited on for at most what it is given.
struct FakeOutput {
    std::uint64_t needsUs;
    std::vector<int> given; // the limit of each wait, in ms
    void Drain(int limitMs)
    {
        given.push_back(limitMs);
        testNowUs += std::min<std::uint64_t>(needsUs, static_cast<std::uint64_t>(limitMs) * 1000);
    }
};

class MessageWaitTest : public testing::Test {
protected:
    void SetUp() override { testNowUs = 10'000'000; }
    void Message(MessageWait& wait, FakeOutput& output)
    {
        wait.WaitUntilOut([&](int limitMs) { output.Drain(limitMs); });
    }
};

TEST_F(MessageWaitTest, AMessageAloneWaitsUntilItIsOutWithinItsOutputsShare)
{
    MessageWait wait(TestClock);
    FakeOutput output{3000, {}};
    Message(wait, output);
    ASSERT_EQ(output.given.size(), 1u);
    EXPECT_EQ(output.given[0], 45) << "the share, less what an overrun may take";
    EXPECT_EQ(testNowUs, 10'003'000u);
}

// Only time really spent waiting counts: a burst of messages that each go out at once, with gaps
// between them, leaves the one after it its whole wait.
TEST_F(MessageWaitTest, TheGapsBetweenFastMessagesAreNotCountedAsHeld)
{
    MessageWait wait(TestClock);
    FakeOutput fast{10, {}};
    for (int i = 0; i < 1000; ++i) {
        Message(wait, fast);
        testNowUs += 500; // the caller's own work between two messages
    }
    FakeOutput last{20000, {}};
    Message(wait, last);
    ASSERT_EQ(last.given.size(), 1u);
    EXPECT_EQ(last.given[0], 35) << "10 ms of the burst's real waits, and nothing of its gaps, taken off";
}

// An output too slow for its messages holds the caller no longer than its share in any second, and
// has its share back once a second has passed.
TEST_F(MessageWaitTest, ASlowOutputHoldsItsCallerAtMostItsShareInAnySecond)
{
    MessageWait wait(TestClock);
    FakeOutput slow{1'000'000, {}};
    std::vector<std::pair<std::uint64_t, std::uint64_t>> holds;
    for (int i = 0; i < 2500; ++i) { // well over two seconds
        const std::uint64_t from = testNowUs;
        Message(wait, slow);
        holds.emplace_back(from, testNowUs);
        testNowUs += 1000;
    }
    std::uint64_t most = 0;
    for (const auto& [start, unused] : holds) {
        std::uint64_t held = 0;
        for (const auto& [from, to] : holds) {
            const std::uint64_t a = std::max(from, start), b = std::min(to, start + MessageWait::HeldPerUs);
            if (b > a) held += b - a;
        }
        most = std::max(most, held);
    }
    EXPECT_LE(most, MessageWait::HeldAtMostUs);
    EXPECT_GE(most, MessageWait::HeldAtMostUs - MessageWait::OverrunUs - 1000) << "the share was not used";
    EXPECT_EQ(slow.given.front(), 45);
    testNowUs += MessageWait::HeldPerUs;
    Message(wait, slow);
    EXPECT_EQ(slow.given.back(), 45) << "a second later, the share had not come back";
}

} // namespace
