/*
 * Parses style text into rules and answers which value wins for a widget. parse cuts the text into
 * blocks, addRuleBlock_ makes a rule per selector, and applyDeclaration fills it. The result lives
 * in two stores: rules_ for the cascade, read through candidates and matchCandidates, and
 * classTable_ for direct reads by selector text. Rule order numbers settle ties in the cascade, so
 * merge hands out new ones. A budget, charged through spend_, limits the work of one parse. The
 * free functions at the end handle state affixes and the "Q" and "Ry" spellings of class names.
 */
#include "core/gui/style/RyStyleSheet.h"

#include "core/base/RyLogStream.h"
#include "core/gui/style/RyStyleText.h"

#include <algorithm>

namespace {

constexpr const char* kStyleSheetCategory = "ry.gui.style";

// One declaration piece of a body: where it starts (first non-blank byte,
// relative to the body) and whether a colon split it.
struct StyleSheetDeclaration {
    // Both are views into the scanned text, which must outlive them. Blanks next to the colon
    // remain: "color : red" gives "color " and " red", so users trim them.
    std::string_view name;
    std::string_view value;
    std::size_t offset = 0;
    bool hasColon = false;
};

// Splits at the first colon outside quotes and brackets; later colons belong to the value.
StyleSheetDeclaration splitStyleSheetDeclaration(std::string_view piece, std::size_t pieceOffset)
{
    StyleSheetDeclaration out;
    const std::string_view trimmed = trimStyleView(piece);
    // The pointer difference counts the leading blanks, which works because the trimmed view lies
    // inside `piece`. Two blanks in a piece at offset 10 give 12.
    out.offset = pieceOffset + (trimmed.empty() ? 0 : std::size_t(trimmed.data() - piece.data()));
    bool single = false;
    bool dbl = false;
    std::size_t depth = 0;
    for (std::size_t i = 0; i < trimmed.size(); ++i) {
        const char c = trimmed[i];
        if (c == '\'' && !dbl)
            single = !single;
        else if (c == '"' && !single)
            dbl = !dbl;
        else if (!single && !dbl) {
            if (c == '(')
                ++depth;
            else if (c == ')' && depth > 0)
                --depth;
            else if (c == ':' && depth == 0) {
                out.name = trimmed.substr(0, i);
                out.value = trimmed.substr(i + 1);
                out.hasColon = true;
                return out;
            }
        }
    }
    // Without a colon the whole piece becomes the name; hasColon stays false, which makes the
    // users of the list skip or report it.
    out.name = trimmed;
    return out;
}

// The pieces of a body at ";" outside quotes and brackets, blank ones left
// out (a trailing ";" is normal text, not a problem).
std::vector<StyleSheetDeclaration> scanStyleSheetBody(std::string_view body)
{
    std::vector<StyleSheetDeclaration> out;
    bool single = false;
    bool dbl = false;
    std::size_t depth = 0;
    std::size_t start = 0;
    // Passes `start` along so that offsets count from the beginning of the body, not of the piece.
    const auto flush = [&](std::size_t end) {
        const std::string_view piece = body.substr(start, end - start);
        if (!trimStyleView(piece).empty())
            out.push_back(splitStyleSheetDeclaration(piece, start));
    };
    // "image: url(a;b); color: red" yields two pieces, as the first semicolon sits in brackets. A
    // quote or bracket left open takes the rest of the body into one piece.
    for (std::size_t i = 0; i < body.size(); ++i) {
        const char c = body[i];
        if (c == '\'' && !dbl)
            single = !single;
        else if (c == '"' && !single)
            dbl = !dbl;
        else if (!single && !dbl) {
            if (c == '(')
                ++depth;
            else if (c == ')' && depth > 0)
                --depth;
            else if (c == ';' && depth == 0) {
                flush(i);
                start = i + 1;
            }
        }
    }
    // Takes the last piece, which needs no semicolon. After a trailing one, `start` equals the
    // body size and the piece is empty, so flush drops it.
    flush(body.size());
    return out;
}

} // namespace

