/*
 * Exercises the HTML reader that turns markup into runs of formatted text, one info record per
 * line, and tables. Small inputs are compared with complete expected results, attribute reading is
 * checked by itself, and large or randomly mutated inputs go through shared invariant checkers
 * that return an empty string on success. Expected data starts from default structs and changes
 * what a case is about, so a case also pins the fields it does not mention.
 */
#include "core/gui/text/RyRichHtml.h"

#include "fuzz/RichTextInvariants.h"

#include <gtest/gtest.h>

#include <functional>
#include <random>
#include <string>
#include <vector>

namespace {

RyRichFormat plain()
{
    return RyRichFormat();
}

// Lets the callback change a default format, so whatever the callback leaves alone is expected at
// its default.
RyRichFormat with(const std::function<void(RyRichFormat&)>& change)
{
    RyRichFormat f;
    change(f);
    return f;
}

const RyRichFormat kBold = with([](RyRichFormat& f) { f.bold = true; });

RyRichLineInfo lineInfo(const std::function<void(RyRichLineInfo&)>& change)
{
    RyRichLineInfo l;
    change(l);
    return l;
}

// A header cell is expected to have a bold format, which is why the flag sets two fields. The text
// goes in as given, with no reference decoded and no blank trimmed.
RyRichTableCell cell(const char* text, bool header)
{
    RyRichTableCell c;
    c.text = text;
    c.isHeader = header;
    c.format.bold = header;
    return c;
}

TEST(RyRichHtmlTest, EdgeCases)
{
    // The expected lines have one entry more than there are line feeds in the runs. Two paragraphs
    // give two line feed runs and so three infos, the last one for the empty line after the second
    // paragraph. Even empty input has one line.
    struct Case {
        const char* name;
        const char* html;
        std::vector<RyRichRun> runs;
        std::vector<RyRichLineInfo> lines;
        std::vector<RyRichTable> tables;
    };
    RyRichTable table;
    table.lineIndex = 0;
    table.rows = {{cell("H1", true), cell("H2", true)}, {cell("a &amp; b", false), cell("  c  ", false)}};
    // Expected for a bgcolor that names no colour: hasBackground stays false and the table is
    // otherwise a default one.
    RyRichTable noBackground;
    noBackground.lineIndex = 0;
    noBackground.rows = {{cell("x", false)}};
    // Besides its href, a link brings underline and a set blue colour, so its run differs from a
    // plain one in four fields.
    const RyRichFormat link = with([](RyRichFormat& f) {
        f.underline = true;
        f.hasColor = true;
        f.color = RyPaintColor(0, 0, 238);
        f.href = "x";
    });

    const Case cases[] = {
        {"blanks collapse", "Hello  \n\t world ", {{"Hello world ", plain()}}, {{}}, {}},
        {"a lone < is text", "a < b", {{"a < b", plain()}}, {{}}, {}},
        {"paragraphs end lines",
         "<p>A</p><p>B</p>",
         {{"A", plain()}, {"\n", plain()}, {"B", plain()}, {"\n", plain()}},
         {{}, {}, {}},
         {}},
        {"text before a paragraph ends its own line",
         "x<p>A</p>",
         {{"x", plain()}, {"\n", plain()}, {"A", plain()}, {"\n", plain()}},
         {{}, {}, {}},
         {}},
        {"empty input", "", {}, {{}}, {}},
        {"line breaks in the current format, two give an empty line",
         "<b>a<br><br/>b",
         {{"a", kBold}, {"\n", kBold}, {"\n", kBold}, {"b", kBold}},
         {{}, {}, {}},
         {}},
        {"heading",
         "<h1>T</h1>x",
         {{"T", with([](RyRichFormat& f) {
               // A level 1 heading is bold at size 24. The line feed that ends it already has the
               // plain format again, and the heading level is noted on its line rather than in the
               // run.
               f.bold = true;
               f.fontSize = 24;
           })},
          {"\n", plain()},
          {"x", plain()}},
         {lineInfo([](RyRichLineInfo& l) { l.headingLevel = 1; }), {}},
         {}},
        {"numbered list from 3",
         "<ol start=3><li>a</li><li>b</li></ol>",
         {{"a", plain()}, {"\n", plain()}, {"b", plain()}, {"\n", plain()}},
         {lineInfo([](RyRichLineInfo& l) {
              // Kind 2 is a numbered item. Counting begins at the start attribute, so the items
              // get 3 and 4. The line left after the last item keeps indent 1 but has neither kind
              // nor number.
              l.listKind = 2;
              l.listNumber = 3;
              l.indent = 1;
          }),
          lineInfo([](RyRichLineInfo& l) {
              l.listKind = 2;
              l.listNumber = 4;
              l.indent = 1;
          }),
          lineInfo([](RyRichLineInfo& l) { l.indent = 1; })},
         {}},
        {"nested bulleted item",
         "<ul><li>a<ul><li>b</li></ul></li></ul>",
         {{"a", plain()}, {"\n", plain()}, {"b", plain()}, {"\n", plain()}},
         {lineInfo([](RyRichLineInfo& l) {
              // Kind 1 is a bulleted item, and indent counts the open lists, so the inner item has
              // 2. The empty line after it is also expected at 2, although both lists are closed
              // by the end of the input.
              l.listKind = 1;
              l.indent = 1;
          }),
          lineInfo([](RyRichLineInfo& l) {
              l.listKind = 1;
              l.indent = 2;
          }),
          lineInfo([](RyRichLineInfo& l) { l.indent = 2; })},
         {}},
        {"link and image without alt",
         "<a href=\"x\">L</a><img src=y>",
         {{"L", link}, {"[image]", plain()}},
         {{}},
         {}},
        {"font sizes 7 and 9",
         "<font size=7>a</font><font size=9>b</font>",
         {{"a", with([](RyRichFormat& f) { f.fontSize = 36; })}, {"b", plain()}},
         {{}},
         {}},
        {"closing tags restore the last saved format",
         "<b>1<i>2</b>3</i>4",
         {{"1", kBold},
          {"2", with([](RyRichFormat& f) {
               // Opening b saves plain and opening i saves bold. The closing b then restores bold
               // for "3", and the closing i restores plain for "4": a closing tag takes the last
               // saved format, whatever its own name is.
               f.bold = true;
               f.italic = true;
           })},
          {"3", kBold},
          {"4", plain()}},
         {{}},
         {}},
        {"table with a header row, raw cell text",
         "<table><tr><th>H1</th><th>H2</th></tr><tr><td>a &amp; b</td><td>  c  </td></tr></table>after",
         {{"\n", plain()}, {"after", plain()}},
         {{}, {}},
         {table}},
        {"an unreadable bgcolor leaves the background off",
         "<table bgcolor=nope><tr><td>x</td></tr></table>",
         {{"\n", plain()}},
         {{}, {}},
         {noBackground}},
        {"a comment ends at its first >", "a<!-- x > y -->b", {{"a y -->b", plain()}}, {{}}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const RyRichContent got = parseRichHtml(c.html);
        // The comparison of whole vectors covers the formats as well. The size and text checks
        // after it show where a mismatch lies, and stopping at the shorter size keeps the indexing
        // within both vectors.
        EXPECT_TRUE(got.runs == c.runs);
        EXPECT_EQ(got.runs.size(), c.runs.size());
        for (std::size_t i = 0; i < std::min(got.runs.size(), c.runs.size()); ++i) {
            EXPECT_EQ(got.runs[i].text, c.runs[i].text) << "run " << i;
        }
        EXPECT_TRUE(got.lineInfos == c.lines);
        EXPECT_TRUE(got.tables == c.tables);
    }
}

TEST(RyRichHtmlTest, AttributesAndBackgrounds)
{
    struct Case {
        const char* attributes;
        const char* name;
        const char* value;
    };
    // Names match without regard to case. An empty answer covers several situations alike: no such
    // attribute, nothing after the equals sign, a blank before it, or a quote that is never
    // closed.
    const Case cases[] = {
        {"href=\"A b\"", "HREF", "A b"},
        {"x='1' size=3>", "size", "3"},
        {"data-size=4", "size", "4"},
        {"size = 4", "size", ""},
        {"title=\"size=5\"", "size", "5\""},
        {"alt=\"unclosed", "alt", ""},
        {"alt=", "alt", ""},
        {"", "alt", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.attributes);
        EXPECT_EQ(readHtmlAttribute(c.attributes, c.name), RyString(c.value));
    }

    // The values are chosen to cross limits and to compete: border -5 and padding 1000 must be
    // clamped, and where bgcolor and a style background are both given, the blue from the style
    // must win over the red.
    const RyRichContent content = parseRichHtml(
        "<table border=-5 cellpadding=1000 bgcolor=#f00 style=\"background-color: #00f\">"
        "<tr><td bgcolor=lime>a<br>b</td><th style='x; background-color:rgb(1,2,3)'>h</th></tr></table>");
    ASSERT_EQ(content.tables.size(), 1u);
    const RyRichTable& t = content.tables[0];
    EXPECT_EQ(t.border, 0) << "clamped";
    EXPECT_EQ(t.cellPadding, 64) << "clamped";
    EXPECT_TRUE(t.hasBackground);
    EXPECT_EQ(t.background, RyPaintColor(0, 0, 255));
    ASSERT_EQ(t.rows.size(), 1u);
    ASSERT_EQ(t.rows[0].size(), 2u);
    // A line break tag inside a cell becomes a line feed within that cell's text.
    EXPECT_EQ(t.rows[0][0].text, RyString("a\nb"));
    EXPECT_EQ(t.rows[0][0].background, RyPaintColor(0, 255, 0));
    // The declaration "x" has no value and is passed over; the background after it still counts.
    EXPECT_EQ(t.rows[0][1].background, RyPaintColor(1, 2, 3));
    // A number too large for an int leaves the default of 1 in place, while 40 can be read and is
    // clamped to the upper limit 16.
    EXPECT_EQ(parseRichHtml("<table border=99999999999>").tables.at(0).border, 1) << "unreadable: default";
    EXPECT_EQ(parseRichHtml("<table border=40>").tables.at(0).border, 16);
    EXPECT_EQ(headingFontSize(6), 8);
    EXPECT_EQ(headingFontSize(7), 0);
}

// Opens 300 bold tags although 256 formats can be saved, the first of them plain. Tags beyond the
// cap still leave the text bold but save nothing, so the 256th closing tag takes the last entry
// and returns to plain. The number written after each closing tag identifies it, which is how the
// loop knows what format to expect.
TEST(RyRichHtmlTest, FormatStackIsCappedAt256)
{
    std::string html;
    for (int i = 0; i < 300; ++i) {
        html += "<b>";
    }
    html += "x";
    for (int i = 1; i <= 300; ++i) {
        html += "</b>" + std::to_string(i);
    }
    const RyRichContent content = parseRichHtml(html);
    for (const RyRichRun& run : content.runs) {
        if (run.text == RyString("x")) {
            EXPECT_TRUE(run.format.bold);
            continue;
        }
        const int closed = std::stoi(run.text.toStdString());
        SCOPED_TRACE(closed);
        EXPECT_EQ(run.format.bold, closed < 256) << "bold ends at the 256th closing tag";
    }
    // One run for "x" and one after each of the 300 closing tags: neighbours stay separate runs
    // even when their formats are equal.
    EXPECT_EQ(content.runs.size(), 301u);
}

TEST(RyRichHtmlTest, MendedInputs)
{
    // A reference that decodes to a line feed stays inside its line.
    const RyRichContent feed = parseRichHtml("a&#10;b<img alt='x\ny'>");
    // Both the decoded line feed and the raw one inside alt come out as a blank. Left as they are,
    // they would put a line feed in a run without a matching line info.
    EXPECT_EQ(feed.lineInfos.size(), 1u);
    EXPECT_EQ(feed.runs.at(0).text, RyString("a b"));
    EXPECT_EQ(feed.runs.at(1).text, RyString("x y"));

    // A stray closing row tag adds nothing; cells after a closed row start a
    // new one instead of re-adding the old.
    const RyRichContent rows = parseRichHtml("<table><tr><td>a</tr></tr><td>b</tr><td>c</tr></table>");
    ASSERT_EQ(rows.tables.size(), 1u);
    // The rows are a, b and c; an empty row for the stray closing tag would make four.
    ASSERT_EQ(rows.tables[0].rows.size(), 3u);
    EXPECT_EQ(rows.tables[0].rows[1].at(0).text, RyString("b"));
    EXPECT_EQ(rows.tables[0].rows[1].size(), 1u);

    // Overlong family and link texts are ignored rather than copied into
    // every run.
    const std::string face(kMaxRichFamilyBytes + 1, 'F');
    // One byte past the limit is the shortest text that must be dropped. The run is still
    // underlined, so the link tag takes effect and just its target is left out.
    const std::string href(kMaxRichHrefBytes + 1, 'h');
    const RyRichContent longs = parseRichHtml("<font face=" + face + "><a href=" + href + ">x");
    EXPECT_TRUE(longs.runs.at(0).format.fontFamily.isEmpty());
    EXPECT_TRUE(longs.runs.at(0).format.href.isEmpty());
    EXPECT_TRUE(longs.runs.at(0).format.underline);
}

TEST(RyRichHtmlTest, HostileInputsStayLinear)
{
    // Each would take minutes if a step rescanned the rest of the input.
    const std::size_t n = 1 << 18;
    struct Case {
        const char* name;
        std::string html;
    };
    // Dividing n by the length of the repeated piece, here 9 bytes, keeps the whole input near n
    // bytes.
    std::string rows = "<table><tr>";
    for (std::size_t i = 0; i < n / 9; ++i) {
        rows += "<td></tr>";
    }
    // Puts n blanks in front of a single letter and then opens block after block. A reader that
    // searched the earlier text at each block would walk n bytes n / 3 times.
    std::string blocks = "<img alt='" + std::string(n, ' ') + "x'>";
    for (std::size_t i = 0; i < n / 3; ++i) {
        blocks += "<p>";
    }
    const Case cases[] = {
        {"lone <", std::string(n, '<')},
        {"deep nesting", [&] {
             std::string s;
             for (std::size_t i = 0; i < n / 3; ++i) {
                 s += "<b>";
             }
             return s + "x";
         }()},
        {"cells after closed rows", rows},
        {"block ends after a long run", blocks},
        {"many tables", [&] {
             std::string s;
             for (std::size_t i = 0; i < n / 8; ++i) {
                 s += "<table>";
             }
             return s;
         }()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_TRUE(ry::test::richtext::checkHtml(c.html).empty());
    }
}

// The fuzz target's properties over a seeded stream of inputs built from
// the reader's own tags, references and attributes, then mutated.
TEST(RyRichHtmlTest, SeededMutationsKeepTheInvariants)
{
    // Mixes well-formed tags with unbalanced ones, lone delimiters and extreme numbers, such as a
    // list that starts at the smallest int.
    static const char* const kPieces[] = {
        "<b>", "</b>", "<i>", "</i>", "<p>", "</p>", "<div align=center>", "<br>", "<br/>", "<hr>", "<h2>",
        "</h2>", "<ul>", "</ul>", "<ol start=-2147483648>", "</ol>", "<li>", "</li>", "<blockquote>", "<pre>",
        "</pre>", "<code/>", "<table border=7 cellpadding=-1>", "</table>", "<tr>", "</tr>", "<td bgcolor=red>",
        "</td>", "<th>", "<a href=u>", "</a>", "<span style='color: #abc; font-size: 2000000000pt'>", "</span>",
        "<font size=3 color=blue face=Mono>", "<mark>", "<small>", "<big>", "<sub>", "<img alt=\"q\">", "<img>",
        "&amp;", "&lt;", "&#10;", "&#0;", "&#x41;", "&#99999999999;", "&", ";", "<", ">", "/", "'", "\"", " ",
        "\n", "text", "x y", "=", "<!-- c > -->"};
    // The standard fixes the output of mt19937 for a given seed, so each run sees the same inputs
    // and a failure can be repeated. Plain modulo is used because the library's distributions may
    // give different results on different platforms.
    std::mt19937 rng(80119);
    const auto pick = [&](std::size_t n) { return static_cast<std::size_t>(rng() % n); };
    constexpr int kInputs = 100000;
    for (int round = 0; round < kInputs; ++round) {
        // The first byte is a number from 0 to 4, not markup. The mutations below start at index
        // 1, so it stays in that range.
        std::string input(1, static_cast<char>(pick(5)));
        for (std::size_t k = pick(24); k > 0; --k) {
            input += kPieces[pick(std::size(kPieces))];
        }
        // Overwrites up to two bytes with arbitrary values. The size check matters when no piece
        // was added: pick(0) would be a modulo by zero.
        for (std::size_t k = pick(3); k > 0 && input.size() > 1; --k) {
            input[1 + pick(input.size() - 1)] = static_cast<char>(rng());
        }
        const std::string failure = ry::test::richtext::checkInput(input);
        if (!failure.empty()) {
            ADD_FAILURE() << failure << " for input of " << input.size() << " bytes: " << input;
            break;
        }
    }
}

}  // namespace
