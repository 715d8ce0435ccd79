// RyStyleSheet: a parsed style sheet. Its rules (in insertion order) answer
// lookups for a widget's class-name list, object name and state mask with
// specificity and declaration order; its per-class table (selector text to
// property to value, byte-ordered) answers valueFor.
//
// The language: comments ("/* */", "//" to the line end) outside quotes are
// removed; each block runs from the next "{" to the first "}" after it (no
// nesting, no quote awareness); the text before "{" is a comma-separated
// selector list (text between two blocks joins the next list); a body holds
// "name: value" declarations separated by ";" outside quotes and brackets.
// Property names may carry a state affix ("-hover", "focus-", ...), which
// also adds a state rule.
//
// Parsing never fails, throws or rejects text: what cannot be read is
// skipped. Because sheet text may come from outside the program, parse
// writes at most one warning line per call to category "ry.gui.style":
//   "Style sheet: <problem> at offset <n> (<k> problems)"
// naming the first problem with its byte offset in the text after comment
// removal, where a problem is an unterminated block comment, a "{" without
// its "}", a declaration without a colon, or one with an empty name or
// value. Empty selectors and unknown names are not problems.
//
// Work per parse is bounded: a parse stores at most kParseBudget property
// entries (one per declaration a rule takes, plus the properties a state
// rule copies, plus one per rule). A text that needs more, such as a long
// selector list over a long body, keeps what was stored up to the limit and
// stops there, with the problem "sheet too large" at the offset of the block
// where it stopped.
//
// A value: copies are independent. Used on the GUI thread; a sheet that no
// thread changes may be read from several at once.
#pragma once

#include "core/gui/style/RyStyleRule.h"
#include "core/gui/style/RyStyleValues.h"
#include "core/types/RyList.h"
#include "core/types/RyString.h"

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

// Where a sheet's text comes from. BuiltIn marks every rule the parse makes,
// so a widget can tell its class's own look from a theme's.
enum class RyStyleOrigin { Program, BuiltIn };

// The outcome of a lookup beyond its value.
struct RyStyleMatch {
    RyString value;
    // A rule with states was taken as best candidate at some point of the
    // scan (never cleared, so it may stay set after a plain rule won).
    bool stateRuleTaken = false;
    // The winning rule carries the built-in tag (false when nothing matched).
    bool builtIn = false;
    // The winning rule's specificity, or -1 when nothing matched.
    std::int32_t specificity = -1;
};

// First problem of a parse and their number; count 0 when the text is clean.
struct RyStyleParseReport {
    RyString problem;
    std::size_t offset = 0;
    std::size_t count = 0;
};

class RyStyleSheet {
public:
    // Selector text to its properties; entries are shared between sheets
    // (a merge copies pointers) and copied before one of them changes.
    using ClassTable = std::map<RyString, std::shared_ptr<RyStyleProperties>>;

    static constexpr std::size_t kParseBudget = 100000;

    RyStyleSheet() = default;

    // Removes every rule and per-class entry; next order back to 0.
    void clear();
    // Clears the sheet, then adds every block of `text`, tagging each rule
    // with `origin`. Writes the warning line described above when the text
    // has problems and the category is enabled; returns what it found.
    RyStyleParseReport parse(std::string_view text, RyStyleOrigin origin = RyStyleOrigin::Program);
    // The rules of one block: one rule per selector whose selector text is
    // not empty, each taking the next order number (also when the block
    // yields no declaration, in which case the rule is dropped).
    void addRuleBlock(std::string_view selectorList, std::string_view body);
    // One declaration on `rule` (name trimmed and lower-cased, value trimmed;
    // either empty: nothing). A state affix on the name first appends a copy
    // of the rule so far with that state and the bare name; `rule` keeps the
    // full name.
    void applyDeclaration(RyStyleRule& rule, std::string_view name, std::string_view value);
    // Appends `other`: per-class entries overwrite, each rule copied with this
    // sheet's next order number (so later merges win ties).
    void merge(const RyStyleSheet& other);