struct RyStyleSheet::Problems {
    RyString first;
    std::size_t offset = 0;
    std::size_t count = 0;

    void add(const char* problem, std::size_t at)
    {
        // Keeps the problem nearest the start of the text, not the one found first, because parse
        // reports an unterminated comment before it reads any block. A comment at 80 followed by a
        // missing colon at 12 reports 12, with a count of 2.
        if (count == 0 || at < offset) {
            first = RyString(problem);
            offset = at;
        }
        ++count;
    }
};

void RyStyleSheet::clear()
{
    // Destroys the rules that earlier Candidates point to, so those must not be used afterwards.
    classTable_.clear();
    rules_.clear();
    nextOrder_ = 0;
}

std::int32_t RyStyleSheet::takeOrder_() noexcept
{
    // Order numbers only need to grow; a sheet merged past the int range
    // keeps its last number rather than wrapping to negative.
    const std::int32_t order = nextOrder_;
    // Rules past the limit share INT32_MAX; the matchers accept an equal order, so the later of
    // two still wins at equal specificity.
    if (nextOrder_ < INT32_MAX)
        ++nextOrder_;
    return order;
}

bool RyStyleSheet::spend_(std::size_t units) noexcept
{
    // Grants a request in full or not at all. With 3 units left, asking for 5 empties the budget
    // and sets exhausted_, which the parsing loops check to stop.
    if (units > budget_) {
        budget_ = 0;
        exhausted_ = true;
        return false;
    }
    budget_ -= units;
    return true;
}

RyStyleParseReport RyStyleSheet::parse(std::string_view text, RyStyleOrigin origin)
{
    clear();
    // Origin and budget are members because addRuleBlock_ and applyDeclaration read them during
    // the parse. They are put back before returning.
    origin_ = origin;
    budget_ = kParseBudget;
    exhausted_ = false;
    Problems problems;
    std::size_t unterminated = std::string_view::npos;
    const RyString stripped = stripStyleComments(text, &unterminated);
    if (unterminated != std::string_view::npos)
        problems.add("unterminated comment", unterminated);
    const std::string_view all = stripped.view();
    std::size_t position = 0;
    while (position < all.size()) {
        const std::size_t open = all.find('{', position);
        // Text after the last block is dropped without counting as a problem.
        if (open == std::string_view::npos)
            break;
        // The first "}" ends the block, even one inside quotes, so a body cannot hold nested
        // braces.
        const std::size_t close = open + 1 < all.size() ? all.find('}', open + 1) : std::string_view::npos;
        if (close == std::string_view::npos) {
            problems.add("'{' without '}'", open);
            break;
        }
        // The body starts one past the brace; passing that position makes the reported offsets
        // count from the start of the text.
        addRuleBlock_(trimStyleView(all.substr(position, open - position)), all.substr(open + 1, close - open - 1),
                      open + 1, &problems);
        // Rules stored before the budget ran out stay in the sheet; just the rest of the text is
        // left unread.
        if (exhausted_) {
            problems.add("sheet too large", open);
            break;
        }
        position = close + 1;
    }
    // From here on addRuleBlock adds program rules without a limit.
    origin_ = RyStyleOrigin::Program;
    budget_ = SIZE_MAX;
    exhausted_ = false;
    if (problems.count > 0) {
        RY_LOG_WARNING(kStyleSheetCategory) << "Style sheet: " << problems.first << " at offset " << problems.offset
                                            << " (" << problems.count << " problems)";
    }
    return RyStyleParseReport{problems.first, problems.offset, problems.count};
}

void RyStyleSheet::addRuleBlock(std::string_view selectorList, std::string_view body)
{
    // The null problem list means that malformed declarations are skipped without a report.
    addRuleBlock_(selectorList, body, 0, nullptr);
}

