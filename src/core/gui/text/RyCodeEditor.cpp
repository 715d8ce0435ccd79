// The code editor's construction, the text-document mirror, the text
// overrides, deferred highlighting and the settings.
#include "core/gui/text/RyCodeEditor.h"

#include "core/gui/widgets/RyAliveGuard.h"
#include "core/gui/widgets/RyScrollBar.h"
#include "core/platform/clock/Clock.h"
#include "core/runtime/RyTimer.h"

#include <algorithm>
#include <climits>
#include <string>

// The order matters. The font is set before the document is hooked up, since hookUpDocument_()
// hands font() to it. setTheme() runs before either scroll bar exists, so the theme code has to
// cope with missing bars.
RyCodeEditor::RyCodeEditor(RyWidget* parent) : RyPlainTextEdit(parent)
{
    // The text buffer keeps a line index only once its text has been set;
    // without it every line lookup walks the pieces, and the editor looks
    // lines up on every edit. Setting the (empty) text once starts it.
    RyPlainTextEdit::restoreState(RyPlainTextEdit::captureState());
    if (wordWrap()) {
        setWordWrap(false);
        RyPlainTextEdit::ensureCursorVisible();
        update();
    }
    setFont(RyFont(RyString("Consolas"), 10, 500));
    setTheme(theme_);
    document_ = new RyTextDocument(this);
    ownsDocument_ = true;
    hookUpDocument_();

    foldRefreshTimer_ = new RyTimer(250, this);
    foldRefreshTimer_->setSingleShot(true);
    // A fired single-shot timer stays active until stopped; stopping it
    // first lets the next schedule start it again.
    RyObject::connectWithContext(foldRefreshTimer_.data(), &RyTimer::timeout, this, [this] {
        foldRefreshTimer_->stop();
        // When the due time still lies ahead, the timer is armed again for the remainder instead
        // of refreshing. The remainder is rounded up so that it does not fire early: 1,200,000 ns
        // left gives 2 ms.
        const std::int64_t leftNs = foldRefreshDueNs_ - ry::plat::steadyNanoseconds();
        if (leftNs > 0) {
            foldRefreshTimer_->start(static_cast<int>(std::clamp<std::int64_t>((leftNs + 999999) / 1000000, 1,
                                                                                 kFoldRefreshDelayMs)));
            return;
        }
        refreshFoldRegions();
        update();
    });
    RyObject::connectWithContext(this, &RyPlainTextEdit::textChanged, this, [this] { onTextChanged_(); });
    refreshFoldRegions();

    verticalScrollBar_ = new RyScrollBar(RyOrientation::Vertical, this);
    verticalScrollBar_->hide();
    verticalScrollBar_->setSingleStep(1);
    applyThemeStyleSheets();
    // Value changes raised while syncingScrollBars_ is on are not fed back into the view. A real
    // scroll colours the rows now in view at once and leaves the remaining deferred blocks to the
    // timer.
    RyObject::connectWithContext(verticalScrollBar_.data(), &RyScrollBar::valueChanged, this, [this](int value) {
        if (syncingScrollBars_)
            return;
        setFirstVisibleRow(value);
        highlightVisibleRows();
        startHighlightTimerIfNeeded();
        update();
    });
    horizontalScrollBar_ = new RyScrollBar(RyOrientation::Horizontal, this);
    horizontalScrollBar_->hide();
    horizontalScrollBar_->setSingleStep(8);
    RyObject::connectWithContext(horizontalScrollBar_.data(), &RyScrollBar::valueChanged, this, [this](int value) {
        if (syncingScrollBars_)
            return;
        horizontalOffset_ = std::max(value, 0);
        update();
    });
    // Applied again because the horizontal bar did not exist at the earlier call, which could
    // style only the vertical one.
    applyThemeStyleSheets();

    autoScrollTimer_ = new RyTimer(30, this);
    autoScrollTimer_->setSingleShot(false);
    RyObject::connectWithContext(autoScrollTimer_.data(), &RyTimer::timeout, this, [this] { onAutoScrollTick_(); });
    highlightTimer_ = new RyTimer(15, this);
    highlightTimer_->setSingleShot(true);
    // Stopped first for the same reason as the fold timer; processHighlightChunk() starts it again
    // while work remains.
    RyObject::connectWithContext(highlightTimer_.data(), &RyTimer::timeout, this, [this] {
        highlightTimer_->stop();
        (void)processHighlightChunk();
    });
    RyObject::connectWithContext(this, &RyWidget::VisibleChanged, this,
                                 [this](bool visible) { onVisibleChanged_(visible); });
    updateScrollBars();
}

