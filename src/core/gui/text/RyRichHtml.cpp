/*
 * Turns HTML markup into flat rich-content records: formatted text runs, one attribute record per
 * line, and tables. A single forward pass alternates between text, which gathers in pending_, and
 * tags, which must flush that text as a run before they change the format. Inline tags save and
 * restore whole formats on stack_, while block tags close the current line through endBlock and
 * then set attributes on line_, which emitLineBreak files when the line ends. A table is read by
 * its own loop over the same position and occupies one empty line. Unknown tags are skipped, and
 * malformed markup gives no error result.
 */
#include "core/gui/text/RyRichHtml.h"

#include "core/gui/text/RyInlineStyle.h"
#include "core/gui/text/RyRichReaders.h"

#include <algorithm>
#include <climits>
#include <cstdint>
#include <string>
#include <vector>

namespace {

// Upper limits for the table attributes: a border of 999 is stored as 16 and a cell padding of 900
// as 64.
constexpr int kMaxHtmlTableBorder = 16;
constexpr int kMaxHtmlCellPadding = 64;

// The attributes are a view into the text being read, so a tag must not outlive that text; the
// name is a lower-cased copy.
struct HtmlTag {
    RyString name;  // lower-cased
    std::string_view attributes;
    bool closing = false;
    bool selfClosing = false;
};

// Splits the text between "<" and ">" into name, attributes and the two
// marks; an empty name means there was nothing to read.
HtmlTag splitHtmlTag(std::string_view text)
{
    HtmlTag tag;
    // The slashes are taken off before the name is cut: "/P" gives a closing "p", and "img alt=x
    // /" gives a self-closing "img" with the attributes "alt=x".
    text = trimWhitespace(text);
    if (!text.empty() && text.front() == '/') {
        tag.closing = true;
        text = trimWhitespace(text.substr(1));
    }
    if (!text.empty() && text.back() == '/') {
        tag.selfClosing = true;
        text = trimWhitespace(text.substr(0, text.size() - 1));
    }
    const std::size_t blank = text.find_first_of(" \t\r\n");
    tag.name = lowerCased(text.substr(0, blank));
    if (blank != std::string_view::npos) {
        tag.attributes = text.substr(blank + 1);
    }
    return tag;
}

// True for empty text as well.
bool htmlOnlyWhitespace(std::string_view text)
{
    return std::all_of(text.begin(), text.end(), isRichWhitespace);
}

// A background from a "bgcolor" attribute and the "background-color" of a
// "style" attribute, the latter winning when both read.
void readHtmlBackground(std::string_view attributes, bool& has, RyPaintColor& background)
{
    // Colours are parsed into a local first, so a value that cannot be read leaves the caller's
    // background and flag as they were.
    RyPaintColor color;
    if (parseRichColor(readHtmlAttribute(attributes, "bgcolor").view(), color)) {
        has = true;
        background = color;
    }
    const RyString style = readHtmlAttribute(attributes, "style");
    // The offset found in the lower-cased copy is used on the original text below, so lowerCased
    // has to keep the length unchanged.
    const std::size_t at = lowerCased(style.view()).view().find("background-color");
    if (at == std::string_view::npos) {
        return;
    }
    const std::string_view text = style.view();
    const std::size_t colon = text.find(':', at);
    if (colon == std::string_view::npos) {
        return;
    }
    // Without a semicolon the value runs to the end of the style: "background-color: #ff0; color:
    // red" and "background-color: #ff0" both give "#ff0".
    const std::size_t end = text.find(';', colon + 1);
    const std::string_view value = trimWhitespace(text.substr(colon + 1, end == std::string_view::npos
                                                                             ? std::string_view::npos
                                                                             : end - colon - 1));
    if (parseRichColor(value, color)) {
        has = true;
        background = color;
    }
}

// Reads one text once: run moves the result out, so a reader cannot be used again. It holds only a
// view of the markup, which has to stay alive until run returns.
class HtmlReader {
public:
    explicit HtmlReader(std::string_view html) : in_(html), lastGt_(html.rfind('>'))
    {
        pending_.reserve(html.size());
    }

