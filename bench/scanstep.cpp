// Cost of one scanner step deep into a burst that never pauses, against the cost early in it: a
// scanner that kept and searched the whole burst would get slower with every byte.
#include "ConsoleOutput.hpp"
#include "LogScanner.hpp"

#include <algorithm>
#include <benchmark/benchmark.h>
#include <cstdio>
#include <fcntl.h>
#include <map>
#include <memory>
#include <string>

namespace {

constexpr std::int64_t Early = 1024;
constexpr std::int64_t Deep = 10 * 1024 * 1024;
std::size_t largestBuffer = 0;

// Log text whose markers are always one byte short, so the scanner keeps searching.
std::string NeverMatchingChunk()
{
    std::string chunk;
    while (chunk.size() < LogScanner::ReadSize) chunk += "usb 1-1: idVendo idProduc idVe ";
    chunk.resize(LogScanner::ReadSize);
    return chunk;
}

void ScanStepAfterBurst(benchmark::State& state)
{
    const std::string chunk = NeverMatchingChunk();
    std::uint64_t now = 1000;
    const int devNull = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    ConsoleOutput console(devNull);
    LogScanner scanner([&] { return ++now; }, [&](std::string_view text) { console.Echo(text); });
    const LogScanner::PipeRead read = [&](char* buffer, std::size_t max) {
        chunk.copy(buffer, max);
        return static_cast<ssize_t>(max);
    };
    for (std::int64_t fed = 0; fed < state.range(0); fed += static_cast<std::int64_t>(LogScanner::ReadSize))
        scanner.ScanStep(read);
    for (auto _ : state) {
        scanner.ScanStep(read);
        largestBuffer = std::max(largestBuffer, scanner.LogBuffer.Size());
    }
    state.counters["buffer_bytes"] = static_cast<double>(scanner.LogBuffer.Size());
}
BENCHMARK(ScanStepAfterBurst)->Arg(Early)->Arg(Deep)->Repetitions(9)->ReportAggregatesOnly(true);

// Keeps the median time of each run so that the two can be set side by side at the end.
class MedianReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override
    {
        for (const auto& run : runs) {
            if (run.aggregate_name == "median") medians[run.run_name.args] = run.GetAdjustedRealTime();
        }
        ConsoleReporter::ReportRuns(runs);
    }
    std::map<std::string, double> medians;
};

} // namespace

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    MedianReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    const double early = reporter.medians[std::to_string(Early)];
    const double deep = reporter.medians[std::to_string(Deep)];
    if (early > 0 && deep > 0) {
        const double ratio = deep / early;
        std::printf("scan step after 10 MB of burst vs after 1 KB: ratio %.2f (target <= 1.2) %s\n", ratio,
                    ratio <= 1.2 ? "ok" : "OVER TARGET");
    }
    std::printf("largest burst buffer seen: %zu bytes\n", largestBuffer);
    benchmark::Shutdown();
    return 0;
}
