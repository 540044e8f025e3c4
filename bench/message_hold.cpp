// How long the toolkit's messages hold the main loop: the longest time held in any one second while
// a burst of 50 warnings goes to an output that a reader takes fast, slowly (about 100 kB/s) or not
// at all, behind a backlog of echoed kernel log; korvane's messages against the same loop whose
// messages are dropped. GLib takes one writer per process, so each case runs in a process of its own.
// Usage: message_hold_bench            (every case)
//        message_hold_bench MODE SPEED (one case; MODE korvane or dropped, SPEED fast, slow or stalled)
#include "ConsoleOutput.hpp"
#include "MillisecondClock.hpp"
#include "ToolkitMessages.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <glib.h>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

namespace {

constexpr int Warnings = 50;
// The main loop may be held 100 ms in any second, half for each output: the bench has one.
constexpr double TargetMs = 50.0;
constexpr std::uint64_t SecondUs = 1000000;
constexpr std::size_t PipeBytes = 64 * 1024;
constexpr std::size_t BacklogBytes = 96 * 1024; // a full pipe, and half of what the echo keeps

struct Hold {
    std::uint64_t from;
    std::uint64_t to;
};

// The most that the holds cover of any one second; the worst second begins where a hold begins.
double LongestHeldInASecondMs(const std::vector<Hold>& holds)
{
    std::uint64_t most = 0;
    for (const auto& start : holds) {
        std::uint64_t held = 0;
        for (const auto& hold : holds) {
            const std::uint64_t from = std::max(hold.from, start.from);
            const std::uint64_t to = std::min(hold.to, start.from + SecondUs);
            if (to > from) held += to - from;
        }
        most = std::max(most, held);
    }
    return static_cast<double>(most) / 1000.0;
}

GLogWriterOutput Drop(GLogLevelFlags, const GLogField*, gsize, gpointer)
{
    return G_LOG_WRITER_HANDLED;
}

int RunCase(const std::string& mode, const std::string& speed)
{
    int fds[2] = {-1, -1};
    if (::pipe(fds) != 0) return 2;
    std::atomic<bool> done{false};
    std::atomic<int> delivered{0};
    std::thread reader([&] {
        const bool slow = speed == "slow";
        std::string seen;
        char chunk[65536];
        while (!done) {
            if (speed == "stalled") {
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
                continue;
            }
            const ssize_t n = ::read(fds[0], chunk, slow ? 1000 : sizeof chunk);
            if (n <= 0) break;
            seen.append(chunk, static_cast<std::size_t>(n));
            if (slow) std::this_thread::sleep_for(std::chrono::milliseconds(10));
            int count = 0;
            for (auto at = seen.find("bench warning"); at != std::string::npos; at = seen.find("bench warning", at + 1))
                ++count;
            delivered = count;
        }
    });

    auto& output = *new ConsoleOutput(fds[1]); // as the program's: never destroyed
    if (mode == "korvane") {
        SendToolkitMessagesTo(output, output);
    } else {
        g_log_set_writer_func(Drop, nullptr, nullptr);
    }
    const std::string line = "korvane bench: a line of a busy kernel log, echoed as it comes\n";
    // The pipe fills first; what comes after waits in the echo's keeping.
    for (std::size_t echoed = 0; echoed < BacklogBytes; echoed += line.size()) {
        output.Echo(line);
        if (echoed < PipeBytes && echoed + line.size() >= PipeBytes)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }

    std::vector<Hold> holds;
    GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
    g_idle_add(
        [](gpointer data) -> gboolean {
            auto& held = *static_cast<std::vector<Hold>*>(data);
            for (int i = 0; i < Warnings; ++i) {
                const std::uint64_t from = MonotonicMicroseconds();
                g_warning("korvane bench warning %d of a burst", i);
                held.push_back({from, MonotonicMicroseconds()});
            }
            return G_SOURCE_REMOVE;
        },
        &holds);
    // Time enough for a slow reader to take the backlog and the burst.
    g_timeout_add(
        3000,
        [](gpointer data) -> gboolean {
            g_main_loop_quit(static_cast<GMainLoop*>(data));
            return G_SOURCE_REMOVE;
        },
        loop);
    g_main_loop_run(loop);

    std::uint64_t total = 0;
    for (const auto& hold : holds) total += hold.to - hold.from;
    const double longest = LongestHeldInASecondMs(holds);
    std::printf("  %-8s %-8s longest held in any second %7.1f ms (%s)   held in all %7.1f ms   warnings out %2d/%d\n",
                mode.c_str(), speed.c_str(), longest, longest <= TargetMs ? "within 50 ms" : "OVER 50 ms",
                static_cast<double>(total) / 1000.0, delivered.load(), Warnings);
    std::fflush(stdout);
    // The writer may still wait on a stalled reader: the process ends without it.
    std::_Exit(0);
}

} // namespace

int main(int argc, char** argv)
{
    if (argc == 3) return RunCase(argv[1], argv[2]);
    std::printf("toolkit messages: a burst of %d warnings behind %zu kB of echoed log (target: korvane <= 50 ms held "
                "in any second by one output, 100 ms by both)\n",
                Warnings, BacklogBytes / 1024);
    std::fflush(stdout);
    for (const char* speed : {"fast", "slow", "stalled"}) {
        for (const char* mode : {"korvane", "dropped"}) {
            const pid_t child = ::fork();
            if (child == 0) {
                ::execl("/proc/self/exe", argv[0], mode, speed, static_cast<char*>(nullptr));
                ::_exit(127);
            }
            int status = 0;
            ::waitpid(child, &status, 0);
            if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return 1;
        }
    }
    return 0;
}
