/*
 * Fetches the workspace's VPN list and the members of one VPN over HTTP, holds them in memory and
 * hands the console reduced JSON copies. A refresh checks the session, records a new request id in
 * the request layer and sends; the matching reply handler drops an answer whose id is no longer
 * the recorded one, then replaces its list and publishes. The workspace reply comes ahead of that
 * path: it may move the session to a workspace the user owns before it starts a forced refresh. A
 * 401 in any of the three replies goes to the authentication handler and leaves the lists to it.
 */
#include "client/agent/VpnCatalog.h"

#include "client/agent/AgentPlaneHooks.h"
#include "client/agent/AgentSettings.h"
#include "client/agent/ApiRequestLayer.h"
#include "client/agent/UserSession.h"
#include "core/io/http/RyHttpClient.h"
#include "core/types/RyJsonDocument.h"

namespace {

bool isSuccess(const UserHttpResult_& result)
{
    return result.completed && result.statusCode >= 200 && result.statusCode <= 299;
}

// The reply's list: the body when it is an array, else the first of the two
// members that is one.
bool replyList(const UserHttpResult_& result, const char* first, const char* second, RyJsonArray& out)
{
    // An array under the second name still counts when the first name is present but holds
    // something else: {"hotspots": null, "nodes": [..]} yields the "nodes" array. On false, `out`
    // is left untouched.
    const RyJsonValue body = apitext::parseReplyJson(result.body);
    if (body.isArray()) {
        out = body.toArray();
        return true;
    }
    if (!body.isObject())
        return false;
    const RyJsonObject object = body.toObject();
    for (const char* name : {first, second}) {
        if (object.contains(name) && object.at(name).isArray()) {
            out = object.at(name).toArray();
            return true;
        }
    }
    return false;
}

// The comparison is exact, so the caller passes an id that is already trimmed and not empty.
bool listsVpn(const RyJsonArray& entries, const RyString& vpnId)
{
    for (const RyJsonValue& entry : entries) {
        if (!entry.isObject())
            continue;
        const RyJsonObject object = entry.toObject();
        if (apitext::memberText(object, "id") == vpnId || apitext::memberText(object, "name") == vpnId)
            return true;
    }
    return false;
}

}  // namespace

// Holds references and captures `this` in its reply callbacks, so the three objects must outlive
// the catalogue and the catalogue must outlive its requests.
VpnCatalog::VpnCatalog(ControlPlaneContext& context, ApiRequestLayer& layer, UserSession& session)
    : context_(context), layer_(layer), session_(session)
{
}

bool VpnCatalog::requireSession_()
{
    if (!session_.sessionToken.trimmed().isEmpty())
        return true;
    session_.authStatus = "logged_out";
    session_.authError = "Authentication required";
    context_.publishAuthState();
    return false;
}

bool VpnCatalog::refreshVpnCatalog()
{
    if (!requireSession_())
        return false;
    const RyString workspace = session_.workspaceId.trimmed();
    if (workspace.isEmpty()) {
        catalogStatus = "error";
        catalogError = "Workspace context unavailable";
        catalogEntries.clear();
        publishVpnCatalogState();
        return false;
    }
    if (catalogInFlight)
        return true;
    const std::uint64_t id = context_.nextRequestId();
    // The slot holds the id of the newest catalogue request. With 7 sent and then 8, the reply to
    // 7 fails the test in onCatalogReply and cannot clear the in-flight mark that belongs to 8.
    layer_.catalogRequestId = id;
    catalogInFlight = true;
    // A refresh over a list already shown as "ready" stays silent: the status is kept and nothing
    // is published until the reply. With no entries, or after "idle" or "error", the console is
    // told "loading" first.
    const bool loading = catalogEntries.isEmpty() || catalogStatus == "idle" || catalogStatus == "error";
    if (loading)
        catalogStatus = "loading";
    catalogError.clear();
    if (loading)
        publishVpnCatalogState();
    context_.sendApiRequest(RyHttpClient::Get, "/api/workspaces/" + apitext::encodePathSegment(workspace) + "/hotspots",
                            RyByteArray(), RyString(),
                            [this, id](const UserHttpResult_& result) { onCatalogReply(id, result); });
    return true;
}

