/*
 * Turns the agent's catalogue and member replies into session state and draws the VPN lists and
 * labels from that state. Replies come in through applyCatalogReply and applyEndpointsReply;
 * clicks come in through inspectHotspot, setLocalVpnEnabled and setEndpointVpnEnabled, which mark
 * what is wanted and make a remote call. Replies can be handled while such a call waits, so the
 * two switching methods check the binding and their own mark before they undo anything. The two
 * refresh methods take what they show from the state, so they are run after each change of it.
 */
#include "client/console/ConsoleCatalogFlow.h"

#include "client/common/HalvoAgentApi.h"
#include "client/common/HalvoVpnAgentProxy.h"
#include "client/common/WsState.h"
#include "client/console/ConsoleSessionState.h"
#include "client/console/ConsoleTexts.h"
#include "client/console/ConsoleUi.h"
#include "core/gui/widgets/RyLabel.h"
#include "core/types/RyJsonValue.h"

#include <memory>
#include <utility>

namespace api = halvo::api;

namespace {

// The array member `key`, its elements as they are (objects or not).
RyJsonArray catalogArrayElements(const RyJsonObject& object, const char* key)
{
    return halvo::jsonArray(object, RyString(key));
}

void setCatalogLabelText(RyLabel* label, const RyString& text)
{
    if (label != nullptr && label->getText() != text)
        label->setText(text);
}

template <typename F>
void runCatalogHandler(const F& handler)
{
    if (handler)
        handler();
}

}  // namespace

ConsoleCatalogFlow::ConsoleCatalogFlow(ConsoleScope& scope, Views views) : scope_(scope), views_(std::move(views)) {}

// A record without an id is known by its name: {"name": "Home"} has the key Home.
// findHotspotRecord compares this key, so the id it is given may be such a name.
RyString ConsoleCatalogFlow::recordKey(const RyJsonObject& record)
{
    const RyString id = halvo::jsonText(record, "id");
    return id.isEmpty() ? halvo::jsonText(record, "name") : id;
}

// Gives the first match and skips elements that are not objects. An empty object means not found;
// callers test for it with isEmpty.
RyJsonObject ConsoleCatalogFlow::findHotspotRecord(const RyJsonArray& items, const RyString& id)
{
    for (const RyJsonValue& item : items) {
        if (item.isObject() && recordKey(item.toObject()) == id)
            return item.toObject();
    }
    return RyJsonObject();
}

RyString ConsoleCatalogFlow::hotspotDisplayName(const RyJsonObject& record)
{
    const RyString name = halvo::jsonText(record, "name");
    return name.isEmpty() ? recordKey(record) : name;
}

RyString ConsoleCatalogFlow::hotspotTitle(const RyString& id) const
{
    const RyString name = hotspotDisplayName(findHotspotRecord(scope_.state->catalogItems, id));
    return name.isEmpty() ? id : name;
}

void ConsoleCatalogFlow::applyCatalogReply(const RyString& payload)
{
    ConsoleSessionState& state = *scope_.state;
    const RyJsonObject object = halvo::parseJsonObject(payload);
    state.catalogState = halvo::jsonText(object, "status");
    state.catalogMessage = halvo::jsonText(object, "error");
    // An empty or absent id leaves the known one in place, so a reply can change the active VPN
    // but not clear it.
    const RyString active = halvo::jsonText(object, "activeHotspotId");
    if (!active.isEmpty())
        state.activeHotspotId = active;
    state.catalogItems = catalogArrayElements(object, "hotspots");
    if (state.catalogItems.isEmpty())
        state.catalogItems = catalogArrayElements(object, "nodes");
    // Worked out before the selection is cleared below, and used again to choose `shown`. A
    // selection missing from the list is dropped only at status "ready"; with another status the
    // list may be empty without the VPN being gone.
    const bool listed = !findHotspotRecord(state.catalogItems, state.selectedHotspotId).isEmpty();
    if (!listed && state.catalogState == "ready") {
        state.selectedHotspotId.clear();
        state.endpointsHotspotId.clear();
        state.endpointMessage.clear();
        state.endpointState = "idle";
        state.endpointDevices.clear();
    }
    refreshCatalogView();
    refreshSelectedVpnPanel();
    runCatalogHandler(scope_.handlers.refreshHeaderStatus);
    // The members of the VPN shown (the one picked, else the active one)
    // are loaded whenever a catalogue comes without them: after a sign-in
    // that restored the VPN, or from an agent that started again, nobody
    // clicks the card.
    if (state.catalogState != "ready")
        return;
    // Example: selection a is missing from a ready catalogue and the active b is listed. The
    // selection has been cleared, `shown` becomes b, endpointsHotspotId is empty, and so b is
    // inspected. With neither listed, `shown` stays empty and nothing is asked.
    RyString shown = listed ? state.selectedHotspotId : RyString();
    if (shown.isEmpty() && !findHotspotRecord(state.catalogItems, state.activeHotspotId).isEmpty())
        shown = state.activeHotspotId;
    // "loading" counts as current, so another catalogue that arrives during the wait sends no
    // second request for the same VPN.
    const bool current = state.endpointsHotspotId.trimmed() == shown.trimmed() &&
                         (state.endpointState == "ready" || state.endpointState == "loading");
    if (!shown.isEmpty() && !current)
        inspectHotspot(shown);
}