    RyRichContent run()
    {
        while (pos_ < in_.size()) {
            if (in_[pos_] != '<') {
                readText();
                continue;
            }
            // With no ">" ahead the "<" cannot open a tag and is kept as text, so "a < b" comes
            // through whole.
            if (!hasGtAfter(pos_)) {
                pending_.push_back('<');
                ++pos_;
                continue;
            }
            const std::size_t gt = in_.find('>', pos_ + 1);
            const HtmlTag tag = splitHtmlTag(in_.substr(pos_ + 1, gt - pos_ - 1));
            pos_ = gt + 1;
            handleTag(tag);
        }
        flushPendingText();
        // The last line has no break after it, so its record is filed here. That keeps the records
        // at one more than the breaks; empty input gives no runs and one record.
        out_.lineInfos.push_back(line_);
        return std::move(out_);
    }

private:
    // The kind uses the same numbers as listKind. The counter holds the number last given out, in
    // 64 bits so that start - 1 cannot overflow for the smallest int.
    struct OpenList {
        int kind;
        std::int64_t counter;
    };

    // Whether a ">" follows `from`; one reverse search up front keeps a text
    // of many lone "<" linear.
    bool hasGtAfter(std::size_t from) const { return lastGt_ != std::string_view::npos && lastGt_ > from; }

    // Takes the text up to the next "<" and shrinks each run of blanks in it to one space, so "a",
    // a line end, two spaces and "b" become "a b".
    void readText()
    {
        std::size_t end = in_.find('<', pos_);
        if (end == std::string_view::npos) {
            end = in_.size();
        }
        const std::string_view segment = in_.substr(pos_, end - pos_);
        pos_ = end;
        if (htmlOnlyWhitespace(segment)) {
            pending_.push_back(' ');
            return;
        }
        bool inBlank = false;
        for (const char c : segment) {
            if (isRichWhitespace(c)) {
                if (!inBlank) {
                    pending_.push_back(' ');
                }
                inBlank = true;
            } else {
                pending_.push_back(c);
                inBlank = false;
            }
        }
    }

    // Line ends in runs come only from emitLineBreak, so the line records
    // stay one per line.
    static RyString withoutLineFeeds(RyString text)
    {
        // An alt text may hold a raw line end, for example; as a space it cannot add a line that
        // has no record.
        std::replace(text.begin(), text.end(), '\n', ' ');
        return text;
    }

    void appendRun(RyString text)
    {
        out_.runs.push_back(RyRichRun{withoutLineFeeds(std::move(text)), current_});
    }

    // Makes one run from the gathered text in the current format. It has to run before current_
    // changes, or text in front of a tag would take on that tag's format.
    void flushPendingText()
    {
        if (pending_.empty()) {
            return;
        }
        // Entities are decoded only now, after the tags have been split off, so an encoded "<"
        // ends up as text and is never read as a tag.
        appendRun(decodeHtmlEntities(pending_));
        pending_.clear();
    }

    // Ends the current line: the waiting text goes out first so that it stays in front of the
    // break, then line_ is filed and reset. Inside open lists the new line keeps their depth as
    // its indent but no list kind, so it follows the item without a marker of its own.
    void emitLineBreak()
    {
        flushPendingText();
        out_.runs.push_back(RyRichRun{RyString("\n"), current_});
        out_.lineInfos.push_back(line_);
        line_ = RyRichLineInfo();
        if (!lists_.empty()) {
            line_.indent = saturated(static_cast<std::int64_t>(lists_.size()));
        }
    }

    // Breaks do not count as blank here, so endBlock never takes back a line that has already been
    // filed.
    static bool removableBlank(const RyString& text)
    {
        return !text.isEmpty() && std::all_of(text.begin(), text.end(),
                                              [](char c) { return c != '\n' && isRichWhitespace(c); });
    }

    // Drops blank runs at the end, then breaks the line only if it holds text. In "<p>a</p>
    // <p>b</p>" the space between the paragraphs is removed and the second "<p>" finds a break
    // already there, so only one stands between a and b. On an empty line line_ is kept, so nested
    // blocks add up: a centred div around an h1 gives one centred heading line.
    void endBlock()
    {
        if (htmlOnlyWhitespace(pending_)) {
            pending_.clear();
        }
        // Runs below settledRuns_ were already found not removable and never
        // change, so repeated block ends do not rescan a long last run.
        while (!out_.runs.empty() && out_.runs.size() > settledRuns_) {
            if (!removableBlank(out_.runs.back().text)) {
                settledRuns_ = out_.runs.size();
                break;
            }
            out_.runs.pop_back();
        }
        if (!out_.runs.empty()) {
            const RyString& last = out_.runs.back().text;
            if (!last.isEmpty() && last[last.size() - 1] != '\n') {
                emitLineBreak();
            }
        }
    }

    void pushFormat()
    {
        // At the depth limit the format is no longer saved, which keeps endlessly nested markup
        // from growing the stack.
        if (stack_.size() < kMaxRichFormatDepth) {
            stack_.push_back(current_);
        }
    }

