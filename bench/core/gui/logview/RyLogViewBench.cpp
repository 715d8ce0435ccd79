// The console's log view under load: 100,000 generated log lines through
// the console's appendLogLine (follow the end while the view is within the
// last 60 lines, append, trim to exactly 5000 lines once the document passes
// 5100) on a code editor set up by the console's setUpLogView (read-only,
// line numbers, no wrap, no folding, the dark theme, the log highlighter on
// its document), then one paint.
//
// Rows, side by side:
//   LogViewAppend/framework  the editor appending in place
//   LogViewAppend/plain      the same editor setting the whole text again on
//                            every append (setIncrementalAppend(false))
//   LogViewModel/framework   buffer, document and highlighter appends and
//                            trims without the widget: the floor
//   LogViewAppend/shown      the editor in a shown window under a private
//                            Xvfb, a GUI pass (events, timers, the repaint
//                            flush with its frame pacing, paint and present)
//                            after every 100 lines, so frames come as the
//                            loop gives them; its time is the process's CPU
//                            time, the graphics thread's included (a wall
//                            clock would count the server)
// Each row reports µs per line, the peak RSS, the final block count and a
// checksum of the final text (equal across rows). The first three use no
// display and never return to an event loop.
//
// With --frames instead: the shown, following view under a private Xvfb,
// fed 1,000 lines a second for 10 s by a timer on the GUI loop; frame times
// (maximum, 99th percentile, median) from the first invalidation to the end
// of the paint pass.
#include "bench/support/BenchRatio.h"
#include "bench/core/gui/logview/LogLineGenerator.h"
#include "client/console/HalvoVpnLogView.h"
#include "core/gui/RyMainWindow.h"
#include "core/gui/app/RyGuiApplication.h"
#include "core/gui/events/PaintEvent.h"
#include "core/gui/painting/RyPainter.h"
#include "core/gui/platform/RyPlatformIntegration.h"
#include "core/gui/text/RyCodeEditor.h"
#include "core/gui/text/RyTextBuffer.h"
#include "core/gui/text/RyTextDocument.h"
#include "core/runtime/RyCoreApplication.h"
#include "support/x11/XvfbServer.h"

#include <algorithm>
#include <ctime>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

namespace {

constexpr int kLines = 100000;
// The console's trim bounds, for the model row that trims without the view.
constexpr int kKeepBlocks = 5000;
constexpr int kTrimAbove = 5100;
// A widely used toolkit's plain-text edit on this machine, µs per line.
constexpr double kReferenceMicrosPerLine = 144.0;

RyCodeEditorTheme logViewTheme()
{
    RyCodeEditorTheme theme;
    theme.background = {30, 32, 36};
    theme.border = {52, 56, 62};
    theme.text = {214, 218, 224};
    theme.gutterBackground = {36, 38, 43};
    theme.currentLineBackground = {40, 44, 52};
    return theme;
}

// Draws nothing: the paint's cost is the editor's own work.
class NullPainter : public RyPainter {
public:
    void clear(const RyPaintColor&) override {}
    void fillRect(const RyRect&, const RyPaintColor&, const RyPaintColor&, int) override {}
    void fillRoundedRect(const RyRect&, int, const RyPaintColor&, const RyPaintColor&, int) override {}
    void drawRect(const RyRect&, const RyPaintColor&, int) override {}
    void drawLine(int, int, int, int, const RyPaintColor&, int) override {}
    void drawText(const RyRect&, const RyString&, int, const RyPaintColor&, RyFont&) override {}
};

long peakRssKb()
{
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("VmHWM:", 0) == 0)
            return std::strtol(line.c_str() + 6, nullptr, 10);
    }
    return -1;
}

std::uint64_t checksum(const std::string& text)
{
    std::uint64_t h = 1469598103934665603ull;  // FNV-1a
    for (const unsigned char c : text)
        h = (h ^ c) * 1099511628211ull;
    return h;
}

const std::vector<std::string>& lines()
{
    static const std::vector<std::string> generated = ry::bench::generateLogLines(kLines);
    return generated;
}

// Counters of one row: µs per line over the timed runs, the ratio to the
// recorded reference, peak RSS, the final block count and a checksum of the
// final text.
void report(benchmark::State& state, double seconds, int blocks, const std::string& text)
{
    const double runs = static_cast<double>(std::max<benchmark::IterationCount>(state.iterations(), 1));
    const double micros = seconds * 1e6 / (runs * kLines);
    state.SetItemsProcessed(state.iterations() * kLines);
    state.counters["us_per_line"] = micros;
    state.counters["x_reference"] = micros / kReferenceMicrosPerLine;
    state.counters["peak_rss_kb"] = static_cast<double>(peakRssKb());
    state.counters["blocks"] = blocks;
    state.counters["checksum"] = static_cast<double>(checksum(text) & 0xffffffffu);
}