// The selection moves to the VPN the reply names, so that title and devices belong together; a
// reply that names none leaves the selection. The devices are replaced in either case, also by an
// empty list.
void ConsoleCatalogFlow::applyEndpointsReply(const RyString& payload)
{
    ConsoleSessionState& state = *scope_.state;
    const RyJsonObject object = halvo::parseJsonObject(payload);
    state.endpointState = halvo::jsonText(object, "status");
    state.endpointMessage = halvo::jsonText(object, "error");
    state.endpointsHotspotId = halvo::jsonText(object, "hotspotId");
    if (state.endpointsHotspotId.isEmpty())
        state.endpointsHotspotId = halvo::jsonText(object, "nodeId");
    if (!state.endpointsHotspotId.isEmpty())
        state.selectedHotspotId = state.endpointsHotspotId;
    const RyString active = halvo::jsonText(object, "activeHotspotId");
    if (!active.isEmpty())
        state.activeHotspotId = active;
    state.endpointDevices = catalogArrayElements(object, "devices");
    refreshSelectedVpnPanel();
    refreshCatalogView();
    runCatalogHandler(scope_.handlers.refreshHeaderStatus);
}

void ConsoleCatalogFlow::inspectHotspot(const RyString& id)
{
    ConsoleSessionState& state = *scope_.state;
    // All four conditions are needed to skip the request, so a ready VPN without devices is asked
    // for again at each click.
    if (id == state.selectedHotspotId && state.endpointState == "ready" &&
        state.endpointsHotspotId.trimmed() == id.trimmed() && !state.endpointDevices.isEmpty())
        return;
    // The state is marked and drawn before the call, and the call comes last: the reply may be
    // handled while it waits, and a write after it would overwrite what the reply brought.
    state.selectedHotspotId = id;
    state.endpointsHotspotId = id;
    state.endpointState = "loading";
    state.endpointMessage.clear();
    state.endpointDevices.clear();
    refreshCatalogView();
    refreshSelectedVpnPanel();
    if (state.agentProxy && state.backendConnected) {
        const std::shared_ptr<halvo::HalvoVpnAgentProxy> proxy = state.agentProxy;
        (void)proxy->setInspectedHotspot(id, api::kAgentCallTimeoutMs);
    }
}

void ConsoleCatalogFlow::setLocalVpnEnabled(const RyString& id, bool on)
{
    ConsoleSessionState& state = *scope_.state;
    if (!state.agentProxy || !state.backendConnected || id.isEmpty() || state.localDeviceId.trimmed().isEmpty())
        return;
    state.requestedHotspotId = on ? id.trimmed() : state.activeHotspotId.trimmed();
    // Kept for the way back: with a pending and b clicked, a call that is not taken returns the
    // mark to a. If a handler moved the mark to c during the call, or the binding changed, it
    // stays as found.
    const RyString pendingBefore = views_.pendingHotspot ? views_.pendingHotspot() : RyString();
    if (on && views_.setPendingHotspot)
        views_.setPendingHotspot(id);
    const std::shared_ptr<halvo::HalvoVpnAgentProxy> proxy = state.agentProxy;
    const std::uint64_t generation = state.bindingGeneration;
    const bool taken = proxy->setEndpointVpnState(id, state.localDeviceId, on, api::kAgentCallTimeoutMs);
    // Not taken: no update will come to stop the spinner the click started.
    if (!taken && on && state.bindingGeneration == generation && views_.setPendingHotspot &&
        (!views_.pendingHotspot || views_.pendingHotspot() == id))
        views_.setPendingHotspot(pendingBefore);
    refreshCatalogView();
    refreshSelectedVpnPanel();
    runCatalogHandler(scope_.handlers.refreshHeaderStatus);
}

