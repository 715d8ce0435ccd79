/*
 * Parses IPv4 ranges into normalised CIDR text and keeps them as the allow and block rows of an
 * editable table. Text enters through setRules, appendRulesFromText or setData, which pass it to
 * parseRangeText, and leaves through joinedRanges. A rule stores its text, network and validity
 * together, while its state is worked out on demand from the rule and the range mode.
 * appendRulesFromText and setRangeMode emit nothing, so their caller has to reset the model before
 * views learn of the change.
 */
#include "client/console/VpnRangeRules.h"

#include "core/types/RyTextConvert.h"
#include "mesh/wire/Ipv4Text.h"

#include <algorithm>
#include <cstdio>
#include <string>

namespace {

bool isRangeBlank(char c) noexcept
{
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

RyString trimRangeText(std::string_view text)
{
    std::size_t begin = 0;
    std::size_t end = text.size();
    // Both loops stop where the ends meet, so a text of blanks only gives an empty string.
    while (begin < end && isRangeBlank(text[begin]))
        ++begin;
    while (end > begin && isRangeBlank(text[end - 1]))
        --end;
    return RyString(text.substr(begin, end - begin));
}

bool isDecimalDigit(char c) noexcept
{
    return c >= '0' && c <= '9';
}

// The framework's conversion reads "08" as octal 0, "0x8" as 8 and "8x" as
// 8, none of which a user means by a prefix length. Only an optional sign
// and decimal digits go to it, with leading zeros dropped so it reads
// decimal; every other text is refused (a text that is no number at all
// still goes through it for its conversion warning).
bool readPrefix(const RyString& text, int& prefix)
{
    const std::string& s = text.toStdString();
    std::size_t digits = 0;
    if (!s.empty() && (s[0] == '+' || s[0] == '-'))
        digits = 1;
    // A sign alone fails here because no character is left after it; an empty text fails the same
    // way.
    const bool decimal = digits < s.size() && std::all_of(s.begin() + static_cast<std::ptrdiff_t>(digits), s.end(),
                                                          isDecimalDigit);
    if (!decimal) {
        int unused = 0;
        (void)convertTextTo<int>(text, unused);
        return false;
    }
    std::string normalised = s.substr(0, digits);
    std::size_t first = digits;
    // Stops before the last character so that a zero survives: "000" becomes "0" and "-08" becomes
    // "-8", which the caller then refuses by range.
    while (first + 1 < s.size() && s[first] == '0')
        ++first;
    normalised += s.substr(first);
    int value = 0;
    if (!convertTextTo<int>(RyString(normalised), value))
        return false;
    prefix = value;
    return true;
}

}  // namespace

ParsedRange parseRangeText(const RyString& input)
{
    ParsedRange parsed;
    parsed.text = trimRangeText(input.view());
    // Empty input is reported apart from invalid input; valid is false for both, so a caller that
    // cares must read empty as well.
    parsed.empty = parsed.text.isEmpty();
    if (parsed.empty)
        return parsed;
    const std::string& s = parsed.text.toStdString();
    RyString address = parsed.text;
    // An address without a slash stands for that single host.
    int prefix = 32;
    const std::size_t slash = s.find('/');
    if (slash != std::string::npos) {
        address = trimRangeText(std::string_view(s).substr(0, slash));
        if (!readPrefix(trimRangeText(std::string_view(s).substr(slash + 1)), prefix) || prefix < 0 || prefix > 32)
            return parsed;
    }
    std::uint32_t value = 0;
    if (!halvo::parseIpv4(address, value))
        return parsed;
    const std::uint32_t mask = prefix == 0 ? 0u : (prefix == 32 ? 0xffffffffu : 0xffffffffu << (32 - prefix));
    const std::uint32_t network = value & mask;
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, "%u.%u.%u.%u/", (network >> 24) & 0xffu, (network >> 16) & 0xffu,
                  (network >> 8) & 0xffu, network & 0xffu);
    parsed.cidr = RyString(buffer) + RyString::number(prefix);
    parsed.valid = true;
    return parsed;
}

RyList<RyString> splitRangeList(const RyString& text)
{
    RyList<RyString> pieces;
    const std::string_view s = text.view();
    std::size_t start = 0;
    // The bound is inclusive so that a text ending in a comma gets one last, empty piece, which is
    // dropped. After the final piece start is size + 1, which ends the loop.
    while (start <= s.size()) {
        std::size_t comma = s.find(',', start);
        if (comma == std::string_view::npos)
            comma = s.size();
        RyString piece = trimRangeText(s.substr(start, comma - start));
        if (!piece.isEmpty())
            pieces.append(std::move(piece));
        start = comma + 1;
    }
    return pieces;
}

