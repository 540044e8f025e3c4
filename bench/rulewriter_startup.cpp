// Whole-process CPU time of the rule writer turning down a bad argument, against /bin/true,
// measured side by side so that both see the same machine load. The wall time is shown too.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <vector>

extern char** environ;

namespace {

struct Run {
    double wallMs = -1;
    double cpuMs = -1; // user and system time of the child
};

Run RunOnce(const std::vector<const char*>& argv)
{
    const auto start = std::chrono::steady_clock::now();
    pid_t pid = 0;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", 1, 0);
    if (posix_spawn(&pid, argv[0], &actions, nullptr, const_cast<char**>(argv.data()), environ) != 0) {
        std::perror(argv[0]);
        return {};
    }
    posix_spawn_file_actions_destroy(&actions);
    int status = 0;
    rusage usage{};
    wait4(pid, &status, 0, &usage);
    const auto ms = [](const timeval& t) {
        return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_usec) / 1e3;
    };
    return {std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count(),
            ms(usage.ru_utime) + ms(usage.ru_stime)};
}

// CPU time is counted in the kernel's ticks of use: the mean over many runs, not the median.
double Mean(const std::vector<double>& values)
{
    double sum = 0;
    for (const double value : values) sum += value;
    return sum / static_cast<double>(values.size());
}

double Median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

} // namespace

int main()
{
    const std::vector<const char*> korvane{KORVANE_EXE, "abc", "1", nullptr};
    const std::vector<const char*> baseline{"/bin/true", nullptr};
    constexpr int Runs = 2000;
    std::vector<double> korvaneWall, baselineWall, korvaneCpu, baselineCpu;
    for (int i = 0; i < 100; ++i) RunOnce(korvane), RunOnce(baseline);
    for (int i = 0; i < Runs; ++i) {
        const Run ours = RunOnce(korvane);
        const Run theirs = RunOnce(baseline);
        korvaneWall.push_back(ours.wallMs);
        korvaneCpu.push_back(ours.cpuMs);
        baselineWall.push_back(theirs.wallMs);
        baselineCpu.push_back(theirs.cpuMs);
    }
    const double ratio = Mean(korvaneCpu) / Mean(baselineCpu);
    std::printf("rule writer start-up (korvane abc 1 vs /bin/true, %d runs each, interleaved)\n", Runs);
    std::printf("  CPU, mean:   korvane abc 1 %.3f ms, /bin/true %.3f ms\n", Mean(korvaneCpu), Mean(baselineCpu));
    std::printf("  wall, median: korvane abc 1 %.3f ms, /bin/true %.3f ms (ratio %.2f)\n", Median(korvaneWall),
                Median(baselineWall), Median(korvaneWall) / Median(baselineWall));
    std::printf("  CPU ratio: %.2f (target <= 2.5) %s\n", ratio, ratio <= 2.5 ? "ok" : "OVER TARGET");
    return 0;
}
