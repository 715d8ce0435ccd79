// RyTextEdit: the plain-text edit showing formatted text.
//
// The plain text stays in the base class's buffer, so cursor, selection,
// undo, clipboard and keys are the base class's. This class keeps the text
// cut into formatted runs in step with it (the runs' texts concatenated
// equal the text), per-line attributes and tables that stand in place of a
// line; it loads HTML through parseRichHtml, and its undo snapshots carry
// the rich content. One logical line is one display line (no word wrap).
//
// Edits keep the runs in one step each: an inserted text goes whole into
// the run the position falls in (it takes the format of the byte before
// it) and an erased range leaves the runs it covers in one pass, each
// followed by one merge of equal neighbours, so a large paste costs what
// its size costs. A text change that bypasses insertText and erase falls
// back to one plain run at the next paint, click or edit.
//
// Sizes from markup are bounded where they are used: font sizes to 1 ...
// 256 points (the reader clamps table borders and cell padding).
//
// Links are stored and drawn as text, never opened; images are never
// loaded.
//
// Threads: the GUI thread only.
#pragma once

#include "core/gui/text/RyPlainTextEdit.h"
#include "core/gui/text/RyRichContent.h"

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

class RyPainter;

class RyTextEdit : public RyPlainTextEdit {
public:
    RY_OBJECT_CLASS(RyTextEdit, RyPlainTextEdit)

    static constexpr int kIndentStep = 24;
    static constexpr std::int32_t kMinFontPoints = 1;
    static constexpr std::int32_t kMaxFontPoints = 256;

    explicit RyTextEdit(RyWidget* parent = nullptr);
    ~RyTextEdit() override;

    // ---- content ------------------------------------------------------------------
    void setHtml(std::string_view html);
    void setPlainText(std::string_view text) override;
    void appendPlainText(std::string_view text) override;
    void clear() override;
    RyEditSnapshot captureState() const override;

    const std::vector<RyRichRun>& runs() const { return runs_; }
    const std::vector<RyRichLineInfo>& lineInfos() const { return lineInfos_; }
    const std::vector<RyRichTable>& tables() const { return tables_; }
    // A copy of line `line`'s attributes; all zero outside the list.
    RyRichLineInfo lineInfo(int line) const;

    // ---- editing: the raw changes the base class's operations call ---------------------
    void insertText(std::size_t position, std::string_view text) override;
    void erase(std::size_t position, std::size_t count) override;

    RyRichFormat formatAt(std::size_t position) const;
    // The format typed text takes: that of the byte before `position`
    // (the first byte's at 0); the default for an empty text.
    RyRichFormat formatForInsertion(std::size_t position) const;

    // ---- run upkeep ----------------------------------------------------------------------
    // Empty runs for an empty text; one plain run when the runs no longer
    // spell the text.
    void syncRuns();
    void resetRuns();
    bool runsMatchText() const;
    // Drops empty runs and joins neighbours of equal format.
    void mergeRuns();
    // The one-byte steps (each followed by a merge): the per-byte form of
    // the insertion and the erasure above.
    void insertRunChar(std::size_t position, char byte, const RyRichFormat& format);
    void removeRunChar(std::size_t position);
    // How often mergeRuns ran; the cost of an edit counted, not timed.
    std::uint64_t mergeCount() const { return mergeCount_; }

    // ---- layout (one line per display line) ------------------------------------------
    // The widget font with the format applied: bold 700, italic and
    // underline switched on, a size in points (1 ... 256; the pixel size
    // dropped), a family.
    RyFont fontForFormat(const RyRichFormat& format) const;
    int textWidth(std::size_t lineStart, std::size_t length) const;
    std::size_t columnAtX(std::size_t lineStart, std::size_t length, int x) const;
    int richLineHeight(int line) const;
    const RyRichTable* tableForLine(int line) const;
    // richLineHeight summed over lines max(from, 0) ... min(to, lineCount) - 1.
    int linesHeight(int to, int from) const;
    // The first line from max(from, 0) at which the summed heights pass
    // `offset`; the last line (0 with fewer than two) when they run out.
    int lineAtOffset(int offset, int from) const;
    // How many last lines fit into `height`, adding from the last one back.
    int linesFittingFromEnd(int height) const;

    void moveCursorToPoint(int x, int y) override;

protected:
    void paintEvent(PaintEvent* event) override;
    void wheelEvent(WheelEvent* event) override;

private:
    // Inserts `text`, all of `format`, at `position` of the runs.
    void insertIntoRuns_(std::size_t position, std::string_view text, const RyRichFormat& format);
    void eraseFromRuns_(std::size_t position, std::size_t count);
    int fontPoints_() const;
    void drawRuns_(RyPainter& painter, const RyRect& rect, int y, int h, std::size_t lineStart, std::size_t length,
                   const RyPaintColor& textColour) const;
    void drawTable_(RyPainter& painter, const RyRichTable& table, int y, int contentX, int contentWidth,
                    const RyPaintColor& textColour) const;

    std::vector<RyRichRun> runs_;
    std::vector<RyRichLineInfo> lineInfos_;
    std::vector<RyRichTable> tables_;
    std::uint64_t mergeCount_ = 0;
};