// The document, timers and scroll bars are children and go with the object
// tree; the highlighter is its owner's.
RyCodeEditor::~RyCodeEditor() = default;

// ---- signals ---------------------------------------------------------------------------

void RyCodeEditor::cursorPositionChanged()
{
    emitSignalByNameAndKey("cursorPositionChanged", RySignalKey::of(&RyCodeEditor::cursorPositionChanged));
}

void RyCodeEditor::selectionChanged()
{
    emitSignalByNameAndKey("selectionChanged", RySignalKey::of(&RyCodeEditor::selectionChanged));
}

void RyCodeEditor::updateRequest(RyRect rect, int dy)
{
    emitSignalByNameAndKey("updateRequest", RySignalKey::of(&RyCodeEditor::updateRequest), rect, dy);
}

// Callers record the old values before they move the cursor and pass them in afterwards. Whether
// the selection moved is decided before the first signal, so a slot that moves the cursor again
// does not alter that decision. A slot may also delete the editor, hence the guard between the two
// signals.
void RyCodeEditor::notifyCursorChanges(std::size_t oldPosition, std::size_t oldAnchor, std::size_t oldEnd)
{
    // The edit keeps the selection's moving end at the cursor.
    RyAliveGuard alive(this);
    const bool selectionMoved = anchor() != oldAnchor || cursorPosition() != oldEnd;
    if (cursorPosition() != oldPosition) {
        cursorPositionChanged();
        if (alive.gone())
            return;
    }
    if (selectionMoved)
        selectionChanged();
}

// ---- document ------------------------------------------------------------------------

void RyCodeEditor::hookUpDocument_()
{
    RyTextDocument* doc = document_.data();
    if (doc == nullptr)
        return;
    doc->setDefaultFont(font());
    // The editor's own writes to the document raise this signal too. Without the
    // pushingToDocument_ test, every mirrored edit would pull the whole text back and replace the
    // buffer in the middle of the edit.
    RyObject::connectWithContext(doc, &RyTextDocument::contentsChanged, this, [this] {
        if (pushingToDocument_)
            return;
        pullFromDocument();
        update();
    });
    RyObject::connectWithContext(doc, &RyTextDocument::blockCountChanged, this, [this] {
        if (pushingToDocument_)
            return;
        // A slot of updateRequest may delete the editor, so update() runs only if it is still
        // there.
        RyAliveGuard alive(this);
        updateRequest(rect(), 0);
        if (alive.alive())
            update();
    });
}

// Creates and connects a document owned by the editor when there is none; an existing one is left
// as it is. Text setters call this before they write the mirror.
void RyCodeEditor::ensureDocument_()
{
    if (document_)
        return;
    document_ = new RyTextDocument(this);
    ownsDocument_ = true;
    hookUpDocument_();
}

// Null is accepted and just removes the current highlighter. The old one loses its connections to
// this editor before the new one is stored, so it can no longer trigger repaints here. The closing
// update() covers whatever setDocument() changed before formattingChanged was connected.
void RyCodeEditor::setSyntaxHighlighter(RySyntaxHighlighter* highlighter)
{
    if (highlighter == highlighter_.data())
        return;
    if (RySyntaxHighlighter* old = highlighter_.data())
        RyObject::disconnect(old, this);
    highlighter_ = highlighter;
    if (highlighter != nullptr) {
        highlighter->setDocument(document_.data());
        RyObject::connectWithContext(highlighter, &RySyntaxHighlighter::formattingChanged, this,
                                     [this] { update(); });
    }
    update();
}

