// Whole-process time of the rule writer turning down a bad argument, against /bin/true, measured
// side by side so that both see the same machine load.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <spawn.h>
#include <sys/wait.h>
#include <vector>

extern char** environ;

namespace {

double RunOnceMs(const std::vector<const char*>& argv)
{
    const auto start = std::chrono::steady_clock::now();
    pid_t pid = 0;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", 1, 0);
    if (posix_spawn(&pid, argv[0], &actions, nullptr, const_cast<char**>(argv.data()), environ) != 0) {
        std::perror(argv[0]);
        return -1;
    }
    posix_spawn_file_actions_destroy(&actions);
    int status = 0;
    waitpid(pid, &status, 0);
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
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
    std::vector<double> korvaneMs, baselineMs;
    for (int i = 0; i < 100; ++i) RunOnceMs(korvane), RunOnceMs(baseline);
    for (int i = 0; i < Runs; ++i) {
        korvaneMs.push_back(RunOnceMs(korvane));
        baselineMs.push_back(RunOnceMs(baseline));
    }
    const double ratio = Median(korvaneMs) / Median(baselineMs);
    std::printf("rule writer start-up (korvane abc 1 vs /bin/true, %d runs each, interleaved)\n", Runs);
    std::printf("  median korvane abc 1: %.3f ms\n  median /bin/true:     %.3f ms\n", Median(korvaneMs),
                Median(baselineMs));
    std::printf("  ratio: %.2f (target <= 1.5) %s\n", ratio, ratio <= 1.5 ? "ok" : "OVER TARGET");
    return 0;
}
