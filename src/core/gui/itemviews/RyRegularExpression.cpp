/*
 * Compiles the pattern once at construction and answers each search from that compiled form.
 */
#include "core/gui/itemviews/RyRegularExpression.h"

#include "core/platform/text/RegexPattern.h"

#include <string_view>

RyRegularExpression::RyRegularExpression() : RyRegularExpression(RyString()) {}

RyRegularExpression::RyRegularExpression(const RyString& pattern)
    : pattern_(pattern), compiled_(ry::plat::RegexPattern::compile(pattern.toStdString()))
{
    valid_ = compiled_ != nullptr;
}

RyRegularExpression::~RyRegularExpression() = default;
RyRegularExpression::RyRegularExpression(const RyRegularExpression&) = default;
RyRegularExpression& RyRegularExpression::operator=(const RyRegularExpression&) = default;

bool RyRegularExpression::match(const RyString& text) const
{
    // compiled_ is null when compiling failed, so this check must come before the search.
    if (!valid_)
        return false;
    // The view is only good for this statement, as a temporary string behind it dies with it.
    return compiled_->search(std::string_view(text.toStdString())) == ry::plat::PatternSearch::Found;
}