// Replaces the whole document text while pushingToDocument_ keeps the change from being pulled
// back. The flag is a plain bool, not a counter, so a nested call would switch it off too early
// for the outer one.
void RyCodeEditor::writeDocument_(std::string_view text)
{
    RyTextDocument* doc = document_.data();
    if (doc == nullptr)
        return;
    pushingToDocument_ = true;
    // The document's positions are 32-bit: a longer text is not mirrored.
    doc->setPlainText(text.size() <= kMaxMirroredText ? RyString(text) : RyString());
    pushingToDocument_ = false;
}

void RyCodeEditor::syncDocument()
{
    writeDocument_(text());
}

// Copies the document into the buffer. While pullingFromDocument_ is on, setPlainText(),
// insertText() and erase() touch only the buffer, so the text is not written back to where it came
// from.
void RyCodeEditor::pullFromDocument()
{
    RyTextDocument* doc = document_.data();
    if (doc == nullptr)
        return;
    pullingFromDocument_ = true;
    setPlainText(doc->toPlainText().view());
    pullingFromDocument_ = false;
}

// Large means at least 16384 bytes and at least 128 line feeds. A single line of 20000 bytes is
// therefore not large, as it holds no line feeds. Counting stops at the 128th.
bool RyCodeEditor::isLargeText(std::string_view text)
{
    if (text.size() <= 16383)
        return false;
    int lineFeeds = 0;
    for (std::size_t at = text.find('\n'); at != std::string_view::npos; at = text.find('\n', at + 1)) {
        if (++lineFeeds >= 128)
            return true;
    }
    return false;
}

// ---- text overrides ------------------------------------------------------------------

RyEditSnapshot RyCodeEditor::captureState() const
{
    RyEditSnapshot snapshot = RyPlainTextEdit::captureState();
    RyPointer<RyCodeEditor> self(const_cast<RyCodeEditor*>(this));
    // The hook owns a copy of the text and holds the editor weakly, so a snapshot that outlives
    // the editor does nothing. When run, it rewrites the document to the snapshot's text and
    // forces a recount of the longest line.
    snapshot.restoreHook = [self, text = snapshot.text] {
        RyCodeEditor* editor = self.data();
        if (editor == nullptr)
            return;
        editor->writeDocument_(text);
        editor->longestLineDirty_ = true;
    };
    return snapshot;
}

void RyCodeEditor::setPlainText(std::string_view text)
{
    ensureDocument_();
    longestLineDirty_ = true;
    if (pullingFromDocument_) {
        RyPlainTextEdit::setPlainText(text);
        return;
    }
    rebuildSetPlainText_(text);
}

// The document receives the text before the buffer does, so code reacting to the buffer's change
// finds the mirror already up to date. A highlighter still attached to another document is moved
// over first, or it would format the wrong text.
void RyCodeEditor::rebuildSetPlainText_(std::string_view text)
{
    RySyntaxHighlighter* highlighter = highlighter_.data();
    if (highlighter != nullptr && highlighter->document() != document_.data())
        highlighter->setDocument(document_.data());
    RyPointer<RyCodeEditor> alive(this);
    // Deferred mode covers only the document write, so the blocks are not all coloured in one go.
    // The visible rows are coloured straight afterwards and the timer works through the rest.
    if (highlighter != nullptr && isLargeText(text)) {
        highlighter->setDeferredMode(true);
        writeDocument_(text);
        // Read again from highlighter_, because the document write sends signals whose slots may
        // have removed the highlighter.
        if (RySyntaxHighlighter* h = highlighter_.data())
            h->setDeferredMode(false);
        RyPlainTextEdit::setPlainText(text);
        if (alive.isNull())
            return;
        updateScrollBars();
        highlightVisibleRows();
        startHighlightTimerIfNeeded();
        return;
    }
    writeDocument_(text);
    RyPlainTextEdit::setPlainText(text);
    if (alive.isNull())
        return;
    updateScrollBars();
}

// Both paths start the appended text on a new line unless the editor is empty or already ends with
// a line feed: "a" plus "b" gives "a\nb", and so does "a\n" plus "b". The slow path sets the whole
// text again.
void RyCodeEditor::appendPlainText(std::string_view text)
{
    if (!incrementalAppend_) {
        std::string whole = this->text();
        if (!whole.empty() && whole.back() != '\n')
            whole += '\n';
        whole.append(text);
        setPlainText(whole);
        return;
    }
    appendInPlace_(text);
}

