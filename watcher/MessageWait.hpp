#pragma once

#include "HoldBudget.hpp"

#include <cstdint>
#include <functional>
#include <mutex>

// How long the messages of one output that do not end the process hold their caller, the main loop
// as a rule: each until it is out, but within a budget, so that a burst of warnings into a slow
// reader does not freeze the window. Each output has a budget of its own, half of the 100 ms in any
// second that the main loop may be held, so that one output's stall never starves the other.
class MessageWait {
public:
    static constexpr int MostMs = 100;                   // for one message
    static constexpr std::uint64_t HeldAtMostUs = 50000; // in all, within any second
    static constexpr std::uint64_t HeldPerUs = 1000000;
    // A wait may end a little after its time, and the message takes a little to hand over.
    static constexpr std::uint64_t OverrunUs = 5000;

    using Clock = std::uint64_t (*)(); // microseconds, never set back
    explicit MessageWait(Clock clock) : now(clock) {}

    // Calls drain with the most it may wait, in milliseconds; drain returns once the message is out
    // or that time is up. Not called when the budget is spent.
    void WaitUntilOut(const std::function<void(int limitMs)>& drain);

private:
    Clock now;
    // Messages from other threads wait in turn, so that the holds counted never overlap.
    std::mutex turn;
    HoldBudget held{HeldAtMostUs, HeldPerUs};
};
