// RyRegularExpression: the pattern of the sort-filter proxy's expression
// filter, a value type.
//
// Grammar: PCRE2, read as close to ECMAScript as RegexPattern allows
// (case-sensitive, over bytes). The one pattern the system builds itself,
// "^" followed by an escaped literal, means the same in both. A pattern that
// does not compile, or is longer than RegexPattern::kMaxPatternBytes, gives
// an invalid expression; nothing throws. A search runs under RegexPattern's
// step, depth and heap limits, so a hostile pattern or a long text cannot
// exhaust the stack or the time of the GUI thread; a search that reaches a
// limit counts as no occurrence.
//
// Copies share the compiled form. Searching uses its one match block, so
// copies are used on one thread (the GUI thread).
#pragma once

#include "core/types/RyString.h"

#include <memory>

namespace ry::plat {
class RegexPattern;
}

class RyRegularExpression {
public:
    // The empty pattern: valid, and found in every text.
    RyRegularExpression();
    explicit RyRegularExpression(const RyString& pattern);
    ~RyRegularExpression();
    RyRegularExpression(const RyRegularExpression&);
    RyRegularExpression& operator=(const RyRegularExpression&);

    const RyString& pattern() const noexcept { return pattern_; }
    bool isValid() const noexcept { return valid_; }

    // True when the expression occurs anywhere in `text` (a search, not a
    // whole-text match). False for an invalid expression and when a limit
    // was reached.
    bool match(const RyString& text) const;

private:
    RyString pattern_;
    std::shared_ptr<ry::plat::RegexPattern> compiled_;
    bool valid_ = false;
};
