/*
 * Turns each request into a pass of up to ten writes and folds the requests that arrive during a
 * pass into one further pass. pushFilterSettings owns the loop and its two flags; pushOnce_ walks
 * the key table, asks the link again before each later key, takes the text from valueAt_ and
 * passes both to the writer. Since a write can let other GUI code run, what the pass needs
 * afterwards is kept on the stack: the alive flag, a copy of the writer and weak widget
 * references.
 */
#include "client/console/FilterPusher.h"

#include "client/common/HalvoAgentApi.h"
#include "client/common/HalvoVpnAgentProxy.h"
#include "client/console/ConsoleSessionState.h"
#include "client/console/ConsoleUi.h"

#include "core/gui/widgets/RyCheckBox.h"
#include "core/gui/widgets/RyComboBox.h"
#include "core/gui/widgets/RyLineEdit.h"
#include "core/gui/widgets/RySpinBox.h"
#include "core/object/RyPointer.h"

#include <utility>

namespace {

// The position ties together this table, kNeutralValues and the switch in valueAt_, so a key that
// is added or moved must change in all three. Position 5, for example, is "filter/port_max",
// neutral "65535", read from portMaxSpin.
constexpr const char* kFilterKeys[FilterPusher::kKeyCount] = {
    "filter/protocol", "filter/forward_mode", "filter/src_ip",  "filter/dst_ip",      "filter/port_min",
    "filter/port_max", "vpn/full_mode",       "vpn/range_mode", "vpn/allowed_ranges", "vpn/blocked_ranges",
};

// The form's value for the disabled form, key by key.
constexpr const char* kNeutralValues[FilterPusher::kKeyCount] = {
    "0", "0", "", "", "0", "65535", "false", "0", "", "",
};

// The only check state that counts as checked; any other value, such as 1, is treated as
// unchecked.
constexpr int kCheckedState = 2;

}  // namespace

struct FilterPusher::WidgetRefs {
    explicit WidgetRefs(const FilterFormWidgets& w)
        : filteringActiveCheck(w.filteringActiveCheck), protocolCombo(w.protocolCombo),
          forwardModeCombo(w.forwardModeCombo), sourceIpEdit(w.sourceIpEdit), destinationIpEdit(w.destinationIpEdit),
          portMinSpin(w.portMinSpin), portMaxSpin(w.portMaxSpin), routeAllCheck(w.routeAllCheck),
          rangeModeCombo(w.rangeModeCombo), allowRangesEdit(w.allowRangesEdit), blockRangesEdit(w.blockRangesEdit)
    {
    }
    RyPointer<RyCheckBox> filteringActiveCheck;
    RyPointer<RyComboBox> protocolCombo;
    RyPointer<RyComboBox> forwardModeCombo;
    RyPointer<RyLineEdit> sourceIpEdit;
    RyPointer<RyLineEdit> destinationIpEdit;
    RyPointer<RySpinBox> portMinSpin;
    RyPointer<RySpinBox> portMaxSpin;
    RyPointer<RyCheckBox> routeAllCheck;
    RyPointer<RyComboBox> rangeModeCombo;
    RyPointer<RyLineEdit> allowRangesEdit;
    RyPointer<RyLineEdit> blockRangesEdit;
};

const char* FilterPusher::keyAt(int position) noexcept
{
    return position >= 0 && position < kKeyCount ? kFilterKeys[position] : "";
}

FilterPusher::FilterPusher(LinkReader link, ConfigWriter writer, WidgetReader widgets)
    : link_(std::move(link)), writer_(std::move(writer)), widgets_(std::move(widgets)),
      alive_(std::make_shared<bool>(true))
{
}

FilterPusher::FilterPusher(LinkReader link, ConfigWriter writer, const FilterFormWidgets& widgets)
    : FilterPusher(std::move(link), std::move(writer), [&widgets] { return widgets; })
{
}

FilterPusher::FilterPusher(const ConsoleSessionState& state, const ConsoleUi& ui)
    : FilterPusher(
          [&state] {
              return LinkState{state.agentProxy.get(), state.bindingGeneration, state.backendConnected,
                               state.filterResetInProgress};
          },
          [&state](const RyString& key, const RyString& value) {
              // A copy: the link may drop its proxy while the call waits.
              const std::shared_ptr<halvo::HalvoVpnAgentProxy> proxy = state.agentProxy;
              if (proxy)
                  (void)proxy->setRemoteConfig(key, value, halvo::api::kAgentCallTimeoutMs);
          },
          [&ui] {
              return FilterFormWidgets{ui.filteringActiveCheck, ui.protocolCombo,   ui.forwardModeCombo,
                                       ui.sourceIpEdit,         ui.destinationIpEdit, ui.portMinSpin,
                                       ui.portMaxSpin,          ui.routeAllCheck,   ui.rangeModeCombo,
                                       ui.allowRangesEdit,      ui.blockRangesEdit};
          })
{
}

