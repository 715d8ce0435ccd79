/*
 * Keeps a rich-text layer over the plain-text editor: the base class holds the text, and a list of
 * runs holds the same bytes cut into pieces that each carry a format. Edits first bring the runs
 * in line with the text, then change the base text, then apply the same change to the runs and
 * merge them. When the two disagree, the text wins and the runs collapse into one run of default
 * format. Run positions are byte offsets found by adding up run sizes from the front.
 */
#include "core/gui/text/RyTextEdit.h"

#include "core/gui/text/RyRichHtml.h"

#include <algorithm>
#include <string>
#include <utility>

RyTextEdit::RyTextEdit(RyWidget* parent) : RyPlainTextEdit(parent) {}

RyTextEdit::~RyTextEdit() = default;

// ---- content -----------------------------------------------------------------------------

void RyTextEdit::setHtml(std::string_view html)
{
    RyRichContent content = parseRichHtml(html);
    runs_ = std::move(content.runs);
    lineInfos_ = std::move(content.lineInfos);
    tables_ = std::move(content.tables);
    // Merging first drops empty runs and joins equal neighbours; the plain text is then built from
    // the same runs, so both hold the same bytes.
    mergeRuns();
    std::string text;
    for (const RyRichRun& run : runs_)
        text += run.text.toStdString();
    // An equal text keeps cursor, history and signals; the new runs show at
    // the next paint.
    RyPlainTextEdit::setPlainText(text);
    // If the base ends up holding other bytes than the runs, their formats no longer line up and
    // are replaced by one default run.
    syncRuns();
}

void RyTextEdit::setPlainText(std::string_view text)
{
    RyPlainTextEdit::setPlainText(text);
    // Has to follow the base call, because the new run is built from the text the base holds by
    // then.
    resetRuns();
    lineInfos_.clear();
    tables_.clear();
}

void RyTextEdit::appendPlainText(std::string_view text)
{
    RyPlainTextEdit::appendPlainText(text);
    resetRuns();
    lineInfos_.clear();
    tables_.clear();
}

void RyTextEdit::clear()
{
    RyPlainTextEdit::clear();
    runs_.clear();
    lineInfos_.clear();
    tables_.clear();
}

RyEditSnapshot RyTextEdit::captureState() const
{
    // Syncing first makes the copied runs describe the text that the base snapshot is about to
    // record.
    const_cast<RyTextEdit*>(this)->syncRuns();
    RyEditSnapshot snapshot = RyPlainTextEdit::captureState();
    RyTextEdit* self = const_cast<RyTextEdit*>(this);
    // The hook owns copies of the runs, line infos and tables, so later edits don't alter them. It
    // holds only a plain pointer to the editor and must not be run after the editor is gone.
    snapshot.restoreHook = [self, runs = runs_, lineInfos = lineInfos_, tables = tables_] {
        self->runs_ = runs;
        self->lineInfos_ = lineInfos;
        self->tables_ = tables;
    };
    return snapshot;
}

RyRichLineInfo RyTextEdit::lineInfo(int line) const
{
    if (line < 0 || static_cast<std::size_t>(line) >= lineInfos_.size())
        return {};
    return lineInfos_[static_cast<std::size_t>(line)];
}

// ---- editing -------------------------------------------------------------------------------

void RyTextEdit::insertText(std::size_t position, std::string_view text)
{
    if (text.empty())
        return;
    // Must come before the base text changes: compared afterwards, the runs would no longer match
    // and every format would be lost.
    syncRuns();
    // The one adjusted position serves the format lookup, the text and the runs, which keeps the
    // bytes at the same place in both.
    const std::size_t p = charStartAtOrBefore(std::min(length(), position));
    const RyRichFormat format = formatForInsertion(p);
    RyPlainTextEdit::insertText(p, text);
    insertIntoRuns_(p, text, format);
    mergeRuns();
}

void RyTextEdit::erase(std::size_t position, std::size_t count)
{
    syncRuns();
    const std::size_t n = length();
    if (count == 0 || n == 0 || position >= n)
        return;
    // Capping the count keeps position + count within the text; the subtraction can't wrap because
    // position < n here.
    const std::size_t c = std::min(count, n - position);
    RyPlainTextEdit::erase(position, c);
    eraseFromRuns_(position, c);
    mergeRuns();
}

