// style_sheet_fuzz: the first byte picks a widget class chain and a built-in
// parent text; the rest is style text. Every text reader must return without
// throwing, a parse must write at most one warning line, every rule's order
// must lie below its sheet's next order, and the text as a widget's own sheet
// under that parent must resolve within the clamps for every state mask.
#include "core/base/RyLogger.h"
#include "core/gui/style/RyStyleResolution.h"
#include "core/gui/style/RyStyleSheet.h"
#include "core/gui/style/RyStyleText.h"
#include "core/gui/style/RyStyleValues.h"

#include "tests/core/gui/style/BuiltInStyleTexts.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace {

// Raised by the logger callback and running on across inputs, so runStyleInput compares two
// readings instead of expecting a fixed value.
std::atomic<int> styleFuzzLines{0};

// Aborts instead of throwing, so a broken rule ends the process as a crash the fuzzer records, in
// builds with NDEBUG too.
void require(bool condition)
{
    if (!condition)
        std::abort();
}

void checkOrders(const RyStyleSheet& sheet)
{
    for (const RyStyleRule& rule : sheet.rules())
        require(rule.order >= 0 && rule.order < sheet.nextOrder());
}

struct StyleFuzzChain {
    const char* className;
    RyList<RyString> hierarchy;
};

// Taken modulo 4, every control byte has a chain; the table is static, which keeps the returned
// reference valid after the call.
const StyleFuzzChain& chainFor(std::uint8_t control)
{
    static const StyleFuzzChain chains[] = {
        {"RyWidget", {"RyWidget", "RyObject"}},
        {"RyLabel", {"RyLabel", "RyFrame", "RyWidget", "RyObject"}},
        {"RyPushButton", {"RyPushButton", "RyWidget", "RyObject"}},
        {"RyScrollBar", {"RyScrollBar", "RyWidget", "RyObject"}},
    };
    return chains[control % 4];
}

// Checks one input from the single readers up to full resolution. The uses of the control bits
// overlap: 0x47 gives chain 3 (RyScrollBar), built-in text 17 modulo the table size, the object
// name "name" and, further down, state mask 7.
void runStyleInput(std::uint8_t control, std::string_view text)
{
    const RyString stripped = stripStyleComments(text);
    require(stripped.size() <= text.size());
    (void)splitStyleSelectors(text);
    (void)splitStyleValue(text);
    (void)parseStyleLength(text, 5);
    (void)parseStyleSelector(text);
    (void)parseBoxShadow(text);
    (void)parseBoxShorthand(text);
    (void)parseFontWeight(text, 400);
    (void)cleanStyleFontFamily(text);
    const std::optional<RyStyleColor> color = tryParseColor(text);
    if (color)
        require(color->alpha >= 0.0f && color->alpha <= 1.0f);
    // parseColor must throw exactly when tryParseColor gave nothing. Only the two types caught
    // here count as a refusal; another exception leaves this function and aborts in the entry
    // point.
    bool threw = false;
    try {
        (void)parseColor(text);
    } catch (const std::invalid_argument&) {
        threw = true;
    } catch (const std::out_of_range&) {
        threw = true;
    }
    require(threw == !color.has_value());

    const int before = styleFuzzLines.load();
    RyStyleSheet raw;
    const RyStyleParseReport report = raw.parse(text);
    // However many problems the report counts, the parse may log only one line, and none when the
    // count is 0.
    require(styleFuzzLines.load() - before == (report.count > 0 ? 1 : 0));
    checkOrders(raw);

    const StyleFuzzChain& chain = chainFor(control);
    RyStyleSheet parentDefault;
    parentDefault.parse(kBuiltInStyleTexts[(control >> 2) % kBuiltInStyleTexts.size()].text, RyStyleOrigin::BuiltIn);
    RyStyleSheet own;
    own.parse(wrapStyleSheetText(chain.className, RyString(text)).view());
    checkOrders(own);
    RyStyleSheet effective;
    buildEffectiveStyleSheet(effective, {{&parentDefault, nullptr}, {nullptr, &own}});
    checkOrders(effective);
    // The count must be the plain sum: 12 parent rules and 3 of the widget's own give 15, even
    // where selectors repeat.
    require(effective.rules().size() == parentDefault.rules().size() + own.rules().size());

    const RyList<RyString> names = styleClassNamesFor(chain.hierarchy);
    const RyString objectName((control & 0x40) ? "name" : "");
    // The one-walk lookup the resolution uses must answer like one lookup
    // per name, for every name the sheet holds.
    std::vector<RyString> properties;
    for (const RyStyleRule& rule : effective.rules())
        for (const auto& [name, value] : rule.properties())
            properties.push_back(name);
    // std::unique drops only neighbouring repeats, so the names are sorted first; afterwards
    // properties[i] and many[i] stand for the same name.
    std::sort(properties.begin(), properties.end());
    properties.erase(std::unique(properties.begin(), properties.end()), properties.end());
    const RyList<RyString> aliases = styleSelectorAliases(names);
    // The second mask is the low five bits of the control byte; it may also be 0, which merely
    // repeats the check.
    for (std::int32_t mask : {0, int(control) & 31}) {
        std::vector<RyStyleMatch> many;
        RyStyleSheet::matchCandidates(effective.candidates(aliases, objectName, mask), properties, many);
        for (std::size_t i = 0; i < properties.size(); ++i) {
            const RyStyleMatch one = effective.match(names, objectName, mask, properties[i]);
            require(one.value == many[i].value && one.stateRuleTaken == many[i].stateRuleTaken &&
                    one.builtIn == many[i].builtIn && one.specificity == many[i].specificity);
        }
    }
    // Five state bits give 32 masks, and all are tried because a state rule may apply under one
    // combination alone.
    for (std::int32_t mask = 0; mask < 32; ++mask) {
        const RyResolvedStyle s = resolveStyle(&effective, names, objectName, mask, RyFont());
        require(s.borderWidth >= 0 && s.borderWidth <= 20);
        for (std::int32_t r : {s.borderRadius, s.topLeftRadius, s.topRightRadius, s.bottomRightRadius,
                               s.bottomLeftRadius})
            require(r >= 0 && r <= 32);
        require(s.minWidth >= 0 && s.minHeight >= 0 && s.maxWidth >= 0 && s.maxHeight >= 0);
        require(s.backgroundAlpha >= 0.0f && s.backgroundAlpha <= 1.0f);
        require(s.font.pointSize() >= 1);
        require(s.background.clamped() == s.background && s.textColor.clamped() == s.textColor);
    }
    (void)effective.valueFor(RyString(chain.className), RyString("color"));
}

} // namespace

// libFuzzer calls this once before the first input, so the callback is registered a single time; a
// second registration would count each line twice and break the warning check.
extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    RyLogger::setConsoleEnabled(false);
    RyLogger::instance().addCallback([](const std::string& line) {
        if (line.find("[ry.gui.style]") != std::string::npos)
            styleFuzzLines.fetch_add(1);
    });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    // Byte 0 is the control byte, so an empty input has nothing to read; a single byte is valid
    // and gives empty text.
    if (size < 1)
        return 0;
    const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
    try {
        runStyleInput(data[0], text);
    } catch (...) {
        std::abort();
    }
    return 0;
}