void RyCodeEditor::appendInPlace_(std::string_view text)
{
    const MetricsScope metrics(*this);
    const std::size_t n = length();
    // Appending empty text to "abc" still adds the line feed, while appending it to "abc\n" or to
    // an empty editor leaves piece empty and nothing happens.
    std::string piece = n > 0 && charAt(n - 1) != '\n' ? "\n" : "";
    piece.append(text);
    if (piece.empty())
        return;
    ensureDocument_();
    RySyntaxHighlighter* highlighter = highlighter_.data();
    if (highlighter != nullptr && highlighter->document() != document_.data())
        highlighter->setDocument(document_.data());
    RyTextDocument* doc = document_.data();
    // insertText() marks the document as modified. An append must not count as a user's edit, so
    // the earlier state is put back afterwards.
    const bool wasModified = doc != nullptr && doc->isModified();
    insertText(n, piece);
    if (RyTextDocument* after = document_.data())
        after->setModified(wasModified);
    setCursorPosition(std::min(cursorPosition(), length()));
    // The undo history is dropped with each append, so earlier edits can no longer be undone on
    // this path.
    clearUndoRedo();
    if (wordWrap())
        rewrap();
    // The view stays where it is: the cursor still sits at the old end, and
    // scrolling to it would pull a reader who scrolled back down again on
    // every line. Whoever follows the end (the log view) scrolls itself.
    RyPointer<RyCodeEditor> alive(this);
    textChanged();
    if (alive.isNull())
        return;
    update();
    updateScrollBars();
}

void RyCodeEditor::clear()
{
    setPlainText({});
}

// Keeps the cached longest line up to date after an insertion by looking only at the lines it
// touched: a cache of 80 and touched lines of 10 and 95 give 95. If a full recount is already due,
// there is nothing to maintain.
void RyCodeEditor::noteLinesGrown_(int first, int last)
{
    if (longestLineDirty_)
        return;
    for (int line = first; line <= last; ++line)
        longestLine_ = std::max(longestLine_, lineLength(line));
}

void RyCodeEditor::insertText(std::size_t position, std::string_view text)
{
    const MetricsScope metrics(*this);
    RyTextDocument* doc = document_.data();
    // The position is moved back to the start of a character so that an insertion cannot split a
    // multi-byte one. The line and the number of added lines are taken before the edit and
    // describe the lines that grow.
    const std::size_t p = charStartAtOrBefore(std::min(position, length()));
    const int firstLine = lineAtPosition(p);
    const int addedLines = static_cast<int>(std::min<std::size_t>(std::count(text.begin(), text.end(), '\n'), INT_MAX));
    if (pullingFromDocument_ || doc == nullptr) {
        RyPlainTextEdit::insertText(p, text);
        noteLinesGrown_(firstLine, firstLine + addedLines);
        return;
    }
    if (text.empty())
        return;
    // Asked before the buffer changes: an incremental edit is correct only if the document held
    // the same text beforehand.
    const bool wasMirrored = mirrorable_();
    // The whole document is rewritten for a large insertion, when the document did not mirror the
    // text, or when the result would pass the limit. In the last case syncDocument() empties the
    // mirror.
    if (isLargeText(text) || !wasMirrored || length() + text.size() > kMaxMirroredText) {
        RySyntaxHighlighter* highlighter = highlighter_.data();
        if (highlighter != nullptr)
            highlighter->setDeferredMode(true);
        RyPlainTextEdit::insertText(p, text);
        noteLinesGrown_(firstLine, firstLine + addedLines);
        syncDocument();
        if (RyTextDocument* after = document_.data())
            after->setModified(true);
        if (RySyntaxHighlighter* h = highlighter_.data()) {
            h->setDeferredMode(false);
            highlightVisibleRows();
            startHighlightTimerIfNeeded();
        }
        return;
    }
    RyPlainTextEdit::insertText(p, text);
    noteLinesGrown_(firstLine, firstLine + addedLines);
    pushingToDocument_ = true;
    int line = firstLine;
    int offset = static_cast<int>(p - lineStart(line));
    if (addedLines == 0) {
        doc->insertText(line, offset, RyString(text), RyCharFormat());
    } else {
        doc->beginEditBlock();
        std::size_t at = 0;
        while (at <= text.size()) {
            const std::size_t lf = text.find('\n', at);
            const std::size_t end = lf == std::string_view::npos ? text.size() : lf;
            if (end > at) {
                doc->insertText(line, offset, RyString(text.substr(at, end - at)), RyCharFormat());
                offset += static_cast<int>(end - at);
            }
            if (lf == std::string_view::npos)
                break;
            doc->splitBlock(line, offset, RyTextBlockFormat());
            ++line;
            offset = 0;
            at = lf + 1;
        }
        doc->endEditBlock();
    }
    if (RyTextDocument* after = document_.data())
        after->setModified(true);
    pushingToDocument_ = false;
}

