#include "core/gui/style/RyStyleRule.h"

#include "core/gui/style/RyStyleSheet.h"

#include <bit>

void RyStyleRule::setProperty(const RyString& name, const RyString& value)
{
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
    for (const auto& [name, value] : other.properties)
        properties[name] = value;
}

void RyStyleRule::expandBorder(std::string_view value)
{
    ::expandBorder(properties, value);
}

void RyStyleRule::expandBorderSide(std::string_view name, std::string_view value)
{
    ::expandBorderSide(properties, name, value);
}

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

std::int32_t RyStyleRule::specificity(const RyList<RyString>& aliases) const
{
    std::int32_t score = objectName.isEmpty() ? 0 : 10000;
    if (!className.isEmpty() && className != "*") {
        score += 100;
        const RyString own = normalizeStyleClassName(className);
        const std::size_t n = aliases.size();
        for (std::size_t i = 0; i < n; ++i) {
            if (normalizeStyleClassName(aliases[i]) == own) {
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

const RyString* RyStyleRule::property(const RyString& name) const
{
    const auto found = properties.find(name);
    return found == properties.end() ? nullptr : &found->second;
}