void RyStyleSheet::addRuleBlock_(std::string_view selectorList, std::string_view body, std::size_t bodyOffset,
                                 Problems* problems)
{
    // Scanned once and applied to each selector of the list, so "A, B { ... }" makes two rules
    // from one scan. Problems are reported before the selector loop, or they would count once per
    // selector.
    const std::vector<StyleSheetDeclaration> declarations = scanStyleSheetBody(body);
    if (problems) {
        for (const StyleSheetDeclaration& d : declarations) {
            if (!d.hasColon)
                problems->add("declaration without ':'", bodyOffset + d.offset);
            else if (trimStyleView(d.name).empty())
                problems->add("declaration without a name", bodyOffset + d.offset);
            else if (trimStyleView(d.value).empty())
                problems->add("declaration without a value", bodyOffset + d.offset);
        }
    }
    for (const RyString& selectorPiece : splitStyleSelectors(selectorList)) {
        if (exhausted_)
            break;
        RyStyleSelector selector = parseStyleSelector(selectorPiece.view());
        if (selector.selectorText.isEmpty())
            continue;
        if (!spend_(1))
            break;
        RyStyleRule rule;
        rule.selectorText = std::move(selector.selectorText);
        rule.className = std::move(selector.className);
        rule.objectName = std::move(selector.objectName);
        rule.states = selector.stateMask;
        // Taken before the declarations, since the state rules that applyDeclaration splits off
        // copy this number. A rule dropped below leaves a gap in the numbering, which does no
        // harm.
        rule.order = takeOrder_();
        rule.builtIn = origin_ == RyStyleOrigin::BuiltIn;
        for (const StyleSheetDeclaration& d : declarations) {
            if (exhausted_)
                break;
            if (d.hasColon)
                applyDeclaration(rule, d.name, d.value);
        }
        // Leaves out a rule whose declarations were all skipped. One cut short by the budget keeps
        // what it got so far.
        if (rule.properties().empty())
            continue;
        // Blocks with the same selector text share one entry here, later values overwriting, while
        // rules_ keeps them apart. The properties must be read before the rule is moved away
        // below.
        RyStyleProperties& entry = writableEntry_(rule.selectorText);
        for (const auto& [name, value] : rule.properties())
            entry[name] = value;
        rules_.push_back(std::move(rule));
    }
}

// A name with a state affix is stored twice. "color-hover: red" adds a copy of the rule with the
// hover bit and "color" set to red, then keeps "color-hover" in the rule itself, where valueFor
// can find it.
void RyStyleSheet::applyDeclaration(RyStyleRule& rule, std::string_view name, std::string_view value)
{
    const RyString lowerName = lowerStyleText(trimStyleView(name));
    const RyString trimmedValue = trimStyleText(value);
    if (lowerName.isEmpty() || trimmedValue.isEmpty())
        return;
    RyString bare = lowerName;
    std::int32_t state = 0;
    const bool affixed = splitStatePropertyAffix(bare, &state);
    // An affixed declaration copies the whole map, so it is charged by the map's size: with 3
    // properties held it costs 1 + 4 = 5 units. Charging 1 would let a long run of them do
    // quadratic work on a small budget.
    if (!spend_(1 + (affixed ? rule.properties().size() + 1 : 0)))
        return;
    if (affixed) {
        // The copy carries the declarations read so far in this block, not the ones that follow.
        // It shares the map until setProperty detaches it.
        RyStyleRule stateRule = rule;
        stateRule.states |= state;
        stateRule.setProperty(bare, trimmedValue);
        rules_.push_back(std::move(stateRule));
    }
    rule.setProperty(lowerName, trimmedValue);
}

