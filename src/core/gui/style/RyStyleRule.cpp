/*
 * Holds one selector's declarations and decides whether and how strongly the selector applies to a
 * widget. Copies of a rule share one property map; each change goes through writableProperties_,
 * which detaches the map first. Shorthands are split when stored, so lookups ask for the long
 * names.
 */
#include "core/gui/style/RyStyleRule.h"

#include <bit>

namespace {

// a == b once both are in normalizeStyleClassName form, without building
// either form: specificity runs this for every candidate rule and alias.
bool sameNormalizedStyleClass(std::string_view a, std::string_view b) noexcept
{
    const bool qa = !a.empty() && a.front() == 'Q';
    const bool qb = !b.empty() && b.front() == 'Q';
    if (qa == qb)
        return a == b;
    // One side is "Q<rest>", standing for "Ry<rest>"; the other must read so.
    const std::string_view q = qa ? a : b;
    const std::string_view other = qa ? b : a;
    // "QLabel" and "RyLabel" have 6 and 7 characters and agree after their prefixes. starts_with
    // comes first so that substr(2) cannot throw inside this noexcept function.
    return other.size() == q.size() + 1 && other.starts_with("Ry") && other.substr(2) == q.substr(1);
}

} // namespace

const RyStyleProperties& RyStyleRule::properties() const noexcept
{
    static const RyStyleProperties empty;
    return properties_ ? *properties_ : empty;
}

RyStyleProperties& RyStyleRule::writableProperties_()
{
    // Writing to a map that another copy still holds would change that copy's rule too. The count
    // is read without a lock, so no other thread may copy this rule meanwhile.
    if (!properties_ || properties_.use_count() > 1)
        properties_ = std::make_shared<RyStyleProperties>(properties());
    return *properties_;
}

void RyStyleRule::setProperty(const RyString& name, const RyString& value)
{
    RyStyleProperties& properties = writableProperties_();
    const std::string_view n = name.view();
    if (n == "background") {
        properties[RyString("background-color")] = value;
    } else if (n == "border") {
        ::expandBorder(properties, value.view());
    } else if (n == "border-top" || n == "border-right" || n == "border-bottom" || n == "border-left") {
        ::expandBorderSide(properties, n, value.view());
    } else {
        properties[name] = value;
    }
}

void RyStyleRule::mergeProperties(const RyStyleRule& other)
{
    // Returning here keeps an empty source from detaching or creating a map.
    if (other.properties().empty())
        return;
    RyStyleProperties& properties = writableProperties_();
    for (const auto& [name, value] : other.properties())
        properties[name] = value;
}

void RyStyleRule::expandBorder(std::string_view value)
{
    ::expandBorder(writableProperties_(), value);
}

void RyStyleRule::expandBorderSide(std::string_view name, std::string_view value)
{
    ::expandBorderSide(writableProperties_(), name, value);
}

// Does not look at `states`; the caller has to test them. A rule for "QLabel" matches a "RyLabel"
// widget only if the list holds the "Q" spelling as well.
bool RyStyleRule::matches(const RyList<RyString>& classNames, const RyString& objectName) const
{
    if (!this->objectName.isEmpty() && this->objectName != objectName)
        return false;
    if (className.isEmpty() || className == "*")
        return true;
    for (const RyString& name : classNames)
        if (name == className)
            return true;
    return false;
}

// With the aliases RyButton, QButton, RyWidget, QWidget, a rule for either button spelling scores
// 100 + 4, one for RyWidget 100 + 2. One state bit lifts the latter to 112, above the plain button
// rule; an object name outweighs both.
std::int32_t RyStyleRule::specificity(const RyList<RyString>& aliases) const
{
    std::int32_t score = objectName.isEmpty() ? 0 : 10000;
    if (!className.isEmpty() && className != "*") {
        score += 100;
        const std::size_t n = aliases.size();
        for (std::size_t i = 0; i < n; ++i) {
            if (sameNormalizedStyleClass(aliases[i].view(), className.view())) {
                // The list is a widget's class chain and its aliases, a few
                // dozen names at most; the int conversion cannot overflow.
                score += static_cast<std::int32_t>(n - i);
                break;
            }
        }
    }
    score += 10 * std::popcount(static_cast<std::uint32_t>(states));
    return score;
}

// The pointer leads into the shared map, so use it before the rule is changed or destroyed.
const RyString* RyStyleRule::property(const RyString& name) const
{
    if (!properties_)
        return nullptr;
    const auto found = properties_->find(name);
    return found == properties_->end() ? nullptr : &found->second;
}