// Removes bytes from the buffer and repeats the removal in the document. Line, line start, line
// feeds and mirror state are read before the buffer changes, since they describe the old text. The
// count is cut at the end of the text, and a position at or past the end does nothing.
void RyCodeEditor::erase(std::size_t position, std::size_t count)
{
    const MetricsScope metrics(*this);
    RyTextDocument* doc = document_.data();
    if (pullingFromDocument_ || doc == nullptr) {
        RyPlainTextEdit::erase(position, count);
        longestLineDirty_ = true;
        return;
    }
    const std::size_t n = length();
    if (count == 0 || position >= n)
        return;
    count = std::min(count, n - position);
    const bool wasMirrored = mirrorable_();
    const bool hasLineFeed = textRange(position, count).find('\n') != std::string::npos;
    const int line = lineAtPosition(position);
    const std::size_t lineBegin = lineStart(line);
    RyPlainTextEdit::erase(position, count);
    // Every line the removal touched was at most the joined line plus the
    // removed bytes long; only then can the longest one have gone.
    if (!longestLineDirty_ && lineLength(line) + count >= longestLine_)
        longestLineDirty_ = true;
    // Both states matter: a text that shrinks below the limit has an empty document until now and
    // needs a full write, not a partial removal.
    if (!wasMirrored || !mirrorable_()) {
        syncDocument();
        if (RyTextDocument* after = document_.data())
            after->setModified(true);
        return;
    }
    if (hasLineFeed && count >= kEraseRewriteThreshold && position != lineBegin) {
        // A removal from inside a line: the whole text goes to the document
        // again, the visible rows coloured first and the rest in steps.
        RySyntaxHighlighter* highlighter = highlighter_.data();
        if (highlighter != nullptr)
            highlighter->setDeferredMode(true);
        syncDocument();
        if (RyTextDocument* after = document_.data())
            after->setModified(true);
        if (RySyntaxHighlighter* h = highlighter_.data()) {
            h->setDeferredMode(false);
            highlightVisibleRows();
            startHighlightTimerIfNeeded();
        }
        return;
    }
    pushingToDocument_ = true;
    // The two overloads count differently: a removal across lines passes a position in the whole
    // text, one within a line passes the line and the offset inside it.
    if (hasLineFeed)
        doc->removeText(static_cast<int>(position), static_cast<int>(count));
    else
        doc->removeText(line, static_cast<int>(position - lineBegin), static_cast<int>(count));
    if (RyTextDocument* after = document_.data())
        after->setModified(true);
    pushingToDocument_ = false;
}

// Scans all lines only when an edit has marked the cached value as stale; otherwise the cached
// length is returned. Lengths are those the buffer reports per line, and a scan that meets no
// longer line gives 0.
std::size_t RyCodeEditor::longestLineLength()
{
    if (longestLineDirty_) {
        std::size_t longest = 0;
        buffer().forEachLine([&longest](std::size_t, std::size_t len) { longest = std::max(longest, len); });
        longestLine_ = longest;
        longestLineDirty_ = false;
    }
    return longestLine_;
}

// ---- text-changed handler and timers --------------------------------------------------