void RyStyleSheet::merge(const RyStyleSheet& other)
{
    for (const auto& [selector, properties] : other.classTable_) {
        std::shared_ptr<RyStyleProperties>& slot = classTable_[selector];
        // A selector new to this sheet takes over the other sheet's map by reference;
        // writableEntry_ copies it if either side changes it later.
        if (!slot) {
            slot = properties;
            continue;
        }
        // Both sheets already hold the same map, as they do when a sheet is merged into itself, so
        // there is nothing to copy.
        if (slot == properties)
            continue;
        const std::shared_ptr<RyStyleProperties> source = properties;
        RyStyleProperties& entry = writableEntry_(selector);
        for (const auto& [name, value] : *source)
            entry[name] = value;
    }
    // Merging a sheet into itself must not read what it appends.
    const std::size_t count = other.rules_.size();
    // Grows to at least double the capacity. Reserving just what is needed would move every rule
    // on each of many small merges: a full 100 plus 5 reserves 200, not 105.
    if (rules_.capacity() < rules_.size() + count)
        rules_.reserve(std::max(rules_.size() + count, rules_.capacity() * 2));
    for (std::size_t i = 0; i < count; ++i) {
        rules_.push_back(other.rules_[i]);
        // The old number came from the other sheet's counter. A new one places the merged rules
        // after those already here, in their old sequence.
        rules_.back().order = takeOrder_();
    }
}

// `aliases` must already contain both spellings, as styleSelectorAliases builds them, because
// class names are compared exactly. The result points into rules_ and is invalid once the sheet
// changes.
RyStyleSheet::Candidates RyStyleSheet::candidates(const RyList<RyString>& aliases, const RyString& objectName,
                                                  std::int32_t stateMask) const
{
    Candidates out;
    for (const RyStyleRule& rule : rules_) {
        // Every state the rule names must be in the mask; the mask may hold more. A rule without
        // states passes for any mask.
        if ((stateMask & rule.states) != rule.states)
            continue;
        if (!rule.objectName.isEmpty() && rule.objectName != objectName)
            continue;
        if (!rule.className.isEmpty() && rule.className != "*" &&
            std::find(aliases.begin(), aliases.end(), rule.className) == aliases.end())
            continue;
        out.rules.emplace_back(&rule, rule.specificity(aliases));
    }
    return out;
}

RyStyleMatch RyStyleSheet::matchCandidates(const Candidates& candidates, const RyString& property)
{
    RyStyleMatch best;
    // Below the first order number, which is 0.
    std::int32_t bestOrder = -1;
    for (const auto& [rule, score] : candidates.rules) {
        const RyString* value = rule->property(property);
        if (!value)
            continue;
        // Specificity decides first; at equal specificity the rule with the later order number
        // replaces the earlier one.
        if (score > best.specificity || (score == best.specificity && rule->order >= bestOrder)) {
            best.specificity = score;
            bestOrder = rule->order;
            best.value = *value;
            best.builtIn = rule->builtIn;
            // Stays true once a rule with states was taken in this scan, even if a plain rule then
            // replaces its value.
            if (rule->states != 0)
                best.stateRuleTaken = true;
        }
    }
    return best;
}

// `sortedProperties` must be in byte order and hold each name once: a hit moves both positions on,
// so a repeated name would stay unanswered.
void RyStyleSheet::matchCandidates(const Candidates& candidates, const std::vector<RyString>& sortedProperties,
                                   std::vector<RyStyleMatch>& out)
{
    const std::size_t n = sortedProperties.size();
    out.assign(n, RyStyleMatch{});
    std::vector<std::int32_t> bestOrder(n, -1);
    // Both the rule's properties and the names are in byte order, so one
    // merge-like walk per rule finds every name it holds; per name the
    // outcome is the same as a scan for that name alone.
    for (const auto& [rule, score] : candidates.rules) {
        const RyStyleProperties& properties = rule->properties();
        auto it = properties.begin();
        std::size_t k = 0;
        while (it != properties.end() && k < n) {
            // For a rule with color and padding and the names border-color, color, min-width:
            // border-color is passed over, color is filled, then padding sorts after min-width and
            // the walk ends.
            const int cmp = it->first.view().compare(sortedProperties[k].view());
            if (cmp < 0) {
                ++it;
                continue;
            }
            if (cmp > 0) {
                ++k;
                continue;
            }
            RyStyleMatch& best = out[k];
            if (score > best.specificity || (score == best.specificity && rule->order >= bestOrder[k])) {
                best.specificity = score;
                bestOrder[k] = rule->order;
                best.value = it->second;
                best.builtIn = rule->builtIn;
                if (rule->states != 0)
                    best.stateRuleTaken = true;
            }
            ++it;
            ++k;
        }
    }
}

