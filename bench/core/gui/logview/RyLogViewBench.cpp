// The console's log view under load: 100,000 generated log lines through
// appendLogLine (follow the end while the view is within the last 60 lines,
// append, trim to exactly 5000 lines once the document passes 5100) on a
// code editor set up as the console sets up its log view (read-only, line
// numbers, no wrap, no folding, the dark theme, the log highlighter on its
// document), then one paint.
//
// Rows, side by side:
//   LogViewAppend/framework  the editor appending in place
//   LogViewAppend/plain      the same editor setting the whole text again on
//                            every append (setIncrementalAppend(false))
//   LogViewModel/framework   buffer, document and highlighter appends and
//                            trims without the widget: the floor
// Each row reports µs per line, the peak RSS, the final block count and a
// checksum of the final text (equal across rows). No display is used; the
// loop never returns to an event loop.
#include "bench/support/BenchRatio.h"
#include "bench/core/gui/logview/LogLineGenerator.h"
#include "core/gui/events/PaintEvent.h"
#include "core/gui/painting/RyPainter.h"
#include "core/gui/text/RyCodeEditor.h"
#include "core/gui/text/RySyntaxHighlighter.h"
#include "core/gui/text/RyTextBuffer.h"
#include "core/gui/text/RyTextDocument.h"
#include "core/runtime/RyCoreApplication.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

namespace {

constexpr int kLines = 100000;
constexpr int kKeepBlocks = 5000;
constexpr int kTrimAbove = 5100;
constexpr int kFollowWindow = 60;
// A widely used toolkit's plain-text edit on this machine, µs per line.
constexpr double kReferenceMicrosPerLine = 144.0;

// The console's log highlighter as its Part describes it; every line is
// independent (state 0), so the early stop applies.
class LogHighlighter : public RySyntaxHighlighter {
public:
    explicit LogHighlighter(RyObject* parent = nullptr) : RySyntaxHighlighter(parent)
    {
        const auto make = [](int r, int g, int b) {
            RyCharFormat f;
            f.setForeground(RyPaintColor(r, g, b));
            return f;
        };
        time_ = make(127, 145, 151);
        tx_ = make(220, 154, 84);
        rx_ = make(94, 156, 194);
        ok_ = make(86, 176, 145);
        error_ = make(203, 102, 102);
        udp_ = make(86, 176, 145);
        wss_ = make(220, 154, 84);
    }

protected:
    void highlightBlock(const RyString& text) override
    {
        const std::string& s = text.toStdString();
        if (s.size() > 7 && s[2] == ':' && s[5] == ':')
            setFormat(0, 8, time_);
        keyword(s, "VPN TX", tx_);
        keyword(s, "VPN RX", rx_);
        keyword(s, "RTSP", tx_);
        keyword(s, "DISCOVERY", rx_);
        keyword(s, "UDP Mesh", udp_);
        keyword(s, "WSS Mesh", wss_);
        keyword(s, "ERROR", error_);
        keyword(s, "FAILED", error_);
        keyword(s, "Disconnected", error_);
        keyword(s, "Connecting", rx_);
        keyword(s, "Authenticated", ok_);
        keyword(s, "connected", ok_);
        keyword(s, "ready", ok_);
        setCurrentBlockState(0);
    }

private:
    void keyword(const std::string& s, const std::string& word, const RyCharFormat& format)
    {
        for (std::size_t p = s.find(word); p != std::string::npos; p = s.find(word, p + word.size())) {
            const bool before = p > 0 && std::isalnum(static_cast<unsigned char>(s[p - 1]));
            const std::size_t end = p + word.size();
            const bool after = end < s.size() && std::isalnum(static_cast<unsigned char>(s[end]));
            if (!before && !after)
                setFormat(static_cast<int>(p), static_cast<int>(word.size()), format);
        }
    }

    RyCharFormat time_, tx_, rx_, ok_, error_, udp_, wss_;
};

// The console's append step, as its Part describes it.
void appendLogLine(RyCodeEditor& view, const std::string& line)
{
    const RyTextDocument* doc = view.document();
    const bool follow = doc == nullptr || doc->blockCount() <= 1 ||
                        view.documentLineOfRow(view.firstVisibleRow()) >= doc->blockCount() - kFollowWindow;
    view.appendPlainText(line);
    if (view.lineCount() > kTrimAbove)
        view.erase(0, view.lineStart(view.lineCount() - kKeepBlocks));
    if (follow) {
        const std::size_t oldPosition = view.cursorPosition();
        const std::size_t oldAnchor = view.anchor();
        view.setCursorPosition(view.length());
        view.ensureCursorVisible();
        view.update();
        view.notifyCursorChanges(oldPosition, oldAnchor, oldPosition);
    }
}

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
        view.setReadOnly(true);
        view.setLineNumbersVisible(true);
        view.setWordWrap(false);
        view.setFoldingEnabled(false);
        view.setTheme(logViewTheme());
        view.setIncrementalAppend(incremental);
        LogHighlighter highlighter(view.document());
        view.setSyntaxHighlighter(&highlighter);
        for (const std::string& line : lines())
            appendLogLine(view, line);
        while (view.processHighlightChunk()) {
        }
        NullPainter painter;
        PaintEvent paint(&painter, RyRect(0, 0, view.width(), view.height()));
        view.event(&paint);
        seconds += secondsSince(start);
        state.PauseTiming();
        blocks = view.document()->blockCount();
        text = view.text();
        view.setSyntaxHighlighter(nullptr);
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
        LogHighlighter highlighter;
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

}  // namespace

BENCHMARK(LogViewAppendFramework)->Name("LogViewAppend/framework")->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(5);
BENCHMARK(LogViewAppendPlain)->Name("LogViewAppend/plain")->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(5);
BENCHMARK(LogViewModelFramework)->Name("LogViewModel/framework")->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(5);

int main(int argc, char** argv)
{
#ifdef RY_BENCH_FONTS_CONF
    setenv("FONTCONFIG_FILE", RY_BENCH_FONTS_CONF, 1);
#endif
    RyCoreApplication app;
    std::printf("reference: %.0f us per line (README); goal for LogViewAppend/framework: 14 us per line\n",
                kReferenceMicrosPerLine);
    return ry::bench::runWithRatios(argc, argv);
}