void RyCodeEditor::onTextChanged_()
{
    const MetricsScope metrics(*this);
    const std::size_t n = length();
    // A shorter text can leave the cursor or anchor past the end, so both are pulled back before
    // the rows are rebuilt. The first visible row is then clamped against the new rows, and the
    // scroll bars follow last.
    if (cursorPosition() > n || anchor() > n || cursorPosition() > n)
        setSelection(std::min(anchor(), n), std::min(cursorPosition(), n));
    rebuildVisibleRows();
    clampFirstVisibleRow(rowsPerPage());
    if (!skipFoldRefresh_)
        scheduleFoldRefresh();
    // The skip holds for one text change only; whoever wants the next refresh skipped has to set
    // it again.
    skipFoldRefresh_ = false;
    updateScrollBars();
}

// A hidden editor runs none of its three timers. On showing, a pending fold refresh is scheduled
// again and highlighting resumes if deferred work is left; auto-scrolling is not resumed.
void RyCodeEditor::onVisibleChanged_(bool visible)
{
    if (visible) {
        if (foldRefreshPending_)
            scheduleFoldRefresh();
        startHighlightTimerIfNeeded();
        return;
    }
    for (RyTimer* timer : {foldRefreshTimer_.data(), highlightTimer_.data(), autoScrollTimer_.data()}) {
        if (timer != nullptr)
            timer->stop();
    }
}

// A running timer is left alone, so frequent calls, for example while scrolling, cannot keep
// pushing the next highlighting step back.
void RyCodeEditor::startHighlightTimerIfNeeded()
{
    RyTimer* timer = highlightTimer_.data();
    RySyntaxHighlighter* highlighter = highlighter_.data();
    if (timer != nullptr && highlighter != nullptr && highlighter->hasDeferredWork() && isVisible() &&
        !timer->isActive())
        timer->start(15);
}

// Colours at most one step of deferred blocks and returns whether more remain. The timer is
// restarted only while the editor is visible; onVisibleChanged_() picks the work up again later.
// Formatting can run slots that delete the editor, so no member is touched after the step until
// that is checked.
bool RyCodeEditor::processHighlightChunk()
{
    RySyntaxHighlighter* highlighter = highlighter_.data();
    RyTimer* timer = highlightTimer_.data();
    if (highlighter == nullptr || !highlighter->hasDeferredWork()) {
        if (timer != nullptr && timer->isActive())
            timer->stop();
        return false;
    }
    RyPointer<RyCodeEditor> alive(this);
    const bool more = highlighter->processDeferred(kDeferredBlocksPerStep);
    if (alive.isNull())
        return more;
    timer = highlightTimer_.data();
    if (timer != nullptr) {
        timer->stop();
        if (more && isVisible())
            timer->start(15);
    }
    return more;
}

// ---- cursor --------------------------------------------------------------------------

RyTextCursor RyCodeEditor::textCursor() const
{
    RyTextCursor cursor(document_.data());
    const RyTextDocument* doc = document_.data();
    if (doc == nullptr)
        return cursor;
    // The document can be shorter than the buffer, being empty when the text is too long to
    // mirror. Both ends are therefore limited to the document's count, which also makes the casts
    // to int fit.
    const auto limit = static_cast<std::size_t>(doc->characterCount());
    const int position = static_cast<int>(std::min(cursorPosition(), limit));
    const int anchorAt = static_cast<int>(std::min(anchor(), limit));
    if (anchor() != cursorPosition())
        cursor.setSelection(anchorAt, static_cast<int>(std::min(cursorPosition(), limit)));
    else
        cursor.setPosition(position);
    return cursor;
}

void RyCodeEditor::setTextCursor(const RyTextCursor& cursor)
{
    // Recorded before setSelection() so that notifyCursorChanges() can compare. Positions outside
    // the text are clamped: in a text of 500 bytes, -3 becomes 0 and 900 becomes 500.
    const std::size_t oldPosition = cursorPosition();
    const std::size_t oldAnchor = anchor();
    const std::size_t oldEnd = cursorPosition();
    const std::size_t n = length();
    const std::size_t position = std::min<std::size_t>(static_cast<std::size_t>(std::max(cursor.position(), 0)), n);
    const std::size_t anchorAt = std::min<std::size_t>(static_cast<std::size_t>(std::max(cursor.anchor(), 0)), n);
    setSelection(anchorAt, position);
    ensureCursorVisible();
    update();
    notifyCursorChanges(oldPosition, oldAnchor, oldEnd);
}