// For a caller that already has the expanded list; plain class names here would miss rules written
// in the other spelling.
RyStyleMatch RyStyleSheet::matchAliases(const RyList<RyString>& aliases, const RyString& objectName,
                                        std::int32_t stateMask, const RyString& property) const
{
    return matchCandidates(candidates(aliases, objectName, stateMask), property);
}

RyStyleMatch RyStyleSheet::match(const RyList<RyString>& classNames, const RyString& objectName,
                                 std::int32_t stateMask, const RyString& property) const
{
    return matchAliases(styleSelectorAliases(classNames), objectName, stateMask, property);
}

// applyDeclaration stores no blank value, which lets callers such as styleTextPaddingFrom read an
// empty result as not set.
RyString RyStyleSheet::lookup(const RyList<RyString>& classNames, const RyString& objectName, std::int32_t stateMask,
                              const RyString& property, bool* stateRuleTaken) const
{
    RyStyleMatch found = match(classNames, objectName, stateMask, property);
    if (stateRuleTaken)
        *stateRuleTaken = found.stateRuleTaken;
    // A member of a local is not moved on return by itself, so the move is spelled out to save a
    // copy.
    return std::move(found.value);
}

bool RyStyleSheet::hasValue(const RyList<RyString>& classNames, const RyString& objectName, std::int32_t stateMask,
                            const RyString& property) const
{
    // Reports whether a rule with states was taken for the property; a value that came from plain
    // rules alone gives false.
    return match(classNames, objectName, stateMask, property).stateRuleTaken;
}

// Reads the table by selector text, without states, specificity or base classes. When the given
// spelling has no such property, the other one is tried: asking for "RyLabel" also finds a value
// written under "QLabel".
RyString RyStyleSheet::valueFor(const RyString& selectorText, const RyString& property) const
{
    const auto read = [this, &property](const RyString& selector) -> const RyString* {
        const RyStyleProperties* entry = classEntry(selector);
        if (!entry)
            return nullptr;
        const auto value = entry->find(property);
        return value == entry->end() ? nullptr : &value->second;
    };
    if (const RyString* value = read(selectorText))
        return *value;
    const RyString alias = aliasStyleClassName(selectorText);
    if (alias != selectorText)
        if (const RyString* value = read(alias))
            return *value;
    return RyString();
}

const RyStyleProperties* RyStyleSheet::classEntry(const RyString& selectorText) const
{
    const auto entry = classTable_.find(selectorText);
    return entry == classTable_.end() || !entry->second ? nullptr : entry->second.get();
}

// merge lets several sheets hold one map, so a shared map is copied before it is handed out;
// writing to it directly would change the other sheets. A missing entry is created.
RyStyleProperties& RyStyleSheet::writableEntry_(const RyString& selectorText)
{
    std::shared_ptr<RyStyleProperties>& slot = classTable_[selectorText];
    if (!slot)
        slot = std::make_shared<RyStyleProperties>();
    else if (slot.use_count() > 1)
        slot = std::make_shared<RyStyleProperties>(*slot);
    return *slot;
}

RyString RyStyleSheet::classProperty(const RyString& selectorText, const RyString& property) const
{
    return valueFor(selectorText, property);
}