    // The stack holds no tag names: a closing tag restores whatever was saved last, and with
    // nothing saved it changes nothing. Inline tags, headings, pre and code share this one stack.
    void popFormat()
    {
        if (!stack_.empty()) {
            current_ = std::move(stack_.back());
            stack_.pop_back();
        }
    }

    static int saturated(std::int64_t value)
    {
        return static_cast<int>(std::clamp<std::int64_t>(value, INT_MIN, INT_MAX));
    }

    // A tag must be listed here to reach applyInline at all. "sub" and "sup" change no format
    // there, but being listed they still save and restore in pairs.
    static bool isInlineTag(std::string_view n)
    {
        static constexpr std::string_view kInline[] = {"b",    "strong", "i",    "em",    "u",    "s",
                                                       "del",  "strike", "a",    "span",  "font", "mark",
                                                       "small", "big",   "sub",  "sup"};
        return std::find(std::begin(kInline), std::end(kInline), n) != std::end(kInline);
    }

    void applyInline(std::string_view n, std::string_view attributes)
    {
        RyRichFormat& f = current_;
        if (n == "b" || n == "strong") {
            f.bold = true;
        } else if (n == "i" || n == "em") {
            f.italic = true;
        } else if (n == "u") {
            f.underline = true;
        } else if (n == "s" || n == "del" || n == "strike") {
            f.strikeOut = true;
        } else if (n == "a") {
            RyString href = readHtmlAttribute(attributes, "href");
            // An empty or overlong target is not stored, but the underline and link colour below
            // are set all the same.
            if (!href.isEmpty() && href.size() <= kMaxRichHrefBytes) {
                f.href = std::move(href);
            }
            f.underline = true;
            f.hasColor = true;
            f.color = RyPaintColor(0, 0, 238);
        } else if (n == "span") {
            f = applyInlineStyle(readHtmlAttribute(attributes, "style").view(), f);
        } else if (n == "font") {
            RyPaintColor color;
            if (parseRichColor(readHtmlAttribute(attributes, "color").view(), color)) {
                f.hasColor = true;
                f.color = color;
            }
            static constexpr int kSizes[] = {8, 10, 12, 14, 18, 24, 36};
            int size = 0;
            // Sizes 1 to 7 pick from the table, so size 3 gives 12 points; anything else leaves
            // the font size alone.
            if (tryParseInt(readHtmlAttribute(attributes, "size").view(), size) && size >= 1 && size <= 7) {
                f.fontSize = kSizes[size - 1];
            }
            RyString face = readHtmlAttribute(attributes, "face");
            if (!face.isEmpty() && face.size() <= kMaxRichFamilyBytes) {
                f.fontFamily = std::move(face);
            }
        } else if (n == "mark") {
            f.hasBackground = true;
            f.background = RyPaintColor(255, 255, 0);
        } else if (n == "small") {
            // A size of 0 means the edit's own size, which is not known here, so fixed values
            // stand in: 10 for small and 16 for big. Otherwise small takes off 2 points but not
            // below 6, so 12 becomes 10 and 7 becomes 6.
            f.fontSize = f.fontSize > 0 ? std::max(f.fontSize - 2, 6) : 10;
        } else if (n == "big") {
            f.fontSize = f.fontSize > 0 ? saturated(std::int64_t(f.fontSize) + 2) : 16;
        }
    }