// ---- settings ------------------------------------------------------------------------

RyString RyCodeEditor::colorToCss(const RyPaintColor& color)
{
    // Gives the "rgb(r, g, b)" form that the style-value reader accepts, such as "rgb(255, 0,
    // 10)".
    return RyString("rgb(" + std::to_string(color.red) + ", " + std::to_string(color.green) + ", " +
                    std::to_string(color.blue) + ")");
}

void RyCodeEditor::applyThemeStyleSheets()
{
    const auto css = [](const RyPaintColor& c) { return colorToCss(c).toStdString(); };
    const std::string editorSheet = "RyCodeEditor { background-color: " + css(theme_.background) +
                                    "; border-color: " + css(theme_.border) +
                                    "; border-width: 1px; border-radius: " + std::to_string(theme_.cornerRadius) +
                                    "px; padding: 10px 12px 10px 12px; color: " + css(theme_.text) + ";}";
    // An unchanged sheet is not set again, so repeated calls with the same theme skip that work
    // for the editor itself.
    if (getStyleSheet().toStdString() != editorSheet)
        setStyleSheet(RyString(editorSheet));
    if (!verticalScrollBar_ && !horizontalScrollBar_)
        return;
    const std::string track = css(theme_.scrollTrack);
    const std::string thumb = css(theme_.scrollThumb);
    const std::string hover = css(theme_.scrollThumbHover);
    // The disabled thumb takes the track's colour and so disappears into it, while hovered and
    // pressed thumbs share one colour.
    const std::string barSheet =
        "RyScrollBar { background-color: " + track + "; border-color: " + track +
        "; background-color-disabled: " + track + "; border-color-disabled: " + track +
        "; border-width: 0px; border-radius: 6px; padding: 3px; thumb-color: " + thumb +
        "; thumb-border-color: " + thumb + "; thumb-color-hover: " + hover + "; thumb-border-color-hover: " + hover +
        "; thumb-color-pressed: " + hover + "; thumb-border-color-pressed: " + hover +
        "; thumb-color-disabled: " + track + "; thumb-border-color-disabled: " + track +
        "; thumb-radius: 5px; thumb-min-length: 30px;}";
    for (RyScrollBar* bar : {verticalScrollBar_.data(), horizontalScrollBar_.data()}) {
        if (bar != nullptr)
            bar->setStyleSheet(RyString(barSheet));
    }
}

// The sheets are applied before the bars are laid out and updated, so both steps work with the new
// theme's values.
void RyCodeEditor::setTheme(const RyCodeEditorTheme& theme)
{
    theme_ = theme;
    setFocusBorderColour(theme_.focusBorder);
    applyThemeStyleSheets();
    layoutScrollBars();
    updateScrollBars();
    update();
}

// The regions are refreshed in both directions, so switching folding off also brings them into
// line with the new setting. An unchanged value returns early and sends no updateRequest.
void RyCodeEditor::setFoldingEnabled(bool on)
{
    if (foldingEnabled_ == on)
        return;
    foldingEnabled_ = on;
    refreshFoldRegions();
    RyAliveGuard alive(this);
    updateRequest(rect(), 0);
    if (alive.alive())
        update();
}

void RyCodeEditor::setLineNumbersVisible(bool on)
{
    if (lineNumbersVisible_ == on)
        return;
    lineNumbersVisible_ = on;
    RyAliveGuard alive(this);
    updateRequest(rect(), 0);
    if (alive.alive())
        update();
}

void RyCodeEditor::setHighlightCurrentLine(bool on)
{
    if (highlightCurrentLine_ == on)
        return;
    highlightCurrentLine_ = on;
    update();
}

// Replaces the whole list; an empty one removes all diagnostics. Nothing is checked against the
// text here.
void RyCodeEditor::setDiagnostics(std::vector<RyCodeDiagnostic> diagnostics)
{
    diagnostics_ = std::move(diagnostics);
    update();
}

void RyCodeEditor::setExtraSelections(std::vector<RyExtraSelection> selections)
{
    extraSelections_ = std::move(selections);
    update();
}
