// A log view's buffer: lines appended at the end, the oldest hundred trimmed
// from the front whenever the view holds more than a thousand.
// "TextBufferAppendTrim/framework" runs it on RyTextBuffer (piece per line,
// line index kept up to date, append buffer compacted as it grows);
// "TextBufferAppendTrim/plain" on a std::string that erases its front.
// Reported per appended line.
#include "bench/support/BenchRatio.h"
#include "core/gui/text/RyTextBuffer.h"

#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr int kLines = 100000;
constexpr int kTrimEvery = 100;
constexpr int kKeptLines = 1000;

std::vector<std::string> makeLines()
{
    std::vector<std::string> lines;
    lines.reserve(kLines);
    for (int i = 0; i < kLines; ++i)
        lines.push_back("12:00:00.000 info  session " + std::to_string(i) + " forwarded a frame to the peer\n");
    return lines;
}

void TextBufferAppendTrimFramework(benchmark::State& state)
{
    const std::vector<std::string> lines = makeLines();
    // One long-lived buffer, as a log view keeps: each run starts it afresh.
    RyTextBuffer buffer;
    for (auto _ : state) {
        buffer.setText("");
        for (int i = 0; i < kLines; ++i) {
            buffer.insert(buffer.length(), lines[static_cast<std::size_t>(i)]);
            if ((i + 1) % kTrimEvery == 0 && buffer.lineCount() > kKeptLines)
                buffer.erase(0, buffer.lineStart(kTrimEvery));
        }
        benchmark::DoNotOptimize(buffer.length());
    }
    state.SetItemsProcessed(state.iterations() * kLines);
}

void TextBufferAppendTrimPlain(benchmark::State& state)
{
    const std::vector<std::string> lines = makeLines();
    std::string text;
    for (auto _ : state) {
        text.clear();
        int lineCount = 1;
        for (int i = 0; i < kLines; ++i) {
            text += lines[static_cast<std::size_t>(i)];
            ++lineCount;
            if ((i + 1) % kTrimEvery == 0 && lineCount > kKeptLines) {
                std::size_t cut = 0;
                for (int k = 0; k < kTrimEvery; ++k)
                    cut = text.find('\n', cut) + 1;
                text.erase(0, cut);
                lineCount -= kTrimEvery;
            }
        }
        benchmark::DoNotOptimize(text.size());
    }
    state.SetItemsProcessed(state.iterations() * kLines);
}

}  // namespace

BENCHMARK(TextBufferAppendTrimFramework)->Name("TextBufferAppendTrim/framework")->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(TextBufferAppendTrimPlain)->Name("TextBufferAppendTrim/plain")->UseRealTime()->Unit(benchmark::kMillisecond);

int main(int argc, char** argv)
{
    return ry::bench::runWithRatios(argc, argv);
}