RyString joinRangeList(const RyList<RyString>& items)
{
    RyString joined;
    for (const RyString& item : items) {
        const RyString piece = trimRangeText(item.view());
        if (piece.isEmpty())
            continue;
        if (!joined.isEmpty())
            joined += ", ";
        joined += piece;
    }
    return joined;
}

VpnRangeRulesModel::VpnRangeRulesModel(RyObject* parent) : RyAbstractItemModel(parent) {}

VpnRangeRulesModel::~VpnRangeRulesModel() = default;

bool VpnRangeRulesModel::owns_(const RyModelIndex& index) const
{
    // The row is checked against the present rows because an index can outlive its row, for
    // example after removeRow.
    return index.isValid() && index.model() == this && index.row() < static_cast<int>(rules_.size()) &&
           index.column() <= 2;
}

bool VpnRangeRulesModel::inForce_(const RangeRule& rule) const noexcept
{
    // Mode 0 matches neither side, so no rule is in force then.
    return rule.valid && ((rangeMode_ == 1 && rule.allow) || (rangeMode_ == 2 && !rule.allow));
}

// A flat list: rows have no children. Answering the rows again under a row
// (the parent left unread) would make the list an endless tree to every
// view and proxy that walks it.
RyModelIndex VpnRangeRulesModel::index(int row, int column, const RyModelIndex& parent) const
{
    if (parent.isValid() || row < 0 || row >= static_cast<int>(rules_.size()) || column < 0 || column > 2)
        return RyModelIndex();
    return RyModelIndex(row, column, nullptr, this);
}

RyModelIndex VpnRangeRulesModel::parent(const RyModelIndex& /*index*/) const
{
    return RyModelIndex();
}

int VpnRangeRulesModel::rowCount(const RyModelIndex& parent) const
{
    return parent.isValid() ? 0 : static_cast<int>(rules_.size());
}

int VpnRangeRulesModel::columnCount(const RyModelIndex& /*parent*/) const
{
    return 3;
}

RyAny VpnRangeRulesModel::data(const RyModelIndex& index, int role) const
{
    if (!owns_(index))
        return RyAny();
    const RangeRule& rule = rules_[static_cast<std::size_t>(index.row())];
    const RyString kind = rule.allow ? RyString("Allow") : RyString("Block");
    switch (role) {
    case RyItemRole::Display:
        if (index.column() == 0)
            return RyAny(kind);
        // A range that did not parse shows its own text, so the user can see and correct it.
        if (index.column() == 1)
            return RyAny(rule.valid ? rule.cidr : rule.text);
        return RyAny(stateText(index.row()));
    case RyItemRole::ToolTip:
        // Tested before validity, since a draft is not valid either and would otherwise get the
        // notation message.
        if (rule.text.trimmed().isEmpty())
            return RyAny(RyString("Draft rule. Double-click the destination range to enter a CIDR."));
        if (rule.valid)
            return RyAny(rule.cidr);
        return RyAny(RyString("Invalid IPv4 or CIDR notation. Example: 10.44.0.0/24 or 192.168.10.12"));
    case kSearchRole: {
        RyString search = kind + " " + stateText(index.row());
        if (!rule.text.isEmpty())
            search += " " + rule.text;
        if (!rule.cidr.isEmpty())
            search += " " + rule.cidr;
        return RyAny(search);
    }
    case kKindRole:
        return RyAny(kind);
    case kStateRole:
        return RyAny(stateText(index.row()));
    case kValidRole:
        return RyAny(rule.valid);
    case kInForceRole:
        return RyAny(inForce_(rule));
    case kTextRole:
        return RyAny(rule.text);
    case kCidrRole:
        return RyAny(rule.cidr);
    default:
        return RyAny();
    }
}

bool VpnRangeRulesModel::setData(const RyModelIndex& index, const RyAny& value, int role)
{
    if (!owns_(index) || (role != RyItemRole::Display && role != RyItemRole::Edit))
        return false;
    RangeRule& rule = rules_[static_cast<std::size_t>(index.row())];
    if (index.column() == 0) {
        bool allow = true;
        // An int is taken before the text path because the two differ: the int 2 means block,
        // while the text "2" is refused.
        if (value.typeName() == ry::plat::typeNameOf<int>()) {
            allow = value.get<int>() == 0;
        } else {
            RyString word = value.toString().trimmed();
            word.toLowerInPlace();
            if (word == "allow" || word == "0" || word == "true")
                allow = true;
            else if (word == "block" || word == "1" || word == "false")
                allow = false;
            else
                return false;
        }
        if (allow == rule.allow)
            return false;
        rule.allow = allow;
    } else if (index.column() == 1) {
        const ParsedRange parsed = parseRangeText(value.toString());
        if (parsed.text == rule.text && parsed.cidr == rule.cidr && parsed.valid == rule.valid)
            return false;
        rule.text = parsed.text;
        rule.cidr = parsed.cidr;
        rule.valid = parsed.valid;
    } else {
        return false;
    }
    // The whole row is announced because the State column depends on both the kind and the range.
    dataChanged(this->index(index.row(), 0), this->index(index.row(), 2));
    return true;
}

