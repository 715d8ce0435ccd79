// VpnRangeRulesModel: the allow and block lists of IPv4 destination ranges
// of the local agent ("vpn/allowed_ranges", "vpn/blocked_ranges") shown as
// one table of rules, one row per range, columns "Rule", "Destination
// range" and "State". It validates and normalises every range, knows which
// rules are in force under the range mode and writes the rows back as the
// two comma-separated texts.
//
// Range mode: 0 "Allow All" (no rule in force, the lists are only kept),
// 1 "Allow Only listed" (the valid allow rules), 2 "Block Only listed" (the
// valid block rules).
//
// Roles: 0 display (kind, range, state by column), 3 tool tip, 100 search
// text ("<kind> <state>[ <text>][ <cidr>]"), 101 kind, 102 state, 103 valid
// (bool), 104 in force (bool), 105 text, 106 cidr; nothing else (the cell
// editors read 101 and 105).
//
// Nothing throws on bad input: a range that does not parse stays in the
// rows as an "Invalid" rule with its text and goes back into joinedRanges,
// so what the user typed is never lost; the agent skips it when it reads
// the keys.
//
// Indexes carry no internal pointer. Signals: setData emits "dataChanged"
// over the whole row; every structural change and every mode change emits
// "modelReset" (setData never does). GUI thread only.
//
// Also here: the range reader and the list helpers the rules editor and the
// tests share.
#pragma once

#include "core/gui/itemviews/RyAbstractItemModel.h"
#include "core/types/RyList.h"
#include "core/types/RyString.h"

#include <cstdint>
#include <vector>

struct RangeRule {
    bool allow = true;  // true: "Allow"; false: "Block"
    RyString text;      // the range as entered, trimmed
    RyString cidr;      // normalised network; empty unless valid
    bool valid = false;
};

struct ParsedRange {
    RyString text;  // the trimmed input
    RyString cidr;  // normalised "a.b.c.d/p"; empty unless valid
    bool empty = true;
    bool valid = false;
};

// An IPv4 address or CIDR range. The input is trimmed (space, tab, CR, LF).
// Without "/" the prefix is 32. With "/", the address is the part before
// the first "/" and the prefix the part after it, both trimmed; the prefix
// is decimal digits only (an optional sign, leading zeros read as decimal:
// "08" is 8), read through the framework's text-to-int conversion and kept
// within 0..32. Host bits are cleared: "10.44.0.5/24" gives
// "10.44.0.0/24", "192.168.10.12" gives "192.168.10.12/32".
ParsedRange parseRangeText(const RyString& text);

// The text cut at every ",", each piece trimmed (space, tab, CR, LF), empty
// pieces dropped. No other separator: "a;b" is one piece.
RyList<RyString> splitRangeList(const RyString& text);

// The trimmed, non-empty items joined with ", ".
RyString joinRangeList(const RyList<RyString>& items);

class VpnRangeRulesModel : public RyAbstractItemModel {
public:
    RY_OBJECT_CLASS(VpnRangeRulesModel, RyAbstractItemModel)

    static constexpr int kSearchRole = 100;
    static constexpr int kKindRole = 101;
    static constexpr int kStateRole = 102;
    static constexpr int kValidRole = 103;
    static constexpr int kInForceRole = 104;
    static constexpr int kTextRole = 105;
    static constexpr int kCidrRole = 106;

    explicit VpnRangeRulesModel(RyObject* parent = nullptr);
    ~VpnRangeRulesModel() override;

    // ---- item-model interface ------------------------------------------------
    // Valid for 0 <= row < rows and 0 <= column <= 2 under the root; a
    // flat list, so invalid under any valid parent.
    RyModelIndex index(int row, int column, const RyModelIndex& parent = RyModelIndex()) const override;
    RyModelIndex parent(const RyModelIndex& index) const override;
    // The rows under the root; 0 under any valid index.
    int rowCount(const RyModelIndex& parent = RyModelIndex()) const override;
    int columnCount(const RyModelIndex& parent = RyModelIndex()) const override;
    RyAny data(const RyModelIndex& index, int role = RyItemRole::Display) const override;
    // Roles 0 and 2 only. Column 0: an int value 0 is "Allow", any other
    // int "Block"; a text, trimmed and lower-cased, "allow"/"0"/"true" or
    // "block"/"1"/"false"; anything else, or the current kind, answers
    // false. Column 1: the trimmed text parsed; false when text, cidr and
    // validity all stay. Column 2: false. A change emits "dataChanged"
    // (row, 0)..(row, 2) and answers true.
    bool setData(const RyModelIndex& index, const RyAny& value, int role = RyItemRole::Edit) override;
    // Horizontal, role 0: "Rule", "Destination range", "State".
    RyAny headerData(int section, int orientation, int role = RyItemRole::Display) const override;
    // 7 for columns 0 and 1, 5 for column 2, 0 for an invalid index.
    int flags(const RyModelIndex& index) const override;

    // ---- rules -----------------------------------------------------------------
    const std::vector<RangeRule>& rules() const noexcept { return rules_; }
    // The row's record; null for a row outside the rows.
    const RangeRule* ruleAt(int row) const;
    // "Draft" (empty text), "Invalid", "Active" (in force under the mode) or
    // "Stored"; empty for a row outside the rows.
    RyString stateText(int row) const;
    // Rules of that kind with a non-empty text (drafts not counted, invalid
    // rules counted).
    int countRules(bool allow) const;
    // Rules of that kind in row order as cidr (valid) or text, drafts
    // skipped, joined with ", ".
    RyString joinedRanges(bool allow) const;
    // Appends a draft of that kind, emits "modelReset", answers its row.
    int addRule(bool allow);
    // One rule per piece of splitRangeList(text). Emits nothing: the caller
    // resets.
    void appendRulesFromText(const RyString& text, bool allow);
    // Every row removed, the allow text's rules, then the block text's; one
    // "modelReset".
    void setRules(const RyString& allowText, const RyString& blockText);
    // appendRulesFromText with kind 1 allow, any other block.
    void appendRules(const RyString& text, int kind) { appendRulesFromText(text, kind == 1); }
    // False (and nothing emitted) outside the rows; otherwise the row goes,
    // "modelReset", true.
    bool removeRow(int row);
    // Every row removed; emits nothing (the caller resets).
    void clearRules() noexcept { rules_.clear(); }

    // ---- mode ------------------------------------------------------------------
    int rangeMode() const noexcept { return rangeMode_; }
    // Stores the mode clamped to 0..2; emits nothing (the editor resets).
    void setRangeMode(int mode) noexcept;
    // Clamped to 0..2; on a change stored and "modelReset".
    void setPolicyMode(int mode);

    static RyList<RyString> splitRanges(const RyString& text) { return splitRangeList(text); }
    static RyString joinTrimmed(const RyList<RyString>& items) { return joinRangeList(items); }

private:
    bool owns_(const RyModelIndex& index) const;
    bool inForce_(const RangeRule& rule) const noexcept;

    std::vector<RangeRule> rules_;
    int rangeMode_ = 0;
};
