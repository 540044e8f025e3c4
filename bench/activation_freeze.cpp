// How long the window is frozen at its first activation, where it starts the log reader and waits
// 100 ms for the log as it stood, and how long each tick is held while the rest of that log is
// dropped: with the real kernel log (filled past what the kernel keeps, when we may write it) and
// with a stand-in reader that prints a 200 kB old log 4 kB at a time.
// Run under tools/with-x-session.
#include "MillisecondClock.hpp"
#include "Unit1.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <gtkmm/application.h>
#include <memory>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

constexpr int Rounds = 9;

std::size_t KernelLogBytes()
{
    std::size_t bytes = 0;
    if (FILE* dmesg = ::popen("dmesg -t 2>/dev/null", "r")) {
        std::array<char, 65536> buffer{};
        for (std::size_t n; (n = std::fread(buffer.data(), 1, buffer.size(), dmesg)) > 0;) bytes += n;
        ::pclose(dmesg);
    }
    return bytes;
}

// A line at a time: the kernel limits how many lines one opening of /dev/kmsg may write.
void FillKernelLog(std::size_t bytes)
{
    for (std::size_t written = 0, line = 0; written < bytes; ++line) {
        std::ofstream kmsg("/dev/kmsg");
        const std::string text =
            line % 100 == 0
                ? "usb 3-1: New USB device found, idVendor=1d50, idProduct=6018, bcdDevice= 1.00"
                : "korvane bench: an old message of a machine that has been up a while, " + std::to_string(line);
        kmsg << text << '\n';
        written += text.size() + 1;
    }
}

// The shell and the reader it started: a follower would otherwise wait for the next message.
void EndTree(pid_t pid)
{
    std::ifstream children("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children");
    for (pid_t child; children >> child;) EndTree(child);
    ::kill(pid, SIGTERM);
}

struct Freezes {
    std::vector<double> activation;
    std::vector<double> longestTick; // while the rest of the old log is dropped
};

void Report(const char* what, Freezes freezes)
{
    std::sort(freezes.activation.begin(), freezes.activation.end());
    std::sort(freezes.longestTick.begin(), freezes.longestTick.end());
    std::printf("  %s\n    activation: median %6.1f ms, worst %6.1f ms (target <= 110 ms: the 100 ms wait and a tick)\n"
                "    longest tick while dropping the rest: median %5.1f ms, worst %5.1f ms\n",
                what, freezes.activation[freezes.activation.size() / 2], freezes.activation.back(),
                freezes.longestTick[freezes.longestTick.size() / 2], freezes.longestTick.back());
}

double MillisecondsOf(const std::function<void()>& step)
{
    const auto start = std::chrono::steady_clock::now();
    step();
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

Freezes Measure(LogScanner& scanner, ConsoleOutput& console)
{
    Freezes freezes;
    for (int round = 0; round < Rounds; ++round) {
        StartedCommands started;
        TForm1 form(scanner, console, console, started);
        freezes.activation.push_back(MillisecondsOf([&] { form.FormActivate(); }));
        double longest = 0;
        while (form.DroppingOldLog()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(15));
            longest = std::max(longest, MillisecondsOf([&] { form.Timer1Timer(); }));
        }
        freezes.longestTick.push_back(longest);
        EndTree(form.Process1.ProcessId());
    }
    return freezes;
}

} // namespace

int main()
{
    auto application = Gtk::Application::create("io.korvane.ActivationBench", Gio::APPLICATION_NON_UNIQUE);
    ConsoleOutput console(::open("/dev/null", O_WRONLY | O_CLOEXEC));
    LogScanner scanner(MonotonicMilliseconds, [&](std::string_view text) { console.Echo(text); });
    std::printf("window frozen at first activation (%d rounds)\n", Rounds);

    if (::geteuid() == 0 && ::access("/dev/kmsg", W_OK) == 0) FillKernelLog(256 * 1024);
    const std::string real = "real kernel log, " + std::to_string(KernelLogBytes() / 1024) + " kB";
    Report(real.c_str(), Measure(scanner, console));

    char dir[] = "/tmp/korvane-bench-XXXXXX";
    if (!::mkdtemp(dir)) return 1;
    {
        std::ofstream log(std::string(dir) + "/old-log");
        for (int line = 0; log.tellp() < 200 * 1024; ++line) log << "korvane bench: old message " << line << '\n';
        std::ofstream dmesg(std::string(dir) + "/dmesg");
        dmesg << "#!/bin/sh\ndd if=" << dir << "/old-log bs=4096 status=none\nexec sleep 600\n";
    }
    std::filesystem::permissions(std::string(dir) + "/dmesg", std::filesystem::perms::owner_all);
    ::setenv("PATH", (std::string(dir) + ":" + std::getenv("PATH")).c_str(), 1);
    Report("stand-in reader, 200 kB old log in 4 kB pieces", Measure(scanner, console));
    std::filesystem::remove_all(dir);
    return 0;
}
