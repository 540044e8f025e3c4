// The old kernel log dropped on ticks, as the window does, against real readers that pause for a
// second before the news. Bound to time, so not for a buildd (label timing; make test runs it).
#include "MillisecondClock.hpp"
#include "OldLogDrop.hpp"
#include "Process.hpp"
#include "ShellChild.hpp"
#include "TestTime.hpp"

#include <chrono>
#include <csignal>
#include <gtest/gtest.h>
#include <optional>
#include <string>
#include <thread>

namespace {

TEST(OldLogOnTicks, IsDroppedUntilTheReaderPausesAndWhatComesLaterIsKept)
{
    struct Case {
        const char* name;
        std::string script;
        std::optional<std::string> after; // what is read once the drop is over, where known
        bool runs;                        // whether the child still runs then
    };
    const Case cases[] = {
        {"more than a pipe holds, in pieces, then news",
         "head -c 300000 /dev/zero | dd bs=4096 status=none; sleep 1; echo news; exec sleep 30", "news\n", true},
        {"nothing before the news", "sleep 1; echo news; exec sleep 30", "news\n", true},
        {"old text, then the end", "head -c 100000 /dev/zero; exit 0", "", false},
        {"a reader that never pauses, held off by the limit", "exec yes", std::nullopt, true},
    };
    for (const auto& c : cases) {
        Process log;
        StartShell(log, c.script);
        OldLogDrop drop(40, 1500);
        drop.Begin(MonotonicMilliseconds());
        while (drop.Active()) {
            const std::size_t dropped = log.DiscardReadyOutput();
            drop.Count(dropped, MonotonicMilliseconds());
            std::this_thread::sleep_for(std::chrono::milliseconds(15)); // a tick of the window
        }
        if (c.runs) {
            EXPECT_TRUE(log.Running()) << c.name;
            if (c.after) {
                ASSERT_TRUE(Eventually([&] { return log.BytesReady() >= c.after->size(); })) << c.name;
                std::string text(c.after->size(), '\0');
                ASSERT_EQ(log.Read(text.data(), text.size()), static_cast<ssize_t>(text.size())) << c.name;
                EXPECT_EQ(text, *c.after) << c.name;
            }
            ::kill(log.ProcessId(), SIGKILL);
        } else {
            EXPECT_TRUE(Eventually([&] { return !log.Running(); })) << c.name;
            char rest[256];
            EXPECT_LE(log.Read(rest, sizeof rest), 0) << c.name;
        }
    }
}

} // namespace
