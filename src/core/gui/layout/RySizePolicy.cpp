/*
 * Works out how a layout item may stretch or shrink and answers the layouts' growth questions from
 * that. An item goes through itemSizePolicy: a spacer hands over its own pair, while a widget gets
 * its class default, overridden by its properties. Defaults and overrides both travel as text and
 * meet in sizePolicyFromName. The one thing that changes between calls is the record of warnings
 * already logged.
 */
#include "core/gui/layout/RySizePolicy.h"

#include "core/base/RyLogStream.h"
#include "core/gui/layout/RyLayoutItem.h"
#include "core/gui/layout/RySpacerItem.h"
#include "core/gui/base/RyWidget.h"
#include "core/types/RyAny.h"

#include <set>
#include <string>
#include <utility>

namespace {

constexpr const char* kSizePolicyCategory = "ry.core.gui.layout";

std::string trimBlanks(const std::string& text)
{
    const char* blanks = " \t\n\r";
    const auto first = text.find_first_not_of(blanks);
    // Text of blanks alone must leave here: substr with npos as its start would throw.
    if (first == std::string::npos) {
        return {};
    }
    const auto last = text.find_last_not_of(blanks);
    // " Fixed " gives first 1 and last 5, so five characters are kept.
    return text.substr(first, last - first + 1);
}

// One warning per widget and property name. Keyed by serial, so a new widget
// at a dead one's address warns again; the set is cleared when it grows large
// so a stream of faulty widgets cannot grow it without bound.
bool firstBadPolicyRead(const RyWidget* widget, const char* name)
{
    static std::set<std::pair<std::uint64_t, std::string>> warned;
    // After a clear, a widget that was already reported can warn once more.
    if (warned.size() >= 1024) {
        warned.clear();
    }
    // emplace reports true only when the pair was not in the set yet.
    return warned.emplace(widget->serial(), name).second;
}

RyString policyText(const RyWidget* widget, const char* name, const RyString& fallback)
{
    if (!widget->hasProperty(name)) {
        return fallback;
    }
    const RyAny value = widget->property(name);
    // The type is checked before get, so a value of another type ends in the fallback and is never
    // read as text.
    if (value.typeName() != ry::plat::typeNameOf<RyString>()) {
        if (firstBadPolicyRead(widget, name)) {
            RY_LOG_WARNING(kSizePolicyCategory) << "Size policy property " << name << " of "
                                                << widget->className().toStdString()
                                                << " is not a text; using the class default";
        }
        return fallback;
    }
    return value.get<RyString>();
}

}  // namespace

RyString sizePolicyName(RySizePolicy policy)
{
    switch (policy) {
    case RySizePolicy::Fixed:
        return "Fixed";
    case RySizePolicy::Minimum:
        return "Minimum";
    case RySizePolicy::MinimumExpanding:
        return "MinimumExpanding";
    case RySizePolicy::Maximum:
        return "Maximum";
    case RySizePolicy::Expanding:
        return "Expanding";
    case RySizePolicy::Ignored:
        return "Ignored";
    // Catches Preferred itself and unlisted values, so a stored 2 comes back as Preferred (5)
    // after a trip through its name.
    default:
        return "Preferred";
    }
}

RySizePolicy sizePolicyFromName(const RyString& name)
{
    std::string text = trimBlanks(name.toStdString());
    // The last colon counts: "RySizePolicy::Expanding" is cut down to "Expanding", and "Fixed:" to
    // an empty text, which matches no name.
    const auto colon = text.rfind(':');
    if (colon != std::string::npos) {
        text = trimBlanks(text.substr(colon + 1));
    }
    static const std::pair<const char*, RySizePolicy> kNames[] = {
        {"Fixed", RySizePolicy::Fixed},
        {"Minimum", RySizePolicy::Minimum},
        {"Maximum", RySizePolicy::Maximum},
        {"Preferred", RySizePolicy::Preferred},
        {"MinimumExpanding", RySizePolicy::MinimumExpanding},
        {"Expanding", RySizePolicy::Expanding},
        {"Ignored", RySizePolicy::Ignored},
    };
    // Whole texts are compared, so "Minimum" cannot catch "MinimumExpanding" and the order of the
    // table does not matter.
    for (const auto& [spelling, policy] : kNames) {
        if (text == spelling) {
            return policy;
        }
    }
    return RySizePolicy::Minimum;
}