// Every byte of `text` would land where the first one does: the per-byte
// steps put the first byte into the run of `format` (or a new one), and each
// next position lies inside that run.
void RyTextEdit::insertIntoRuns_(std::size_t position, std::string_view text, const RyRichFormat& format)
{
    if (runs_.empty()) {
        runs_.push_back({RyString(std::string(text)), format});
        return;
    }
    std::size_t start = 0;
    for (std::size_t i = 0; i < runs_.size(); ++i) {
        const std::size_t size = runs_[i].text.toStdString().size();
        const std::size_t end = start + size;
        // The strict comparison gives a boundary to the run that ends there. With runs "abc" and
        // "def", position 3 lands in "abc" at local 3, not in "def" at local 0.
        if (end < position) {
            start = end;
            continue;
        }
        const std::size_t local = position - start;
        if (runs_[i].format == format) {
            std::string t = runs_[i].text.toStdString();
            t.insert(local, text);
            runs_[i].text = RyString(std::move(t));
        } else if (local == 0) {
            // Reached only for position 0, since any later run is chosen only when it starts
            // before the position.
            runs_.insert(runs_.begin() + static_cast<std::ptrdiff_t>(i),
                         RyRichRun{RyString(std::string(text)), format});
        } else if (local < size) {
            // Inside a run of another format, the run is cut in two around the new text. The tail
            // is copied out before the run's text is shortened.
            const std::string& t = runs_[i].text.toStdString();
            RyRichRun rest{RyString(t.substr(local)), runs_[i].format};
            runs_[i].text = RyString(t.substr(0, local));
            runs_.insert(runs_.begin() + static_cast<std::ptrdiff_t>(i) + 1,
                         {RyRichRun{RyString(std::string(text)), format}, std::move(rest)});
        } else {
            runs_.insert(runs_.begin() + static_cast<std::ptrdiff_t>(i) + 1,
                         RyRichRun{RyString(std::string(text)), format});
        }
        return;
    }
    // Reached only when the position lies past the end of the last run; the text is then added at
    // the end.
    if (runs_.back().format == format)
        runs_.back().text = RyString(runs_.back().text.toStdString() + std::string(text));
    else
        runs_.push_back({RyString(std::string(text)), format});
}

// Cuts from each run its overlap with the range, measured in positions from before the erase.
// Erasing 3 bytes at 2 from "abc" and "def" takes 1 byte from the first and 2 from the second,
// leaving "ab" and "f". Runs may end up empty; the callers' mergeRuns drops them.
void RyTextEdit::eraseFromRuns_(std::size_t position, std::size_t count)
{
    const std::size_t from = position;
    const std::size_t to = position + count;
    std::size_t start = 0;
    for (RyRichRun& run : runs_) {
        const std::size_t size = run.text.toStdString().size();
        const std::size_t end = start + size;
        const std::size_t a = std::max(from, start);
        const std::size_t b = std::min(to, end);
        if (a < b) {
            std::string t = run.text.toStdString();
            t.erase(a - start, b - a);
            run.text = RyString(std::move(t));
        }
        start = end;
        if (start >= to)
            break;
    }
}

// Gives the format of the run holding the byte at the position; at or past the end it is the last
// run's format, and without runs the default one.
RyRichFormat RyTextEdit::formatAt(std::size_t position) const
{
    if (runs_.empty())
        return {};
    std::size_t start = 0;
    for (const RyRichRun& run : runs_) {
        const std::size_t end = start + run.text.toStdString().size();
        if (end > position)
            return run.format;
        start = end;
    }
    return runs_.back().format;
}

// New text takes the format of the byte before it, so typing at the end of a run continues that
// run. At position 0 it takes the first byte's format.
RyRichFormat RyTextEdit::formatForInsertion(std::size_t position) const
{
    if (isEmpty() || runs_.empty())
        return {};
    const std::size_t p = std::min(length(), position);
    return p >= 1 ? formatAt(p - 1) : formatAt(0);
}

// ---- run upkeep ---------------------------------------------------------------------------

void RyTextEdit::syncRuns()
{
    if (isEmpty()) {
        runs_.clear();
        return;
    }
    if (runs_.empty() || !runsMatchText())
        resetRuns();
}

void RyTextEdit::resetRuns()
{
    runs_.clear();
    if (!isEmpty())
        runs_.push_back({RyString(text()), RyRichFormat{}});
}

bool RyTextEdit::runsMatchText() const
{
    std::size_t total = 0;
    for (const RyRichRun& run : runs_)
        total += run.text.toStdString().size();
    // Equal totals also keep each slice below within the buffer.
    if (total != length())
        return false;
    std::size_t start = 0;
    for (const RyRichRun& run : runs_) {
        const std::string& t = run.text.toStdString();
        if (!t.empty() && buffer().slice(start, t.size()) != t)
            return false;
        start += t.size();
    }
    return true;
}

void RyTextEdit::mergeRuns()
{
    ++mergeCount_;
    // Joined texts grow in plain strings, so a long row of equal runs costs
    // its length once.
    std::vector<std::pair<std::string, RyRichFormat>> merged;
    merged.reserve(runs_.size());
    for (RyRichRun& run : runs_) {
        const std::string& t = run.text.toStdString();
        if (t.empty())
            continue;
        // Dropped empty runs don't separate their neighbours: equal formats on either side of one
        // still join.
        if (!merged.empty() && merged.back().second == run.format)
            merged.back().first += t;
        else
            merged.emplace_back(t, std::move(run.format));
    }
    runs_.clear();
    runs_.reserve(merged.size());
    for (auto& [t, format] : merged)
        runs_.push_back({RyString(std::move(t)), std::move(format)});
}

// Changes the runs only, not the text. Until the text gets the same byte, the next syncRuns would
// find a mismatch and reset the formats.
void RyTextEdit::insertRunChar(std::size_t position, char byte, const RyRichFormat& format)
{
    insertIntoRuns_(position, std::string_view(&byte, 1), format);
    mergeRuns();
}

// Also leaves the text alone. A position past the last run removes nothing, though the runs are
// still merged.
void RyTextEdit::removeRunChar(std::size_t position)
{
    std::size_t start = 0;
    for (RyRichRun& run : runs_) {
        const std::size_t end = start + run.text.toStdString().size();
        if (position < end) {
            eraseFromRuns_(position, 1);
            break;
        }
        start = end;
    }
    mergeRuns();
}