    void handleTag(const HtmlTag& tag)
    {
        const std::string_view n = tag.name.view();
        if (n == "br") {
            emitLineBreak();
        } else if (n == "hr") {
            // The rule gets a line to itself: "a<hr>b" gives three records, with the flag on the
            // middle one. The flag must be set after endBlock, because a break made there would
            // file it with the text before.
            flushPendingText();
            endBlock();
            line_.horizontalRule = true;
            emitLineBreak();
        } else if (n == "img") {
            flushPendingText();
            RyString alt = readHtmlAttribute(tag.attributes, "alt");
            appendRun(alt.isEmpty() ? RyString("[image]") : std::move(alt));
        } else if (n == "p" || n == "div") {
            flushPendingText();
            endBlock();
            if (!tag.closing) {
                readAlignment(tag.attributes);
            }
        } else if (n.size() == 2 && n[0] == 'h' && n[1] >= '1' && n[1] <= '6') {
            flushPendingText();
            // On closing, the outer format is restored first, so the break after the heading does
            // not carry the heading's font. On opening, endBlock comes first because the break it
            // may make resets line_ and would file the level with the line before.
            if (tag.closing) {
                popFormat();
                endBlock();
            } else {
                endBlock();
                line_.headingLevel = n[1] - '0';
                pushFormat();
                current_.bold = true;
                current_.fontSize = headingFontSize(line_.headingLevel);
            }
        } else if (n == "ul" || n == "ol") {
            flushPendingText();
            if (tag.closing) {
                // The list is removed before the line ends, so that the indent of the next line
                // counts only the lists still open.
                if (!lists_.empty()) {
                    lists_.pop_back();
                }
                endBlock();
            } else {
                endBlock();
                if (n == "ul") {
                    lists_.push_back(OpenList{1, 0});
                } else {
                    int start = 1;
                    if (!tryParseInt(readHtmlAttribute(tag.attributes, "start").view(), start)) {
                        start = 1;
                    }
                    // Stored one lower because each item raises the counter before using it: start
                    // 5 is kept as 4 and the first item shows 5.
                    lists_.push_back(OpenList{2, std::int64_t(start) - 1});
                }
            }
        } else if (n == "li") {
            flushPendingText();
            endBlock();
            // Outside a list an item only begins a new line and gets no marker or indent.
            if (!tag.closing && !lists_.empty()) {
                OpenList& list = lists_.back();
                line_.listKind = list.kind;
                line_.indent = saturated(static_cast<std::int64_t>(lists_.size()));
                if (list.kind == 2) {
                    ++list.counter;
                    line_.listNumber = saturated(list.counter);
                }
            }
        } else if (n == "blockquote") {
            flushPendingText();
            endBlock();
            if (!tag.closing) {
                // Outside lists a fresh line gets 1. In one open list the line already stands at
                // 1, and the list depth is added to give 2.
                line_.indent = saturated(std::int64_t(std::max(line_.indent, 1)) +
                                         static_cast<std::int64_t>(lists_.size()));
            }
        } else if (n == "pre" || n == "code") {
            flushPendingText();
            if (tag.closing) {
                popFormat();
                if (tag.selfClosing) {
                    popFormat();
                }
            } else {
                pushFormat();
                current_.fontFamily = RyString("Courier New");
                if (n == "pre") {
                    endBlock();
                }
                // A self-closing tag has no content, so the format is restored at once; otherwise
                // the text after it would stay in the fixed font.
                if (tag.selfClosing) {
                    popFormat();
                }
            }
        } else if (n == "table") {
            // A stray closing tag is ignored here; the one that ends an open table is consumed
            // inside readTable.
            if (!tag.closing) {
                flushPendingText();
                endBlock();
                readTable(tag.attributes);
            }
        } else if (isInlineTag(n)) {
            flushPendingText();
            if (tag.closing) {
                popFormat();
            } else {
                pushFormat();
                applyInline(n, tag.attributes);
                if (tag.selfClosing) {
                    popFormat();
                }
            }
        }
    }

    void readAlignment(std::string_view attributes)
    {
        const RyString style = lowerCased(readHtmlAttribute(attributes, "style").view());
        if (style.view().find("text-align") != std::string_view::npos) {
            if (style.view().find("center") != std::string_view::npos) {
                line_.alignment = 1;
            } else if (style.view().find("right") != std::string_view::npos) {
                line_.alignment = 2;
            }
        }
        // Read after the style, so the align attribute wins when the two name different sides.
        const RyString align = lowerCased(readHtmlAttribute(attributes, "align").view());
        if (align == "center") {
            line_.alignment = 1;
        } else if (align == "right") {
            line_.alignment = 2;
        }
    }

