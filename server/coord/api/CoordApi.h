// CoordApi: the coordination service's HTTPS API: the agent's eleven calls
// and the health check, as routes of one RyHttpServer.
//
// install() registers every route, their body limits and the not-found
// handler; the server must dispatch on a thread pool, since every handler
// makes blocking store calls. Handlers run on any pool thread at once; the
// store, identity, registry and clock must outlive the server.
//
// Rules every route shares: a bearer session ("Authorization: Bearer
// <token>", scheme in any letter case) on all but health and sign-in, 401
// {"error":"Session expired"} otherwise; bodies are JSON objects or 400
// "Invalid request body"; every answer is compact JSON and errors only
// {"error": text}; a busy store is 503 "Service unavailable". Sign-ins
// check their password on the API's own SignInLane, never on the server's
// pool; one refused by the lane (full, or waited past its deadline) is 503
// kSignInBusy with "retry-after: 1", and the client may send it again. One
// access
// line per request (method, route, status, milliseconds, user id); headers,
// bodies and tokens are never logged.
#pragma once

#include "server/coord/CoordClock.h"
#include "server/coord/CoordIdentity.h"
#include "server/coord/DeviceRegistry.h"
#include "server/coord/SignInLane.h"
#include "server/coord/store/CoordStore.h"

#include <cstdint>
#include <string>

#include "core/io/http/RyHttpRecords.h"

class RyHttpContext;
class RyHttpServer;

class CoordApi {
public:
    static constexpr std::uint64_t kBodyLimit = 16384;
    static constexpr std::uint64_t kReportLimit = 262144;
    static constexpr std::size_t kMaxLanNodes = 128;
    static constexpr const char* kSignInBusy = "Sign-in busy, try again";

    CoordApi(CoordStore& store, CoordIdentity& identity, DeviceRegistry& registry, const CoordClock& clock,
        std::string version, SignInLane::Settings signInLane = SignInLane::defaultSettings());

    // Routes, their limits and the not-found handler on `server`.
    void install(RyHttpServer& server);

    // The HTTP status a store failure is answered with.
    static int statusOf(CoordCode code) noexcept;

    SignInLane::Counts signInCounts() { return signInLane_.counts(); }

private:
    struct Call;

    RyHttpResponse run_(const char* route, const RyHttpRequest& request, bool needsSession,
        void (CoordApi::*handler)(Call&));

    void health_(Call& call);
    // The sign-in route: the request goes to the lane, whose job answers it.
    void queueSignIn_(const RyHttpRequest& request, RyHttpResponder respond);
    void signIn_(Call& call);
    void signOut_(Call& call);
    void me_(Call& call);
    void workspaces_(Call& call);
    void catalogue_(Call& call);
    void members_(Call& call);
    void action_(Call& call);
    void registration_(Call& call);
    void fetch_(Call& call);
    void gatewayReport_(Call& call);
    void gatewayConfig_(Call& call);
    RyHttpResponse notFound_(const RyHttpRequest& request);

    // False (with the reply written) unless the caller may use the path's
    // workspace: a member, or a platform administrator.
    bool admitWorkspace_(Call& call);
    // The device of the path for its owner in the path's workspace; false
    // with 404, 403 or 409 written otherwise.
    bool ownDevice_(Call& call, DeviceRecord& device);
    // For a device found by its id: false with 404 "Device not found"
    // written, as for an unknown id, when the caller is neither its owner,
    // a member of its workspace nor a platform administrator (or with the
    // store's failure written); true otherwise.
    bool deviceKnownTo_(Call& call, const DeviceRecord& device);
    std::string hotspotName_(const std::string& hotspotId);

    CoordStore& store_;
    CoordIdentity& identity_;
    DeviceRegistry& registry_;
    const CoordClock& clock_;
    const std::string version_;
    // Last: destroyed first, so no sign-in job outlives the rest.
    SignInLane signInLane_;
};