    // The value of `property` for a widget (empty: no rule gives it). A
    // candidate rule has all its states in `stateMask`, no object name or
    // `objectName`, a class name that is empty, "*" or one of the aliases of
    // `classNames`, and the property; the highest specificity wins, on a tie
    // the rule with the later (or equal) order.
    RyString lookup(const RyList<RyString>& classNames, const RyString& objectName, std::int32_t stateMask,
                    const RyString& property, bool* stateRuleTaken = nullptr) const;
    // The same with the winning rule's details.
    RyStyleMatch match(const RyList<RyString>& classNames, const RyString& objectName, std::int32_t stateMask,
                       const RyString& property) const;
    // The same over an alias list already built with styleSelectorAliases.
    RyStyleMatch matchAliases(const RyList<RyString>& aliases, const RyString& objectName, std::int32_t stateMask,
                              const RyString& property) const;
    // The rules that apply to one widget in one state (states, object and
    // class tested, specificity computed), in rule order, for many property
    // lookups in a row; valid while the sheet is unchanged.
    struct Candidates {
        std::vector<std::pair<const RyStyleRule*, std::int32_t>> rules;
    };
    Candidates candidates(const RyList<RyString>& aliases, const RyString& objectName, std::int32_t stateMask) const;
    // matchAliases over prepared candidates.
    static RyStyleMatch matchCandidates(const Candidates& candidates, const RyString& property);
    // matchCandidates for every name of `sortedProperties` (byte order, no
    // duplicates) in one walk; out[i] answers sortedProperties[i].
    static void matchCandidates(const Candidates& candidates, const std::vector<RyString>& sortedProperties,
                                std::vector<RyStyleMatch>& out);
    // Room for `count` rules, so merging a chain of sheets grows the rule
    // list once.
    void reserveRules(std::size_t count) { rules_.reserve(count); }
    // The state-rule-taken flag of lookup.
    bool hasValue(const RyList<RyString>& classNames, const RyString& objectName, std::int32_t stateMask,
                  const RyString& property) const;

    // The per-class table's value for `selectorText` and `property`, else
    // the value under aliasStyleClassName(selectorText) when that differs,
    // else empty. No specificity, states or object names.
    RyString valueFor(const RyString& selectorText, const RyString& property) const;
    // Another name of valueFor.
    RyString classProperty(const RyString& selectorText, const RyString& property) const;

    // The shared colour reader (see parseColor in RyStyleValues.h).
    static RyPaintColor parseColor(std::string_view text, float* alpha = nullptr) { return ::parseColor(text, alpha); }
    static const std::map<RyString, RyPaintColor>& namedColors() { return styleNamedColors(); }

    const std::vector<RyStyleRule>& rules() const noexcept { return rules_; }
    const ClassTable& classTable() const noexcept { return classTable_; }
    // The per-class entry of `selectorText`, or null.
    const RyStyleProperties* classEntry(const RyString& selectorText) const;
    std::int32_t nextOrder() const noexcept { return nextOrder_; }

private:
    struct Problems;
    void addRuleBlock_(std::string_view selectorList, std::string_view body, std::size_t bodyOffset,
                       Problems* problems);
    std::int32_t takeOrder_() noexcept;
    RyStyleProperties& writableEntry_(const RyString& selectorText);
    // Takes `units` from the parse budget; false (and the budget spent) when
    // too few are left.
    bool spend_(std::size_t units) noexcept;

    ClassTable classTable_;
    std::vector<RyStyleRule> rules_;
    std::int32_t nextOrder_ = 0;
    RyStyleOrigin origin_ = RyStyleOrigin::Program;
    // Unlimited outside parse.
    std::size_t budget_ = SIZE_MAX;
    bool exhausted_ = false;
};

// The (name, value) pairs of a body split at ";" outside quotes and
// brackets; a piece without a ":" outside quotes and brackets yields
// nothing. Names and values are returned as written.
RyList<std::pair<RyString, RyString>> parseStyleDeclarations(std::string_view body);
// Trims one declaration, splits it at its first such ":" and appends the
// pair; false (nothing appended) without a colon.
bool appendStyleDeclaration(RyList<std::pair<RyString, RyString>>& list, std::string_view declaration);
// Removes one state affix: the suffixes "-hover" 1, "-pressed" 2,
// "-checked" 16, "-disabled" 4, "-focus" 8 in that order, then the prefixes
// "hover-" ... "focus-"; the name must be strictly longer than the affix.
// True with the bit in *state; false leaves both unchanged.
bool splitStatePropertyAffix(RyString& name, std::int32_t* state);
// "RyX" (longer than 2) becomes "QX"; else a non-empty "QX" becomes "RyX";
// any other name is returned as it is.
RyString aliasStyleClassName(const RyString& className);
// For each non-empty name in order: the name, then its alias, each once.
RyList<RyString> styleSelectorAliases(const RyList<RyString>& classNames);
// A non-empty name beginning with "Q" written with "Ry" instead.
RyString normalizeStyleClassName(const RyString& className);