// Keeps the written order, repeated names and the blanks around the colon, and expands no
// shorthand.
RyList<std::pair<RyString, RyString>> parseStyleDeclarations(std::string_view body)
{
    RyList<std::pair<RyString, RyString>> out;
    for (const StyleSheetDeclaration& d : scanStyleSheetBody(body))
        if (d.hasColon)
            out.append({RyString(d.name), RyString(d.value)});
    return out;
}

// Expects a single declaration, as it does not split at ";": "a: 1; b: 2" becomes the name "a"
// with the value " 1; b: 2". The list is untouched on false.
bool appendStyleDeclaration(RyList<std::pair<RyString, RyString>>& list, std::string_view declaration)
{
    const StyleSheetDeclaration d = splitStyleSheetDeclaration(declaration, 0);
    if (!d.hasColon)
        return false;
    list.append({RyString(d.name), RyString(d.value)});
    return true;
}

// Removes one affix per call and tries suffixes first, so "hover-color-pressed" becomes
// "hover-color" with the pressed bit.
bool splitStatePropertyAffix(RyString& name, std::int32_t* state)
{
    static constexpr std::pair<std::string_view, std::int32_t> kSuffixes[] = {
        {"-hover", RyStyleHover},       {"-pressed", RyStylePressed}, {"-checked", RyStyleChecked},
        {"-disabled", RyStyleDisabled}, {"-focus", RyStyleFocus},
    };
    static constexpr std::pair<std::string_view, std::int32_t> kPrefixes[] = {
        {"hover-", RyStyleHover},       {"pressed-", RyStylePressed}, {"checked-", RyStyleChecked},
        {"disabled-", RyStyleDisabled}, {"focus-", RyStyleFocus},
    };
    const std::string_view text = name.view();
    for (const auto& [suffix, bit] : kSuffixes) {
        // The strict size test keeps a bare "-hover" whole, since removing the suffix would leave
        // an empty name.
        if (text.size() > suffix.size() && text.ends_with(suffix)) {
            // `text` is a view of `name`, so it must not be read after this assignment.
            name = RyString(text.substr(0, text.size() - suffix.size()));
            if (state)
                *state = bit;
            return true;
        }
    }
    for (const auto& [prefix, bit] : kPrefixes) {
        if (text.size() > prefix.size() && text.starts_with(prefix)) {
            name = RyString(text.substr(prefix.size()));
            if (state)
                *state = bit;
            return true;
        }
    }
    return false;
}

// Swaps the two spellings in either direction. A result equal to the input means there is no
// alias, as for "Ry" alone or a name with neither prefix.
RyString aliasStyleClassName(const RyString& className)
{
    const std::string_view name = className.view();
    if (name.size() > 2 && name.starts_with("Ry"))
        return RyString("Q") + RyString(name.substr(2));
    if (!name.empty() && name.front() == 'Q')
        return RyString("Ry") + RyString(name.substr(1));
    return className;
}

// {RyButton, RyWidget} becomes {RyButton, QButton, RyWidget, QWidget}. The order matters, because
// RyStyleRule::specificity scores by position; a repeated name keeps its first, higher place.
RyList<RyString> styleSelectorAliases(const RyList<RyString>& classNames)
{
    RyList<RyString> out;
    const auto add = [&out](const RyString& name) {
        if (std::find(out.begin(), out.end(), name) == out.end())
            out.append(name);
    };
    for (const RyString& name : classNames) {
        if (name.isEmpty())
            continue;
        add(name);
        const RyString alias = aliasStyleClassName(name);
        if (alias != name)
            add(alias);
    }
    return out;
}

// Works one way, from "Q" to "Ry", so both spellings end up the same. sameNormalizedStyleClass in
// the rule code compares by this form and must change along with it.
RyString normalizeStyleClassName(const RyString& className)
{
    const std::string_view name = className.view();
    if (!name.empty() && name.front() == 'Q')
        return RyString("Ry") + RyString(name.substr(1));
    return className;
}