void VpnCatalog::onCatalogReply(std::uint64_t requestId, const UserHttpResult_& result)
{
    if (requestId != layer_.catalogRequestId)
        return;
    // Cleared before the result is judged, so that a failed reply does not block the next refresh,
    // which returns early while the mark is set.
    catalogInFlight = false;
    if (result.completed && result.statusCode == 401) {
        context_.handleAuthenticationRequired("Session expired");
        return;
    }
    if (!isSuccess(result)) {
        catalogStatus = "error";
        catalogError = context_.apiErrorText(result, "Unable to load VPN list");
        publishVpnCatalogState();
        return;
    }
    // Parsed into a local list, so a reply without a usable array sets the error but keeps the
    // entries of the last good reply.
    RyJsonArray list;
    if (!replyList(result, "hotspots", "nodes", list)) {
        catalogStatus = "error";
        catalogError = "VPN list response is invalid";
        publishVpnCatalogState();
        return;
    }
    catalogEntries = std::move(list);
    const RyString inspected = inspectedHotspotId.trimmed();
    // The inspected VPN has left the catalogue, so its members must not stay on view. The cache is
    // emptied for every VPN, not just this one, and the others are fetched again when needed.
    if (!inspected.isEmpty() && !listsVpn(catalogEntries, inspected)) {
        inspectedHotspotId.clear();
        endpointsHotspotId.clear();
        endpointsStatus = "idle";
        endpointsError.clear();
        endpointsList.clear();
        endpointsCache.clear();
        publishVpnEndpointsState();
    }
    catalogStatus = "ready";
    catalogError.clear();
    publishVpnCatalogState();
}

bool VpnCatalog::refreshVpnEndpoints(const RyString& vpnId)
{
    if (!requireSession_())
        return false;
    const RyString workspace = session_.workspaceId.trimmed();
    if (workspace.isEmpty()) {
        endpointsStatus = "error";
        endpointsError = "Workspace context unavailable";
        endpointsList.clear();
        context_.resetSiteRoutes();
        publishVpnEndpointsState();
        return false;
    }
    const RyString vpn = vpnId.trimmed();
    // A blank id is a request to show no VPN: the view goes back to "idle", nothing is sent, and
    // the call still counts as a success.
    if (vpn.isEmpty()) {
        inspectedHotspotId.clear();
        endpointsHotspotId.clear();
        endpointsStatus = "idle";
        endpointsError.clear();
        endpointsList.clear();
        context_.resetSiteRoutes();
        publishVpnEndpointsState();
        return true;
    }
    // Only a request for the same VPN makes this one needless. For another VPN a new request goes
    // out, and its id makes the older reply stale.
    if (endpointsInFlight && endpointsInFlightHotspotId == vpn)
        return true;
    endpointsHotspotId = vpn;
    const std::uint64_t id = context_.nextRequestId();
    layer_.endpointsRequestId = id;
    endpointsInFlight = true;
    endpointsInFlightHotspotId = vpn;
    // The cached members are put in place before `loading` is worked out, so with a status of
    // "ready" or "refreshing" they stay on view without a "loading" step.
    const auto cached = endpointsCache.find(vpn);
    if (cached != endpointsCache.end())
        endpointsList = cached->second;
    const bool loading = endpointsList.isEmpty() || endpointsStatus == "idle" || endpointsStatus == "error";
    if (loading)
        endpointsStatus = "loading";
    endpointsError.clear();
    if (loading)
        publishVpnEndpointsState();
    context_.sendApiRequest(RyHttpClient::Get,
                            "/api/workspaces/" + apitext::encodePathSegment(workspace) + "/hotspots/" +
                                apitext::encodePathSegment(vpn) + "/devices",
                            RyByteArray(), RyString(),
                            [this, id](const UserHttpResult_& result) { onEndpointsReply(id, result); });
    return true;
}

// Common end of an HTTP failure and an unreadable reply. The member list and the cache are kept,
// while the site routes are reset.
void VpnCatalog::failEndpoints_(const RyString& text)
{
    endpointsStatus = "error";
    endpointsError = text;
    context_.resetSiteRoutes();
    publishVpnEndpointsState();
}

void VpnCatalog::onEndpointsReply(std::uint64_t requestId, const UserHttpResult_& result)
{
    if (requestId != layer_.endpointsRequestId)
        return;
    endpointsInFlight = false;
    endpointsInFlightHotspotId.clear();
    if (result.completed && result.statusCode == 401) {
        context_.handleAuthenticationRequired("Session expired");
        return;
    }
    if (!isSuccess(result)) {
        failEndpoints_(context_.apiErrorText(result, "Unable to load endpoints"));
        return;
    }
    RyJsonArray list;
    if (!replyList(result, "clients", "devices", list)) {
        failEndpoints_("Endpoint response is invalid");
        return;
    }
    endpointsList = std::move(list);
    // Filed under endpointsHotspotId, which the refresh set when it sent the request; the reply
    // itself is not asked which VPN it describes.
    endpointsCache[endpointsHotspotId] = endpointsList;
    context_.hooks().storeHotspotPeers(endpointsHotspotId, endpointsList);
    context_.hooks().refreshPeerDirectory();
    endpointsStatus = "ready";
    endpointsError.clear();
    publishVpnEndpointsState();
}

