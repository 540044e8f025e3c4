// The window against a reference gtkmm window with the same widget tree (two labels in the same
// font, three buttons, a mark blinking every 250 ms on a 15 ms timer), side by side on one X
// server: time until the window is mapped, CPU time over 10 s of idle watching, and peak memory.
// Run under tools/with-x-session.
#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

struct Sample {
    double mappedMs = 0;
    double cpuMs = 0;
    double peakKb = 0;
};

bool Mapped(pid_t pid)
{
    const std::string command = "xdotool search --onlyvisible --pid " + std::to_string(pid) + " >/dev/null 2>&1";
    return std::system(command.c_str()) == 0;
}

Sample Measure(const char* program, int idleSeconds)
{
    Sample sample;
    const auto start = std::chrono::steady_clock::now();
    const pid_t pid = ::fork();
    if (pid == 0) {
        const int quiet = ::open("/dev/null", O_WRONLY);
        ::dup2(quiet, STDOUT_FILENO);
        ::execl(program, program, static_cast<char*>(nullptr));
        ::_exit(127);
    }
    // Polled gently, so that the polling itself does not take the CPU from the program measured.
    while (!Mapped(pid)) {
        if (std::chrono::steady_clock::now() - start > std::chrono::seconds(30)) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    sample.mappedMs = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    std::this_thread::sleep_for(std::chrono::seconds(idleSeconds));
    ::kill(pid, SIGTERM);
    int status = 0;
    rusage usage{};
    ::wait4(pid, &status, 0, &usage);
    const auto ms = [](const timeval& t) {
        return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_usec) / 1e3;
    };
    sample.cpuMs = ms(usage.ru_utime) + ms(usage.ru_stime);
    sample.peakKb = static_cast<double>(usage.ru_maxrss);
    return sample;
}

double Median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 3 || argc > 5) {
        std::fprintf(stderr, "usage: %s KORVANE REFERENCE_WINDOW [ROUNDS [IDLE_SECONDS]]\n", argv[0]);
        return 2;
    }
    const int Rounds = argc > 3 ? std::atoi(argv[3]) : 5;
    const int IdleSeconds = argc > 4 ? std::atoi(argv[4]) : 10;
    if (Rounds < 1 || IdleSeconds < 0) {
        std::fprintf(stderr, "%s: at least one round, and idle seconds not negative\n", argv[0]);
        return 2;
    }
    // The first toolkit program on a fresh display and session bus pays for starting services
    // (accessibility bus, GL probing); that is nobody's share, so one untimed run of each goes first.
    Measure(argv[1], 1);
    Measure(argv[2], 1);
    std::vector<Sample> korvane, reference;
    for (int round = 0; round < Rounds; ++round) {
        korvane.push_back(Measure(argv[1], IdleSeconds));
        reference.push_back(Measure(argv[2], IdleSeconds));
    }
    std::printf("window against a reference window with the same widgets, blink and timer (%d rounds, interleaved, "
                "median)\n",
                Rounds);
    const std::string cpu = "CPU over " + std::to_string(IdleSeconds) + " s idle";
    const auto median = [](const std::vector<Sample>& samples, const auto& field) {
        std::vector<double> values;
        for (const auto& s : samples) values.push_back(field(s));
        return Median(values);
    };
    const auto report = [&](const char* what, const auto& field, const char* unit, double target) {
        const double k = median(korvane, field), r = median(reference, field);
        const double ratio = k / r;
        std::printf("  %-24s korvane %8.1f %-3s reference %8.1f %-3s ratio %.2f (target <= %.2f) %s\n", what, k, unit,
                    r, unit, ratio, target, ratio <= target ? "ok" : "OVER TARGET");
    };
    const auto mapped = [](const Sample& s) { return s.mappedMs; };
    const auto cpuUsed = [](const Sample& s) { return s.cpuMs; };
    const auto peak = [](const Sample& s) { return s.peakKb; };
    // The window's own work beyond the same widgets: the log reader, the scanner and the console.
    report("start to mapped window", mapped, "ms", 1.15);
    report(cpu.c_str(), cpuUsed, "ms", 1.05);
    report("peak memory", peak, "KiB", 1.15);
    return 0;
}
