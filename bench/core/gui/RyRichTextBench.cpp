// The rich-text model under its two heavy callers.
// "TextDocumentTrim/onePass": a console log of 5100 lines losing its oldest
// 100 through one cross-block removal; "TextDocumentTrim/walk" reaches the
// same state a block and a separator at a time, each join erasing a block
// from the front of the list. Reported per trimmed line.
// "RichHtmlParse": an About-box page of spans, paragraphs, a list and a
// table, read by parseRichHtml; reported in bytes per second.
#include "core/gui/text/RyRichHtml.h"
#include "core/gui/text/RyTextDocument.h"

#include <benchmark/benchmark.h>

#include <string>

namespace {

constexpr int kLogLines = 5100;
constexpr int kTrim = 100;

RyString logText()
{
    std::string text;
    for (int i = 0; i < kLogLines; ++i) {
        text += "12:00:00.000 info  session " + std::to_string(i) + " forwarded a frame to the peer\n";
    }
    return RyString(std::move(text));
}

void TextDocumentTrimOnePass(benchmark::State& state)
{
    const RyString text = logText();
    RyTextDocument doc;
    for (auto _ : state) {
        state.PauseTiming();
        doc.setPlainText(text);
        state.ResumeTiming();
        doc.removeText(0, doc.blockStartPosition(kTrim, 0));
        benchmark::DoNotOptimize(doc.blockCount());
    }
    state.SetItemsProcessed(state.iterations() * kTrim);
}

void TextDocumentTrimWalk(benchmark::State& state)
{
    const RyString text = logText();
    RyTextDocument doc;
    for (auto _ : state) {
        state.PauseTiming();
        doc.setPlainText(text);
        state.ResumeTiming();
        for (int i = 0; i < kTrim; ++i) {
            doc.block(0).removeText(0, doc.block(0).length());
            doc.mergeBlockWithNext(0);
        }
        benchmark::DoNotOptimize(doc.blockCount());
    }
    state.SetItemsProcessed(state.iterations() * kTrim);
}

std::string aboutPage()
{
    std::string html = "<h1>Mesh console</h1><p><span style='color: #336; font-weight: bold'>Version</span> 1.0</p>";
    for (int i = 0; i < 40; ++i) {
        html += "<p>Paragraph " + std::to_string(i) +
                " with <b>bold</b>, <i>italic</i> and <a href=\"https://example.invalid/x\">a link</a> &amp; more."
                "<br>Second line &lt;kept&gt;.</p>";
    }
    html += "<ul><li>one</li><li>two</li><li>three</li></ul><table border=1><tr><th>Key</th><th>Value</th></tr>";
    for (int i = 0; i < 20; ++i) {
        html += "<tr><td>k" + std::to_string(i) + "</td><td>v</td></tr>";
    }
    return html + "</table>";
}

void RichHtmlParse(benchmark::State& state)
{
    const std::string html = aboutPage();
    for (auto _ : state) {
        benchmark::DoNotOptimize(parseRichHtml(html).runs.size());
    }
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(html.size()));
}

}  // namespace

BENCHMARK(TextDocumentTrimOnePass)->Name("TextDocumentTrim/onePass")->Unit(benchmark::kMicrosecond);
BENCHMARK(TextDocumentTrimWalk)->Name("TextDocumentTrim/walk")->Unit(benchmark::kMicrosecond);
BENCHMARK(RichHtmlParse)->Unit(benchmark::kMicrosecond);
