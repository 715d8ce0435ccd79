// Side-by-side benchmarks: a framework variant and a plain baseline of the
// same transfer, each registered as "<Case>/framework" and "<Case>/plain".
// runWithRatios() runs them with the usual console output and then prints,
// per case, the ratio of the medians of real time (framework / plain), so
// one run answers "what does the layer cost".
#pragma once

#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

namespace ry::bench {

class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override
    {
        for (const Run& run : runs) {
            // Without repetitions there is no median: the single run stands in.
            if (run.run_type == Run::RT_Aggregate && run.aggregate_name != "median")
                continue;
            const std::string name = run.run_name.function_name;
            const auto slash = name.rfind('/');
            if (slash == std::string::npos)
                continue;
            const std::string variant = name.substr(slash + 1);
            Pair& pair = pairs_[name.substr(0, slash)];
            const double seconds = run.GetAdjustedRealTime();
            if (variant == "framework" && (run.run_type == Run::RT_Aggregate || pair.framework == 0))
                pair.framework = seconds;
            else if (variant == "plain" && (run.run_type == Run::RT_Aggregate || pair.plain == 0))
                pair.plain = seconds;
        }
        ConsoleReporter::ReportRuns(runs);
    }

    void Finalize() override
    {
        ConsoleReporter::Finalize();
        std::printf("\nratio of medians (framework / plain):\n");
        for (const auto& [name, pair] : pairs_) {
            if (pair.framework > 0 && pair.plain > 0)
                std::printf("  %-32s %.3f\n", name.c_str(), pair.framework / pair.plain);
        }
        std::fflush(stdout);
    }

private:
    struct Pair {
        double framework = 0;
        double plain = 0;
    };
    std::map<std::string, Pair> pairs_;
};

// For a main() of its own: benchmark's flags, then the runs and the ratios.
inline int runWithRatios(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}

}  // namespace ry::bench