void ConsoleCatalogFlow::setEndpointVpnEnabled(const RyString& deviceId, bool on)
{
    ConsoleSessionState& state = *scope_.state;
    if (!state.agentProxy || !state.backendConnected || state.selectedHotspotId.isEmpty())
        return;
    const RyString stateBefore = state.endpointState;
    const RyString messageBefore = state.endpointMessage;
    // The devices are not cleared, so "refreshing" stands for a list that is still shown and
    // "loading" for one that has nothing yet.
    state.endpointState = state.endpointDevices.isEmpty() ? "loading" : "refreshing";
    state.endpointMessage.clear();
    refreshSelectedVpnPanel();
    // Only a switch of the local device changes the requested VPN; switching another member leaves
    // it alone.
    if (deviceId.trimmed() == state.localDeviceId.trimmed())
        state.requestedHotspotId = on ? state.selectedHotspotId.trimmed() : state.activeHotspotId.trimmed();
    const std::shared_ptr<halvo::HalvoVpnAgentProxy> proxy = state.agentProxy;
    const std::uint64_t generation = state.bindingGeneration;
    const RyString vpn = state.selectedHotspotId;
    // Tells the mark made above from a newer state. If applyEndpointsReply set "ready" during the
    // call, this copy still says "refreshing", the comparison below fails and the reply stands.
    const RyString markedState = state.endpointState;
    const bool taken = proxy->setEndpointVpnState(vpn, deviceId, on, api::kAgentCallTimeoutMs);
    // Not taken and nothing published meanwhile: back to the line before.
    if (!taken && state.bindingGeneration == generation && state.endpointState == markedState &&
        state.selectedHotspotId == vpn) {
        state.endpointState = stateBefore;
        state.endpointMessage = messageBefore;
        refreshSelectedVpnPanel();
    }
}

void ConsoleCatalogFlow::refreshCatalogView()
{
    ConsoleSessionState& state = *scope_.state;
    // An active VPN ends the pending mark, whichever id it held. This comes before the fill, so
    // the list is filled with the mark already gone.
    if (!state.activeHotspotId.isEmpty() && views_.setPendingHotspot)
        views_.setPendingHotspot(RyString());
    if (views_.fillHotspots)
        views_.fillHotspots(state.catalogItems, state.selectedHotspotId, state.activeHotspotId);
    setCatalogLabelText(scope_.ui.catalogStatusLabel, catalogStatusText(state.catalogState, state.catalogMessage));
}

// The title falls back from the record's name to its key, then to the selected id for a VPN not in
// the catalogue; "Select a VPN" shows only without a selection.
void ConsoleCatalogFlow::refreshSelectedVpnPanel()
{
    ConsoleSessionState& state = *scope_.state;
    ConsoleUi& ui = scope_.ui;
    const RyJsonObject record = findHotspotRecord(state.catalogItems, state.selectedHotspotId);
    RyString title = hotspotDisplayName(record);
    if (title.isEmpty())
        title = state.selectedHotspotId;
    setCatalogLabelText(ui.selectedVpnTitleLabel, state.selectedHotspotId.isEmpty() ? RyString("Select a VPN") : title);
    if (record.isEmpty()) {
        setCatalogLabelText(ui.selectedVpnDetailLabel, RyString());
    } else {
        // Only the parts present are joined. Subnet S, owner dev and an active VPN in the Working
        // state give "S  |  User dev  |  Local client connected"; without a subnet the line begins
        // with "User dev".
        RyString detail = halvo::jsonText(record, "subnet");
        RyString owner = halvo::jsonText(record, "ownerLabel");
        if (owner.isEmpty())
            owner = halvo::jsonText(record, "owner");
        if (!owner.isEmpty())
            detail = detail.isEmpty() ? "User " + owner : detail + "  |  User " + owner;
        // The test for empty keeps an empty selection from matching an empty active id.
        if (!state.selectedHotspotId.isEmpty() && state.selectedHotspotId == state.activeHotspotId) {
            const RyString note = state.wsStateCode == halvo::api::wsStateCode(halvo::api::WsState::Working)
                                      ? RyString("Local client connected")
                                      : RyString("Local client selected");
            detail = detail.isEmpty() ? note : detail + "  |  " + note;
        }
        setCatalogLabelText(ui.selectedVpnDetailLabel, detail);
    }
    setCatalogLabelText(ui.vpnUsersStatusLabel,
                 endpointStatusText(state.selectedHotspotId, state.endpointState, state.endpointMessage));
    if (views_.fillEndpoints)
        views_.fillEndpoints(state.endpointDevices);
}