RyAny VpnRangeRulesModel::headerData(int section, int orientation, int role) const
{
    if (orientation != RyOrientation::Horizontal || role != RyItemRole::Display)
        return RyAny();
    switch (section) {
    case 0:
        return RyAny(RyString("Rule"));
    case 1:
        return RyAny(RyString("Destination range"));
    case 2:
        return RyAny(RyString("State"));
    default:
        return RyAny();
    }
}

int VpnRangeRulesModel::flags(const RyModelIndex& index) const
{
    if (!index.isValid())
        return 0;
    const int base = RyItemFlag::Valid | RyItemFlag::Enabled;
    // The State column is derived from the other two and the mode, so it is not editable.
    return index.column() <= 1 ? base | RyItemFlag::Editable : base;
}

const RangeRule* VpnRangeRulesModel::ruleAt(int row) const
{
    if (row < 0 || row >= static_cast<int>(rules_.size()))
        return nullptr;
    // Points into the row vector, so adding, removing or replacing rules can leave the pointer
    // dangling; use it before any such call.
    return &rules_[static_cast<std::size_t>(row)];
}

RyString VpnRangeRulesModel::stateText(int row) const
{
    const RangeRule* rule = ruleAt(row);
    if (rule == nullptr)
        return RyString();
    // Drafts are sorted out first because they are also not valid and would read "Invalid".
    if (rule->text.trimmed().isEmpty())
        return RyString("Draft");
    if (!rule->valid)
        return RyString("Invalid");
    return inForce_(*rule) ? RyString("Active") : RyString("Stored");
}

int VpnRangeRulesModel::countRules(bool allow) const
{
    return static_cast<int>(std::count_if(rules_.begin(), rules_.end(), [allow](const RangeRule& rule) {
        return rule.allow == allow && !rule.text.trimmed().isEmpty();
    }));
}

RyString VpnRangeRulesModel::joinedRanges(bool allow) const
{
    RyList<RyString> pieces;
    for (const RangeRule& rule : rules_) {
        if (rule.allow == allow)
            pieces.append(rule.valid ? rule.cidr : rule.text.trimmed());
    }
    return joinRangeList(pieces);
}

int VpnRangeRulesModel::addRule(bool allow)
{
    RangeRule rule;
    rule.allow = allow;
    rules_.push_back(rule);
    modelReset();
    return static_cast<int>(rules_.size()) - 1;
}

void VpnRangeRulesModel::appendRulesFromText(const RyString& text, bool allow)
{
    // Pieces that do not parse are added too, with valid false and an empty cidr. New rows go
    // after the existing ones.
    for (const RyString& piece : splitRangeList(text)) {
        const ParsedRange parsed = parseRangeText(piece);
        RangeRule rule;
        rule.allow = allow;
        rule.text = piece;
        rule.cidr = parsed.cidr;
        rule.valid = parsed.valid;
        rules_.push_back(std::move(rule));
    }
}

void VpnRangeRulesModel::setRules(const RyString& allowText, const RyString& blockText)
{
    rules_.clear();
    appendRulesFromText(allowText, true);
    appendRulesFromText(blockText, false);
    // One reset after both lists are in, so listeners never see the allow rules without the block
    // rules.
    modelReset();
}

bool VpnRangeRulesModel::removeRow(int row)
{
    if (row < 0 || row >= static_cast<int>(rules_.size()))
        return false;
    // Later rows move up by one, so row numbers taken before the call no longer fit.
    rules_.erase(rules_.begin() + row);
    modelReset();
    return true;
}

void VpnRangeRulesModel::setRangeMode(int mode) noexcept
{
    rangeMode_ = std::clamp(mode, 0, 2);
}

void VpnRangeRulesModel::setPolicyMode(int mode)
{
    // Clamped before the comparison, so asking for 7 while the mode is 2 changes nothing and emits
    // nothing.
    const int clamped = std::clamp(mode, 0, 2);
    if (clamped == rangeMode_)
        return;
    rangeMode_ = clamped;
    // A new mode can change the state and in-force answers of many rows at once, though no stored
    // rule changes.
    modelReset();
}