void VpnCatalog::acceptPushedMembers(const RyString& hotspot, const RyJsonArray& peers)
{
    // Cached even when another VPN is on view, so a later selection finds it. While the view is
    // "idle" a push does not open it. A request in flight keeps its mark and id, so its reply
    // still replaces the pushed list when it arrives.
    endpointsCache[hotspot] = peers;
    if (hotspot != endpointsHotspotId.trimmed() || endpointsStatus == "idle")
        return;
    endpointsList = peers;
    endpointsStatus = "ready";
    endpointsError.clear();
    publishVpnEndpointsState();
}

void VpnCatalog::requestWorkspaces(std::uint64_t requestId)
{
    context_.sendApiRequest(RyHttpClient::Get, "/api/workspaces", RyByteArray(), RyString(),
                            [this, requestId](const UserHttpResult_& result) { onWorkspacesReply(requestId, result); });
}

void VpnCatalog::onWorkspacesReply(std::uint64_t requestId, const UserHttpResult_& result)
{
    if (requestId != layer_.sessionRequestId)
        return;
    if (result.completed && result.statusCode == 401) {
        context_.handleAuthenticationRequired("Session expired");
        return;
    }
    // A failed request, or a body that is not an array, is no error here: the session keeps its
    // workspace and the refresh below still starts.
    const RyJsonValue body = isSuccess(result) ? apitext::parseReplyJson(result.body) : RyJsonValue();
    if (body.isArray()) {
        const RyString user = normalizeEmail(session_.email);
        // The session's own workspace is the fallback, and the first entry owned by the user
        // replaces it. With "w1" in the session and a list of w1 (another owner), w2 and w3 (both
        // the user's), the choice is w2.
        RyString choice = session_.workspaceId.trimmed();
        if (!user.isEmpty()) {
            for (const RyJsonValue& element : body.toArray()) {
                if (!element.isObject())
                    continue;
                const RyJsonObject object = element.toObject();
                const RyString id = readWorkspaceId(object);
                if (!id.isEmpty() && normalizeEmail(readWorkspaceOwnerEmail(object)) == user) {
                    choice = id;
                    break;
                }
            }
        }
        // Saves and publishes only on a change. The choice is trimmed and the stored id is not, so
        // a stored "w1 " is rewritten as "w1".
        if (!choice.isEmpty() && choice != session_.workspaceId) {
            session_.workspaceId = choice;
            context_.persistUserSession();
            context_.appendLog("Preferred workspace selected for VPN catalog: " + session_.workspaceId);
            context_.publishAuthState();
        }
    }
    // Comes after the choice, because the list requests build their paths from
    // session_.workspaceId.
    context_.updatePeriodicRefresh();
    context_.onPeriodicRefresh(true);
}

RyJsonArray VpnCatalog::projectEntries(const RyJsonArray& entries, std::span<const char* const> keys)
{
    RyJsonArray out;
    out.reserve(entries.size());
    for (const RyJsonValue& entry : entries) {
        if (!entry.isObject()) {
            out.append(entry);
            continue;
        }
        const RyJsonObject object = entry.toObject();
        RyJsonObject kept;
        for (const char* key : keys) {
            if (object.contains(key))
                kept.insert(RyString(key), object.at(key));
        }
        out.append(RyJsonValue(std::move(kept)));
    }
    return out;
}

