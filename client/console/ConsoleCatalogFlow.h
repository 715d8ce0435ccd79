// ConsoleCatalogFlow: the VPN catalogue and the users of the selected VPN as
// the agent publishes them ("vpnCatalogState", "vpnEndpointsState"), the
// user's pick of a VPN ("setInspectedHotspot") and the switches of this
// machine or another device in a VPN ("setEndpointVpnState").
//
// The two list views are reached through Views, filled by whoever owns
// them; an empty member is skipped. A switch the agent did not take (false
// from "setEndpointVpnState") undoes the console's own marks: the spinner
// stops and the users line goes back to what it said before the click.
//
// Main thread only.
#pragma once

#include "core/types/RyJsonArray.h"
#include "core/types/RyJsonObject.h"
#include "core/types/RyString.h"

#include <functional>

class ConsoleScope;

class ConsoleCatalogFlow {
public:
    struct Views {
        // (records, selected VPN id, active VPN id)
        std::function<void(const RyJsonArray&, const RyString&, const RyString&)> fillHotspots;
        std::function<void(const RyJsonArray&)> fillEndpoints;
        // The VPN whose row shows the joining spinner; empty: none (the
        // spinner stops and the list repaints).
        std::function<void(const RyString&)> setPendingHotspot;
        std::function<RyString()> pendingHotspot;
    };

    ConsoleCatalogFlow(ConsoleScope& scope, Views views);

    // A record's key: "id", else "name".
    static RyString recordKey(const RyJsonObject& record);
    // The first object of `items` whose key is `id` (exact); empty if none.
    static RyJsonObject findHotspotRecord(const RyJsonArray& items, const RyString& id);
    // "name", else the key.
    static RyString hotspotDisplayName(const RyJsonObject& record);
    RyString hotspotTitle(const RyString& id) const;

    void applyCatalogReply(const RyString& payload);
    void applyEndpointsReply(const RyString& payload);
    void inspectHotspot(const RyString& id);
    void setLocalVpnEnabled(const RyString& id, bool on);
    void setEndpointVpnEnabled(const RyString& deviceId, bool on);
    void refreshCatalogView();
    void refreshSelectedVpnPanel();

private:
    ConsoleScope& scope_;
    Views views_;
};