FilterPusher::~FilterPusher()
{
    *alive_ = false;
}

// The widget reader is tested before it is called, as an empty std::function would throw. The
// check box is looked up in the current record, so a form that is not built yet makes the link not
// ready.
bool FilterPusher::ready_(const LinkState& state) const
{
    return state.binding != nullptr && state.backendConnected && !state.filterResetInProgress && widgets_ &&
           widgets_().filteringActiveCheck != nullptr;
}

void FilterPusher::pushFilterSettings()
{
    if (!link_ || !writer_ || !ready_(link_()))
        return;
    // Reached when a write's nested loop calls back into this method. Three form changes during
    // one pass set the flag three times but cause only one more pass.
    if (running_) {
        again_ = true;
        return;
    }
    running_ = true;
    // This copy keeps the flag readable after the destructor has released the member.
    const std::shared_ptr<bool> alive = alive_;
    do {
        // Cleared before the pass and not after it, so that a request made during the pass is
        // still set when the loop condition reads it.
        again_ = false;
        if (!pushOnce_(alive))
            return;  // destroyed during a wait
    } while (again_);
    running_ = false;
}

bool FilterPusher::pushOnce_(const std::shared_ptr<bool>& alive)
{
    const LinkState start = link_();
    // A pass that stops early still returns true, because the pusher exists and its flags must be
    // settled. If the link is lost while another pass is wanted, that pass ends here with again_
    // false, and the loop finishes.
    if (!ready_(start))
        return true;
    const WidgetRefs widgets(widgets_());
    // A copy: whatever runs during a wait may destroy this pusher, and with
    // it the writer that is running.
    const ConfigWriter writer = writer_;
    for (int position = 0; position < kKeyCount; ++position) {
        // The first key needs no second look, since nothing has waited since the link was read.
        if (position > 0) {
            const LinkState now = link_();
            // The pointer alone does not identify a binding: a new proxy may be allocated at the
            // address of the old one, and then only the generation differs. The weak reference is
            // tested as well because ready_ sees just the raw pointer in the record, which does
            // not show that the box was deleted.
            if (!ready_(now) || !widgets.filteringActiveCheck || now.binding != start.binding ||
                now.generation != start.generation)
                return true;
        }
        // The writer waits in a nested loop: the form may change, and its
        // widgets may go, before the next key is read.
        writer(RyString(kFilterKeys[position]), valueAt_(widgets, position));
        // Must come directly after the write, as the next round reads link_, a member.
        if (!*alive)
            return false;
    }
    return true;
}

RyString FilterPusher::valueAt_(const WidgetRefs& widgets, int position)
{
    // Read again for each key, so a box unchecked after position 3 makes positions 4 to 9 neutral
    // in the same pass. The first four keep their form values until a further pass rewrites them.
    if (!widgets.filteringActiveCheck || widgets.filteringActiveCheck->checkState() != kCheckedState)
        return RyString(kNeutralValues[position]);
    // In these three helpers a missing widget makes only its own key neutral; the other keys still
    // follow the form.
    auto comboIndex = [position](const RyPointer<RyComboBox>& combo) {
        return combo ? RyString::number(combo->currentIndex()) : RyString(kNeutralValues[position]);
    };
    auto editText = [position](const RyPointer<RyLineEdit>& edit) {
        return edit ? edit->getText() : RyString(kNeutralValues[position]);
    };
    auto spinValue = [position](const RyPointer<RySpinBox>& spin) {
        return spin ? RyString::number(spin->value()) : RyString(kNeutralValues[position]);
    };
    switch (position) {
    case 0:
        return comboIndex(widgets.protocolCombo);
    case 1:
        return comboIndex(widgets.forwardModeCombo);
    case 2:
        return editText(widgets.sourceIpEdit);
    case 3:
        return editText(widgets.destinationIpEdit);
    case 4:
        return spinValue(widgets.portMinSpin);
    case 5:
        return spinValue(widgets.portMaxSpin);
    case 6:
        if (!widgets.routeAllCheck)
            return RyString(kNeutralValues[position]);
        return RyString(widgets.routeAllCheck->checkState() == kCheckedState ? "true" : "false");
    case 7:
        return comboIndex(widgets.rangeModeCombo);
    case 8:
        return editText(widgets.allowRangesEdit);
    case 9:
        return editText(widgets.blockRangesEdit);
    default:
        return RyString();
    }
}