namespace {

// The payload built with the first `kept` records of `records` under
// `listKey`; with records left out, "truncated" holds their number and an
// empty "error" becomes "VPN list truncated".
RyString payloadText(RyJsonObject payload, const char* listKey, const RyJsonArray& records, std::size_t kept)
{
    // `payload` is a copy, so the list, the count and the error text added for one trial size do
    // not leak into the next.
    RyJsonArray list;
    for (std::size_t i = 0; i < kept; ++i)
        list.append(records.at(i));
    payload[listKey] = list;
    // With 9 of 12 records kept, "truncated" is 3. An error already present is not overwritten,
    // since it says more than the cut does.
    if (kept < records.size()) {
        payload["truncated"] = static_cast<long long>(records.size() - kept);
        if (payload["error"].toString().isEmpty())
            payload["error"] = RyString("VPN list truncated");
    }
    return RyJsonDocument(RyJsonValue(payload)).toJson(0);
}

// The longest prefix of `records` whose payload fits the signal's slot,
// found by halving (the size grows with the number of records kept); the
// payload with none when even that is too long.
RyString fittedPayload(const RyJsonObject& payload, const char* listKey, const RyJsonArray& records)
{
    RyString whole = payloadText(payload, listKey, records, records.size());
    if (whole.size() <= VpnCatalog::kMaxPayloadBytes)
        return whole;
    // `tooLong` is a count known not to fit, and `fits` is one that does, or 0. For 10 records of
    // which 6 fit, the trials are 5 (fits), 7 (too long) and 6 (fits); the gap is then 1 and 6 is
    // the answer.
    std::size_t fits = 0;
    std::size_t tooLong = records.size();
    while (tooLong - fits > 1) {
        const std::size_t middle = fits + (tooLong - fits) / 2;
        if (payloadText(payload, listKey, records, middle).size() <= VpnCatalog::kMaxPayloadBytes)
            fits = middle;
        else
            tooLong = middle;
    }
    // A count of 0 was never measured, so this text can still exceed the limit, for instance
    // through a long error. The publish methods therefore test the size again and emit nothing in
    // that case.
    return payloadText(payload, listKey, records, fits);
}

}  // namespace

RyString VpnCatalog::catalogPayload() const
{
    RyJsonObject payload;
    payload["activeHotspotId"] = context_.settings().wsHotspot;
    payload["error"] = catalogError;
    payload["status"] = catalogStatus;
    payload["workspaceId"] = session_.workspaceId;
    return fittedPayload(payload, "hotspots", projectEntries(catalogEntries, kCatalogKeys));
}

RyString VpnCatalog::endpointsPayload() const
{
    RyJsonObject payload;
    payload["activeHotspotId"] = context_.settings().wsHotspot;
    payload["error"] = endpointsError;
    payload["hotspotId"] = endpointsHotspotId;
    payload["status"] = endpointsStatus;
    payload["workspaceId"] = session_.workspaceId;
    return fittedPayload(payload, "devices", projectEntries(endpointsList, kMemberKeys));
}

void VpnCatalog::publishVpnCatalogState()
{
    const RyString payload = catalogPayload();
    if (payload.size() <= kMaxPayloadBytes)
        context_.emitVpnCatalogState(payload);
}

void VpnCatalog::publishVpnEndpointsState()
{
    const RyString payload = endpointsPayload();
    if (payload.size() <= kMaxPayloadBytes)
        context_.emitVpnEndpointsState(payload);
}

void VpnCatalog::resetVpnState()
{
    context_.stopPeriodicRefresh();
    catalogStatus = "idle";
    catalogError.clear();
    catalogEntries.clear();
    catalogInFlight = false;
    endpointsStatus = "idle";
    endpointsError.clear();
    inspectedHotspotId.clear();
    endpointsHotspotId.clear();
    endpointsList.clear();
    endpointsCache.clear();
    context_.resetSiteRoutes();
    endpointsInFlight = false;
    endpointsInFlightHotspotId.clear();
    context_.resetGatewayState();
}

// Returns the whole entry, including members such as "wsUrl" that the console's copy leaves out.
// List order decides between matches: an entry named "a" wins over a later one whose id is "a".
RyJsonObject VpnCatalog::findCatalogEntry(const RyString& key) const
{
    const RyString wanted = key.trimmed();
    if (wanted.isEmpty())
        return RyJsonObject();
    for (const RyJsonValue& entry : catalogEntries) {
        if (!entry.isObject())
            continue;
        RyJsonObject object = entry.toObject();
        if (apitext::memberText(object, "id") == wanted || apitext::memberText(object, "name") == wanted)
            return object;
    }
    return RyJsonObject();
}

RyString VpnCatalog::currentHotspotId() const
{
    // Trimmed before the test, so a setting of blanks falls through to the next candidate.
    const RyString configured = context_.settings().wsHotspot.trimmed();
    if (!configured.isEmpty())
        return configured;
    const RyString members = endpointsHotspotId.trimmed();
    if (!members.isEmpty())
        return members;
    return inspectedHotspotId.trimmed();
}

RyString VpnCatalog::readWorkspaceId(const RyJsonObject& object)
{
    return apitext::memberText(object, "id");
}

RyString VpnCatalog::readWorkspaceOwnerEmail(const RyJsonObject& object)
{
    return apitext::memberText(object, "ownerEmail");
}

// Applied to both sides of the owner comparison, so " Ann" and "ann" count as the same user.
RyString VpnCatalog::normalizeEmail(const RyString& text)
{
    RyString out = text.trimmed();
    out.toLowerInPlace();
    return out;
}