    // Reads on from just after the opening tag to the matching closing tag and moves pos_ past it,
    // so run carries on behind the table. Tags other than table, tr, td, th and br are skipped,
    // though their text still goes into the open cell.
    void readTable(std::string_view attributes)
    {
        RyRichTable table;
        int value = 0;
        if (tryParseInt(readHtmlAttribute(attributes, "border").view(), value)) {
            table.border = value;
        }
        if (tryParseInt(readHtmlAttribute(attributes, "cellpadding").view(), value)) {
            table.cellPadding = value;
        }
        // Heights and spacing are built from these; absurd values from
        // markup would give negative or overflowing geometry.
        table.border = std::clamp(table.border, 0, kMaxHtmlTableBorder);
        table.cellPadding = std::clamp(table.cellPadding, 0, kMaxHtmlCellPadding);
        readHtmlBackground(attributes, table.hasBackground, table.background);

        // Counts nested tables. Their rows and cells are not read as such; their text is added to
        // the cell that surrounds them.
        int depth = 1;
        bool cellOpen = false;
        RyRichTableCell cell;
        bool rowOpen = false;
        std::vector<RyRichTableCell> row;
        const auto closeCell = [&] {
            if (cellOpen) {
                row.push_back(std::move(cell));
                // The moved-from cell is replaced, so no text, format or background leaks into the
                // next one.
                cell = RyRichTableCell();
                cellOpen = false;
            }
        };
        while (pos_ < in_.size()) {
            if (in_[pos_] != '<') {
                std::size_t end = in_.find('<', pos_);
                if (end == std::string_view::npos) {
                    end = in_.size();
                }
                if (cellOpen) {
                    cell.text.append(RyString(in_.substr(pos_, end - pos_)));
                }
                pos_ = end;
                continue;
            }
            if (!hasGtAfter(pos_)) {
                ++pos_;
                continue;
            }
            const std::size_t gt = in_.find('>', pos_ + 1);
            const HtmlTag tag = splitHtmlTag(in_.substr(pos_ + 1, gt - pos_ - 1));
            pos_ = gt + 1;
            const std::string_view n = tag.name.view();
            if (n == "table") {
                depth += tag.closing ? -1 : 1;
                if (depth == 0) {
                    // An open cell and row are completed by the end of the table, so
                    // "<tr><td>a</table>" still gives one row with one cell.
                    closeCell();
                    if (rowOpen && !row.empty()) {
                        table.rows.push_back(std::move(row));
                    }
                    break;
                }
            } else if (depth > 1) {
                continue;
            } else if (n == "tr") {
                if (tag.closing) {
                    closeCell();
                    // The row goes into the table once: cells that follow
                    // without a new "tr" start a fresh row instead of
                    // re-adding a copy of this one at every stray "</tr>".
                    if (!row.empty()) {
                        table.rows.push_back(std::move(row));
                        row.clear();
                    }
                    rowOpen = false;
                } else {
                    row.clear();
                    rowOpen = true;
                }
            } else if (n == "td" || n == "th") {
                // A new cell also ends the one before it, so markup that leaves out "</td>" reads
                // the same.
                closeCell();
                if (!tag.closing) {
                    // The cell takes the format in force around the table. Inline tags inside the
                    // cell do not change it; only a header cell adds bold.
                    cell.format = current_;
                    if (n == "th") {
                        cell.format.bold = true;
                    }
                    cell.isHeader = n == "th";
                    readHtmlBackground(tag.attributes, cell.hasBackground, cell.background);
                    cellOpen = true;
                }
            } else if (n == "br" && cellOpen) {
                cell.text.append('\n');
            }
        }
        table.lineIndex = saturated(static_cast<std::int64_t>(out_.lineInfos.size()));
        out_.tables.push_back(std::move(table));
        // Cleared so that an alignment or heading level set before the table does not stick to the
        // line it occupies.
        line_ = RyRichLineInfo();
        emitLineBreak();
    }

    std::string_view in_;
    std::size_t pos_ = 0;
    const std::size_t lastGt_;
    // Text with its blanks already shrunk but its entities not yet decoded.
    std::string pending_;
    RyRichFormat current_;
    std::vector<RyRichFormat> stack_;
    // Attributes of the line still being built; they reach out_ only when that line is filed.
    RyRichLineInfo line_;
    std::vector<OpenList> lists_;
    std::size_t settledRuns_ = 0;
    RyRichContent out_;
};

}  // namespace

RyRichContent parseRichHtml(std::string_view html)
{
    return HtmlReader(html).run();
}

// Finds "name=" in any letter case and returns the value in its original case: from "HREF='x y'
// id=2", "href" gives "x y" and "id" gives "2". A missing attribute, an empty value and an
// unclosed quote all give an empty string, so callers cannot tell them apart.
RyString readHtmlAttribute(std::string_view attributes, std::string_view name)
{
    const RyString key = lowerCased(name) + "=";
    const std::size_t at = lowerCased(attributes).view().find(key.view());
    if (at == std::string_view::npos) {
        return RyString();
    }
    const std::size_t start = at + key.size();
    if (start >= attributes.size()) {
        return RyString();
    }
    const char quote = attributes[start];
    if (quote == '"' || quote == '\'') {
        const std::size_t close = attributes.find(quote, start + 1);
        if (close == std::string_view::npos) {
            return RyString();
        }
        return RyString(attributes.substr(start + 1, close - start - 1));
    }
    // An unquoted value ends at the first blank or ">", or else at the end of the text.
    const std::size_t end = attributes.find_first_of(" \t\r\n>", start);
    return RyString(attributes.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
}

// Level 1 gives 24 points and level 6 gives 8. Any other level gives 0, which in a run format
// means the edit's own size.
int headingFontSize(int level)
{
    static constexpr int kSizes[] = {24, 18, 14, 12, 10, 8};
    return level >= 1 && level <= 6 ? kSizes[level - 1] : 0;
}