double secondsSince(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void runEditor(benchmark::State& state, bool incremental)
{
    int blocks = 0;
    double seconds = 0;
    std::string text;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        RyCodeEditor view;
        view.resize(900, 600);
        view.setIncrementalAppend(incremental);
        setUpLogView(&view, logViewTheme());
        for (const std::string& line : lines())
            appendLogLine(&view, RyString(line));
        while (view.processHighlightChunk()) {
        }
        NullPainter painter;
        PaintEvent paint(&painter, RyRect(0, 0, view.width(), view.height()));
        view.event(&paint);
        seconds += secondsSince(start);
        state.PauseTiming();
        blocks = view.document()->blockCount();
        text = view.text();
        state.ResumeTiming();
    }
    report(state, seconds, blocks, text);
}

// ---- the shown view -----------------------------------------------------------------

// Lines between two GUI passes: the loop turns between two bursts of
// lines that arrive together.
constexpr int kShownLinesPerPass = 100;

double processCpuSeconds()
{
    timespec now{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

void LogViewAppendShown(benchmark::State& state)
{
    ry::test::XvfbServer* server = ry::test::XvfbServer::shared();
    if (server == nullptr) {
        state.SkipWithError(("no Xvfb (install the package xvfb): " + ry::test::XvfbServer::lastError()).c_str());
        return;
    }
    const ry::test::ScopedDisplay display(server->display());
    RyGuiApplication app;
    RyPlatformIntegration* integration = app.platformIntegration();
    if (integration == nullptr) {
        state.SkipWithError("no platform integration on the private Xvfb");
        return;
    }
    // One pass as the loop makes it: server events, posted work and due
    // timers, the repaint flush (a large repaint within a frame of the last
    // waits for its timer, as in the console) and the paint.
    const auto pass = [&] {
        (void)integration->processEvents();
        // 0: more is ready now; otherwise the wait for the next timer.
        while (app.processEvents(false) == 0) {
        }
        app.flushPendingRepaints(false);
        (void)integration->processEvents();
    };
    int blocks = 0;
    double seconds = 0;
    std::string text;
    for (auto _ : state) {
        RyMainWindow window("Log view shown", 900, 600);
        auto* view = new RyCodeEditor(&window);
        view->setGeometry(0, 0, 900, 600);
        setUpLogView(view, logViewTheme());
        window.show();
        pass();
        const double start = processCpuSeconds();
        int sinceLastPass = 0;
        for (const std::string& line : lines()) {
            appendLogLine(view, RyString(line));
            if (++sinceLastPass == kShownLinesPerPass) {
                sinceLastPass = 0;
                pass();
            }
        }
        while (view->processHighlightChunk()) {
        }
        app.flushPendingRepaints(true);
        pass();
        seconds += processCpuSeconds() - start;
        state.PauseTiming();
        blocks = view->document()->blockCount();
        text = view->text();
        state.ResumeTiming();
    }
    report(state, seconds, blocks, text);
}

void LogViewAppendFramework(benchmark::State& state)
{
    runEditor(state, true);
}

void LogViewAppendPlain(benchmark::State& state)
{
    runEditor(state, false);
}

// The same appends and trims on the buffer, the document and the
// highlighter alone.
void LogViewModelFramework(benchmark::State& state)
{
    int blocks = 0;
    double seconds = 0;
    std::string text;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        RyTextBuffer buffer;
        RyTextDocument document;
        HalvoVpnLogSyntaxHighlighter highlighter;
        highlighter.setDocument(&document);
        for (const std::string& line : lines()) {
            const bool first = buffer.length() == 0;
            const std::string piece = first ? line : "\n" + line;
            const int lastBlock = document.blockCount() - 1;
            buffer.insert(buffer.length(), piece);
            document.beginEditBlock();
            if (!first)
                document.splitBlock(lastBlock, document.block(lastBlock).length(), RyTextBlockFormat());
            document.insertText(document.blockCount() - 1, 0, RyString(line), RyCharFormat());
            document.endEditBlock();
            if (buffer.lineCount() > kTrimAbove) {
                const std::size_t cut = buffer.lineStart(buffer.lineCount() - kKeepBlocks);
                buffer.erase(0, cut);
                document.removeText(0, static_cast<int>(cut));
            }
        }
        seconds += secondsSince(start);
        state.PauseTiming();
        blocks = document.blockCount();
        text = buffer.text();
        highlighter.setDocument(nullptr);
        state.ResumeTiming();
    }
    report(state, seconds, blocks, text);
}

// ---- --frames: the shown view under a private Xvfb ----------------------------------

constexpr int kFramesLinesPerSecond = 1000;
constexpr int kFramesSeconds = 10;

// Calls `painted` after each pass that painted the window has returned
// (paint, flush and present are done by then): a callable posted from the
// paint runs once the pass is over.
class FramesWindow : public RyMainWindow {
public:
    using RyMainWindow::RyMainWindow;
    std::function<void()> painted;

protected:
    void paintEvent(PaintEvent* event) override
    {
        RyMainWindow::paintEvent(event);
        if (painted && !postedEnd_) {
            postedEnd_ = true;
            RyCoreApplication::instance()->postCallable([this] {
                postedEnd_ = false;
                painted();
            });
        }
    }

private:
    bool postedEnd_ = false;
};

double percentile(std::vector<double> values, double fraction)
{
    if (values.empty())
        return 0.0;
    std::sort(values.begin(), values.end());
    const std::size_t at = std::min(values.size() - 1, static_cast<std::size_t>(fraction * (values.size() - 1) + 0.5));
    return values[at];
}

// A following log view fed 1,000 lines a second for 10 s by a timer on the
// GUI loop. A frame runs from the first append after the previous frame
// (the first invalidation) to the end of the pass that painted it.
int runFrames()
{
    ry::test::XvfbServer* server = ry::test::XvfbServer::shared();
    if (server == nullptr) {
        std::fprintf(stderr, "--frames needs Xvfb (install the package xvfb): %s\n",
                     ry::test::XvfbServer::lastError().c_str());
        return 2;
    }
    const ry::test::ScopedDisplay display(server->display());
    RyGuiApplication app;
    if (app.platformIntegration() == nullptr) {
        std::fprintf(stderr, "--frames: no platform integration on %s\n", server->display().c_str());
        return 2;
    }
    int result = 0;
    {
        FramesWindow window("Log view frames", 900, 600);
        auto* view = new RyCodeEditor(&window);
        view->setGeometry(0, 0, 900, 600);
        setUpLogView(view, logViewTheme());

        const std::vector<std::string>& input = lines();
        const std::size_t total = static_cast<std::size_t>(kFramesLinesPerSecond) * kFramesSeconds;
        std::size_t sent = 0;
        bool feeding = false;
        bool pending = false;
        auto invalidatedAt = std::chrono::steady_clock::now();
        auto start = std::chrono::steady_clock::now();
        std::vector<double> frames;
        int feeder = -1;
        window.painted = [&] {
            if (!feeding) {
                // The first frame of the shown window: the feed starts now.
                feeding = true;
                start = std::chrono::steady_clock::now();
                return;
            }
            if (pending) {
                pending = false;
                frames.push_back(secondsSince(invalidatedAt) * 1e3);
            }
            if (sent >= total)
                app.quit();
        };
        feeder = app.addTimer(
            [&] {
                if (!feeding)
                    return;
                const std::size_t due =
                    std::min(total, static_cast<std::size_t>(secondsSince(start) * kFramesLinesPerSecond));
                for (; sent < due; ++sent) {
                    if (!pending) {
                        pending = true;
                        invalidatedAt = std::chrono::steady_clock::now();
                    }
                    appendLogLine(view, RyString(input[sent % input.size()]));
                }
            },
            1000, false);
        const int deadline = app.addTimer([&] { app.quit(); }, (kFramesSeconds + 20) * 1000000, true);
        window.show();
        (void)app.exec();
        app.removeTimer(feeder);
        app.removeTimer(deadline);
        window.painted = nullptr;
        const double maximum = frames.empty() ? 0.0 : *std::max_element(frames.begin(), frames.end());
        std::printf("frames: %zu lines in %.1f s, %zu frames, max %.2f ms, p99 %.2f ms, median %.2f ms "
                    "(target: max at or below 16 ms)\n",
                    sent, secondsSince(start), frames.size(), maximum, percentile(frames, 0.99),
                    percentile(frames, 0.5));
        if (sent < total || frames.empty())
            result = 1;
    }
    return result;
}

}  // namespace

BENCHMARK(LogViewAppendFramework)->Name("LogViewAppend/framework")->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(5);
BENCHMARK(LogViewAppendPlain)->Name("LogViewAppend/plain")->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(5);
BENCHMARK(LogViewModelFramework)->Name("LogViewModel/framework")->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(5);
BENCHMARK(LogViewAppendShown)->Name("LogViewAppend/shown")->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(5);

int main(int argc, char** argv)
{
#ifdef RY_BENCH_FONTS_CONF
    setenv("FONTCONFIG_FILE", RY_BENCH_FONTS_CONF, 1);
#endif
    for (int i = 1; i < argc; ++i) {
        if (std::string(argv[i]) == "--frames")
            return runFrames();
    }
    RyCoreApplication app;
    std::printf("reference: %.0f us per line (README); goal for LogViewAppend/framework: 14 us per line\n",
                kReferenceMicrosPerLine);
    return ry::bench::runWithRatios(argc, argv);
}
