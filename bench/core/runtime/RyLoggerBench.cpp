// Cost of a log statement: one that the rules hide (the common case of a
// Debug statement in production) and one written to a callback only.
#include "core/base/RyLogStream.h"
#include "core/base/RyLogger.h"

#include <benchmark/benchmark.h>

#include <string>

namespace {

void BM_DisabledStatement(benchmark::State& state)
{
    RyLogger& logger = RyLogger::instance();
    // A realistic rule list: the walk runs over every entry.
    logger.parseRules("ry.core.io.*.warning=off;ry.core.remote.*=true;halvo.*=true;ry.tools.*.debug=on");
    int value = 0;
    for (auto _ : state) {
        RY_LOG_DEBUG("ry.core.types.rystring") << "never formatted " << ++value;
        benchmark::DoNotOptimize(value);
    }
    logger.parseRules("");
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DisabledStatement)->ThreadRange(1, 4);

void BM_WrittenLine(benchmark::State& state)
{
    RyLogger& logger = RyLogger::instance();
    logger.setConsoleEnabled(false);
    std::size_t bytes = 0;
    const std::int64_t id = logger.addCallback([&bytes](const std::string& line) { bytes += line.size(); });
    int value = 0;
    for (auto _ : state)
        RY_LOG_WARNING("ry.core.io.rytcpserver") << "[RyTcpServer] accept failed: " << ++value;
    logger.removeCallback(id);
    logger.setConsoleEnabled(true);
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}
BENCHMARK(BM_WrittenLine);

}  // namespace