RySizePolicyPair defaultSizePolicyForClass(const RyWidget* widget)
{
    if (widget == nullptr) {
        return {};
    }
    // The table names classes that do not exist (yet) as well: the defaults
    // are looked up by name, so a later class of that name gets its row.
    struct Row {
        std::initializer_list<const char*> names;
        RySizePolicyPair pair;
    };
    static const Row kRows[] = {
        {{"RyPushButton", "RyToolButton", "RyCheckBox", "RyRadioButton"},
         {RySizePolicy::Minimum, RySizePolicy::Fixed}},
        {{"RyLineEdit"}, {RySizePolicy::Expanding, RySizePolicy::Fixed}},
        {{"RyComboBox", "RySpinBox", "RyDoubleSpinBox"}, {RySizePolicy::Preferred, RySizePolicy::Fixed}},
        {{"RyProgressBar", "RySlider"}, {RySizePolicy::Expanding, RySizePolicy::Fixed}},
        {{"RyScrollArea", "RySplitter", "RyTabWidget", "RyToolBox", "RyStackedWidget", "RyTextEdit",
          "RyPlainTextEdit"},
         {RySizePolicy::Expanding, RySizePolicy::Expanding}},
    };
    // The name is compared exactly and base classes are not searched, so a subclass needs a row of
    // its own to share its parent's defaults.
    const std::string name = widget->className().toStdString();
    for (const Row& row : kRows) {
        for (const char* candidate : row.names) {
            if (name == candidate) {
                return row.pair;
            }
        }
    }
    return {};
}

RySizePolicyPair widgetSizePolicy(const RyWidget* widget)
{
    // May run before the null check because the class lookup accepts null itself.
    const RySizePolicyPair defaults = defaultSizePolicyForClass(widget);
    if (widget == nullptr) {
        return defaults;
    }
    // The default is turned into its name and parsed back below, which loses nothing as long as
    // the table holds named policies only. A text property with an unknown word therefore yields
    // Minimum, not the class default.
    const RyString horizontal = policyText(widget, "HorizontalPolicy", sizePolicyName(defaults.horizontal));
    const RyString vertical = policyText(widget, "VerticalPolicy", sizePolicyName(defaults.vertical));
    return {sizePolicyFromName(horizontal), sizePolicyFromName(vertical)};
}

RySizePolicyPair itemSizePolicy(const RyLayoutItem* item)
{
    if (item == nullptr) {
        return {};
    }
    if (const RySpacerItem* spacer = item->spacerItem()) {
        return {spacer->horizontalPolicy(), spacer->verticalPolicy()};
    }
    // An item whose widget is gone passes null here and ends up as (Preferred, Preferred).
    return widgetSizePolicy(item->widget());
}

bool itemCanGrow(const RyLayoutItem* item, bool horizontal)
{
    if (item == nullptr) {
        return false;
    }
    const RySizePolicyPair pair = itemSizePolicy(item);
    const RySizePolicy policy = horizontal ? pair.horizontal : pair.vertical;
    // A RyPushButton without overrides is (Minimum, Fixed): 1 has the grow bit, so it can widen,
    // while 0 has neither bit, so its height stays.
    return sizePolicyHasBit(policy, 1) || sizePolicyHasBit(policy, 8);
}

bool itemExpands(const RyLayoutItem* item, bool horizontal)
{
    if (item == nullptr) {
        return false;
    }
    const RySizePolicyPair pair = itemSizePolicy(item);
    // Ignored (13 = 8 + 4 + 1) lacks bit 2: such an item can grow but does not count as expanding.
    return sizePolicyHasBit(horizontal ? pair.horizontal : pair.vertical, 2);
}

std::int32_t maxExtentForPolicy(std::int32_t hint, RySizePolicy policy)
{
    return (policy == RySizePolicy::Fixed || policy == RySizePolicy::Maximum) ? hint : 2147483647;
}
