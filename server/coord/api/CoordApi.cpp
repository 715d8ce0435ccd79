/*
 * Serves the coordinator's HTTP API under /api as JSON. install binds the routes to handlers; a
 * request then passes through run_, which builds a Call, checks the bearer session where the route
 * needs one, runs the handler and supplies a 500 if nothing was answered. Login takes a detour
 * through the sign-in lane and joins run_ from a queued job. Handlers that name a workspace call
 * admitWorkspace_ first, and those for a caller's own device call ownDevice_ next; both write the
 * refusal themselves when they return false. The Call carries the request, the signed-in caller
 * and the growing response between these steps.
 */
#include "server/coord/api/CoordApi.h"

#include "core/base/RyLogStream.h"
#include "core/io/http/RyHttpContext.h"
#include "core/io/http/RyHttpServer.h"
#include "core/platform/crypto/SecretProtector.h"
#include "core/types/RyJsonArray.h"
#include "core/types/RyJsonDocument.h"
#include "core/types/RyJsonObject.h"
#include "core/types/RyJsonValue.h"
#include "mesh/wire/SiteRoute.h"
#include "server/coord/CoordTokens.h"
#include "server/coord/HotspotMembers.h"
#include "server/coord/api/CoordReplies.h"

#include <chrono>
#include <regex>
#include <utility>

namespace {

constexpr const char* kCoordApiCategory = "halvo.server.coord.api";
constexpr const char* kInvalidBody = "Invalid request body";
constexpr const char* kUnavailable = "Service unavailable";
constexpr const char* kNotAllowed = "Not allowed to manage this device";
constexpr std::size_t kMaxErrorBytes = 200;

RyJsonValue text(const std::string& value)
{
    return RyJsonValue(RyString(value));
}

// The framework's reason table has no entry for these.
const char* reasonOf(int status)
{
    switch (status) {
    case 202:
        return "Accepted";
    case 401:
        return "Unauthorized";
    case 409:
        return "Conflict";
    default:
        return nullptr;
    }
}

// A UTF-8 text cut to at most `limit` bytes without splitting a character.
std::string clipped(std::string value, std::size_t limit)
{
    if (value.size() <= limit)
        return value;
    // value[end] is the first byte to be cut off, so a continuation byte (10xxxxxx) there means
    // the cut falls inside a character, and the end moves back to its lead byte. With limit 200
    // and a two-byte character at 199 and 200, end goes to 199 and the whole character is dropped.
    // Reading value[limit] is in range because shorter texts returned above.
    std::size_t end = limit;
    while (end > 0 && (static_cast<unsigned char>(value[end]) & 0xC0) == 0x80)
        --end;
    value.resize(end);
    return value;
}

// The token of "Bearer <token>" in any letter case, trimmed; empty otherwise.
std::string bearerOf(const RyString& header)
{
    const std::string& value = header.toStdString();
    constexpr std::size_t kScheme = 7;  // "bearer "
    if (value.size() <= kScheme)
        return {};
    // Lowercased by hand for ASCII only, so the process locale has no say in whether the scheme
    // matches.
    std::string scheme = value.substr(0, kScheme);
    for (char& c : scheme)
        c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    if (scheme != "bearer ")
        return {};
    // Searching from 7 skips extra blanks: in "Bearer", three spaces, "abc" and one space, first
    // is 9 and last is 11, which gives "abc". Once first is found, last exists too and is not
    // before it, so the length below cannot underflow.
    const std::size_t first = value.find_first_not_of(" \t", kScheme);
    if (first == std::string::npos)
        return {};
    const std::size_t last = value.find_last_not_of(" \t");
    return value.substr(first, last - first + 1);
}

}  // namespace

// One request on its way through a handler.
struct CoordApi::Call {
    explicit Call(const RyHttpRequest& request) : request(request), context(&request) {}

    // Held by reference, and the context points at the same object, so a Call must not outlive the
    // request it was made from.
    const RyHttpRequest& request;
    RyHttpContext context;
    // Filled in by run_ only on routes that need a session; on the others it keeps its default
    // value and signedIn stays false.
    CoordIdentity::Caller caller;
    bool signedIn = false;

    std::string param(const char* name) const { return context.pathParam(name).toStdString(); }

    void reply(const RyJsonValue& value, int status = 200) { context.setJson(value, status); }
    // Writes {"error": message} with the given status. An empty message becomes "Request failed",
    // so clients find some text there, and a long one is cut to 200 bytes.
    void fail(int status, const std::string& message)
    {
        RyJsonObject body;
        body["error"] = text(clipped(message.empty() ? std::string("Request failed") : message, kMaxErrorBytes));
        context.setJson(RyJsonValue(std::move(body)), status);
    }
    // A store failure; false so handlers can `return call.failed(result)`.
    template <typename T>
    void failed(const CoordResult<T>& result)
    {
        // The store's own message goes out only for statuses other than 503 and 500, whose texts
        // are fixed so that internal details stay out of the reply. A Conflict "name taken" is
        // answered as 409 "name taken", while an Unavailable "disk busy" becomes 503 "Service
        // unavailable".
        const int status = statusOf(result.code);
        fail(status, status == 503 ? std::string(kUnavailable)
                : status == 500     ? std::string("Internal error")
                                    : result.message);
    }
    // The body as a JSON object, or false with 400 written.
    bool object(RyJsonObject& body)
    {
        RyJsonValue value;
        RyString error;
        // Valid JSON that is not an object, such as [1], is refused like malformed text. The
        // parser's error text is not passed on, and `body` is left as it was.
        if (!context.jsonBody(value, error) || !value.isObject()) {
            fail(400, kInvalidBody);
            return false;
        }
        body = value.toObject();
        return true;
    }
};

CoordApi::CoordApi(CoordStore& store, CoordIdentity& identity, DeviceRegistry& registry, const CoordClock& clock,
    std::string version, SignInLane::Settings signInLane)
    : store_(store), identity_(identity), registry_(registry), clock_(clock), version_(std::move(version)),
      signInLane_(signInLane)
{
}

// The one mapping from store codes to HTTP statuses, used by Call::failed. Handlers that need
// another status or text for a code, as signIn_ and me_ do, test for it before falling back to
// failed.
int CoordApi::statusOf(CoordCode code) noexcept
{
    switch (code) {
    case CoordCode::Ok:
        return 200;
    case CoordCode::NotFound:
        return 404;
    case CoordCode::Conflict:
        return 409;
    case CoordCode::Invalid:
        return 400;
    case CoordCode::Unavailable:
        return 503;
    case CoordCode::Failed:
        // Failed shares the 500 below with values outside the enum. Leaving out a default label
        // lets the compiler warn when a new code has no case.
        break;
    }
    return 500;
}

void CoordApi::install(RyHttpServer& server)
{
    struct Route {
        const char* name;
        const char* method;
        const char* pattern;
        bool session;
        void (CoordApi::*handler)(Call&);
        std::uint64_t bodyLimit;
    };
    // The bool says whether run_ demands a session before the handler runs. Only health goes
    // without; login, the other open route, is added separately below because it answers
    // asynchronously.
    static const Route kRoutes[] = {
        {"health", "GET", "/api/health", false, &CoordApi::health_, kBodyLimit},
        {"logout", "POST", "/api/auth/logout", true, &CoordApi::signOut_, kBodyLimit},
        {"me", "GET", "/api/app/me", true, &CoordApi::me_, kBodyLimit},
        {"workspaces", "GET", "/api/workspaces", true, &CoordApi::workspaces_, kBodyLimit},
        {"catalogue", "GET", "/api/workspaces/:ws/hotspots", true, &CoordApi::catalogue_, kBodyLimit},
        {"members", "GET", "/api/workspaces/:ws/hotspots/:hs/devices", true, &CoordApi::members_, kBodyLimit},
        {"action", "POST", "/api/workspaces/:ws/devices/:dev/actions", true, &CoordApi::action_, kBodyLimit},
        {"register", "POST", "/api/workspaces/:ws/devices/:dev", true, &CoordApi::registration_, kBodyLimit},
        {"fetch", "GET", "/api/workspaces/:ws/devices/:dev", true, &CoordApi::fetch_, kBodyLimit},
        {"gateway-report", "PUT", "/api/workspaces/:ws/devices/:dev/gateway/interfaces", true,
            &CoordApi::gatewayReport_, kReportLimit},
        {"gateway-config", "GET", "/api/workspaces/:ws/devices/:dev/gateway/config", true,
            &CoordApi::gatewayConfig_, kBodyLimit},
    };
    for (const Route& route : kRoutes) {
        // The route is captured by copy, but `this` is a bare pointer, so the CoordApi has to live
        // as long as the server can still call these handlers.
        server.addRoute(route.name, route.method, route.pattern, [this, route](const RyHttpRequest& request) {
            return run_(route.name, request, route.session, route.handler);
        });
        // The limit is set by method as well as pattern, since "register" and "fetch" share one
        // pattern. Only the gateway report gets kReportLimit.
        server.setRouteBodyLimit(route.method, route.pattern, route.bodyLimit);
    }
    // Inline: it only hands the request on, and must not wait for a pool
    // thread the hashing would otherwise hold.
    server.addAsyncRoute(
        "login", "POST", "/api/auth/login",
        [this](const RyHttpRequest& request, RyHttpResponder respond) { queueSignIn_(request, std::move(respond)); },
        true);
    server.setRouteBodyLimit("POST", "/api/auth/login", kBodyLimit);
    server.routeTable().setNotFoundHandler([this](const RyHttpRequest& request) { return notFound_(request); });
}

// Authenticates if asked, runs the handler, then makes sure there is a response and logs it.
// Exceptions from the handler are not caught here; queueSignIn_ has a catch of its own for that
// reason.
RyHttpResponse CoordApi::run_(const char* route, const RyHttpRequest& request, bool needsSession,
    void (CoordApi::*handler)(Call&))
{
    const auto started = std::chrono::steady_clock::now();
    Call call(request);
    bool admitted = true;
    if (needsSession) {
        // A missing or malformed header gives an empty token, which takes the same path as an
        // unknown session and ends in the same 401.
        const std::string token = bearerOf(call.context.header("authorization"));
        // Longer than any token we issue: answered without a lookup.
        const CoordResult<CoordIdentity::Caller> caller = token.empty() || token.size() > 128
            ? CoordResult<CoordIdentity::Caller>::failure(CoordCode::NotFound, CoordIdentity::kSessionInvalid)
            : identity_.authenticate(token);
        if (caller.ok()) {
            call.caller = caller.value;
            // Only "no such session" and "invalid" become 401. Other failures keep their own
            // status, so a store outage shows as 503 and not as a session the client should give
            // up.
            call.signedIn = true;
        } else if (caller.code == CoordCode::NotFound || caller.code == CoordCode::Invalid) {
            call.fail(401, CoordIdentity::kSessionInvalid);
            admitted = false;
        } else {
            call.failed(caller);
            admitted = false;
        }
    }
    if (admitted)
        (this->*handler)(call);
    // Catches a handler that returned without replying, for instance registration_ on a decision
    // its switch does not list.
    if (!call.context.responded)
        call.fail(500, "Internal error");
    RyHttpResponse& response = call.context.response;
    // A null reason keeps the one the framework already set; only 202, 401 and 409 are overridden.
    if (const char* reason = reasonOf(response.status))
        response.reason = reason;
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
    // Logs the route's name, not the request target, so ids and query text in the URL stay out of
    // the log. Login runs without a session check and therefore shows "-" as its user.
    RY_LOG(RyLogLevel::Debug, kCoordApiCategory) << request.method.toStdString() << " " << route << " "
                                            << response.status << " " << ms << "ms user "
                                            << (call.signedIn ? call.caller.user.id : std::string("-"));
    return response;
}

// Answers requests no route matched, without a session check. The raw target is tested because the
// encoding is still visible there: /api/workspaces/w1/devices/a%2Fb gets 400 for an invalid device
// id, while /api/nothing gets 404.
RyHttpResponse CoordApi::notFound_(const RyHttpRequest& request)
{
    Call call(request);
    // A device id holding "/" arrives encoded and no longer matches its
    // route once decoded; a 404 there would read as "unknown device".
    static const std::regex kDeviceRoute("^/api/workspaces/[^/?]+/devices/[^/?]*%2[Ff][^?]*(\\?.*)?$");
    if (std::regex_match(request.target.toStdString(), kDeviceRoute))
        call.fail(400, DeviceRegistry::kInvalidDeviceId);
    else
        call.fail(404, "Not found");
    RY_LOG(RyLogLevel::Debug, kCoordApiCategory) << request.method.toStdString() << " not-found "
                                            << call.context.response.status;
    return call.context.response;
}

void CoordApi::health_(Call& call)
{
    call.reply(RyJsonValue(RyJsonObject{{"ok", RyJsonValue(true)}, {"version", text(version_)}}));
}

// Hands the login to signInLane_ and returns without waiting. The lane later calls the job with
// true to run the sign-in through run_, or with false when it will not take it, which is answered
// with 503 and a retry hint of one second.
void CoordApi::queueSignIn_(const RyHttpRequest& request, RyHttpResponder respond)
{
    // The lane's job outlives this call; the copy's body (the password) is
    // wiped once answered.
    auto held = std::make_shared<RyHttpRequest>(request);
    auto job = [this, held, respond = std::move(respond)](bool admitted) {
        RyHttpResponse response;
        if (admitted) {
            // Without this catch an exception would skip both the wiping of the body and the
            // respond call below, leaving the client without an answer.
            try {
                response = run_("login", *held, false, &CoordApi::signIn_);
            } catch (const std::exception& error) {
                RY_LOG(RyLogLevel::Error, kCoordApiCategory) << "sign-in failed: " << error.what();
                Call call(*held);
                call.fail(500, "Internal error");
                response = call.context.response;
            }
        } else {
            Call call(*held);
            call.fail(503, kSignInBusy);
            call.context.setResponseHeader("retry-after", "1");
            response = call.context.response;
            RY_LOG(RyLogLevel::Debug, kCoordApiCategory) << "POST login 503 busy";
        }
        // Reached on both branches, so a refused login has its password wiped as well. The
        // response is an object of its own and holds nothing from the body.
        if (!held->body.isEmpty())
            ry::plat::secureWipe(held->body.data(), static_cast<std::size_t>(held->body.size()));
        respond(std::move(response));
    };
    signInLane_.submit(SignInLane::sourceKey(request.peerAddress.toStdString()), std::move(job));
}

void CoordApi::signIn_(Call& call)
{
    RyJsonObject body;
    if (!call.object(body))
        return;
    // A value that is not a string counts as missing, so {"email": 5} ends in the 400 below.
    std::string email = body.at("email").isString() ? body.at("email").toString().toStdString() : std::string();
    std::string password =
        body.at("password").isString() ? body.at("password").toString().toStdString() : std::string();
    // The parsed object holds another copy of the password, which need not stay around while the
    // sign-in runs.
    body.clear();
    // An e-mail of only spaces or tabs is refused, but the password is not trimmed: one made of
    // spaces is passed on as typed.
    if (email.find_first_not_of(" \t") == std::string::npos || password.empty()) {
        ry::plat::secureWipe(password);
        call.fail(400, "Email and password are required");
        return;
    }
    const CoordResult<CoordIdentity::SignedIn> signedIn =
        identity_.signIn(email, password, call.request.peerAddress.toStdString());
    ry::plat::secureWipe(password);
    // CoordCode alone is too coarse here, so two cases are told apart by message text: Invalid is
    // 403 for a disabled account and 401 otherwise, and Unavailable is 429 for too many attempts
    // and 503 otherwise. signIn must keep returning exactly kDisabled and kTooManyAttempts for
    // this to work.
    if (!signedIn.ok()) {
        if (signedIn.code == CoordCode::Invalid)
            call.fail(signedIn.message == CoordIdentity::kDisabled ? 403 : 401, signedIn.message);
        else if (signedIn.code == CoordCode::Unavailable && signedIn.message == CoordIdentity::kTooManyAttempts)
            call.fail(429, signedIn.message);
        else
            call.failed(signedIn);
        return;
    }
    const UserRecord& user = signedIn.value.user;
    // Users made without a display name are shown by their e-mail, as in "me".
    const std::string shown = user.displayName.empty() ? user.email : user.displayName;
    RyJsonObject subject{{"email", text(user.email)}, {"displayName", text(shown)}, {"name", text(shown)}};
    RyJsonObject reply;
    reply["token"] = text(signedIn.value.token);
    reply["expiresAtMs"] = RyJsonValue(static_cast<long long>(signedIn.value.expiresAtMs));
    reply["auth"] = RyJsonValue(RyJsonObject{{"email", text(user.email)}});
    reply["subject"] = RyJsonValue(std::move(subject));
    // The reply carries a session token, so no cache may store it.
    call.context.setResponseHeader("cache-control", "no-store");
    call.reply(RyJsonValue(std::move(reply)));
}

// run_ has already accepted this token, so NotFound here means the session ended in the meantime.
// That is the state the caller wanted and is answered as a success.
void CoordApi::signOut_(Call& call)
{
    const CoordResult<> out = identity_.signOut(bearerOf(call.context.header("authorization")));
    if (!out.ok() && out.code != CoordCode::NotFound) {
        call.failed(out);
        return;
    }
    call.reply(RyJsonValue(RyJsonObject{{"ok", RyJsonValue(true)}}));
}

void CoordApi::me_(Call& call)
{
    const UserRecord& user = call.caller.user;
    const CoordResult<CoordIdentity::Me> me = identity_.me(user);
    if (!me.ok()) {
        if (me.code == CoordCode::NotFound)
            call.fail(404, CoordIdentity::kNoWorkspace);
        else
            call.failed(me);
        return;
    }
    RyJsonObject reply;
    reply["email"] = text(me.value.email);
    reply["displayName"] = text(me.value.displayName);
    reply["workspaceId"] = text(me.value.workspaceId);
    reply["role"] = text(me.value.role);
    reply["subject"] = RyJsonValue(RyJsonObject{{"email", text(me.value.email)},
        {"displayName", text(me.value.displayName)}, {"name", text(me.value.displayName)}});
    call.reply(RyJsonValue(std::move(reply)));
}

void CoordApi::workspaces_(Call& call)
{
    const CoordResult<std::vector<MembershipRecord>> list = identity_.workspaces(call.caller.user);
    if (!list.ok()) {
        call.failed(list);
        return;
    }
    RyJsonArray reply;
    for (const MembershipRecord& membership : list.value) {
        // One user lookup per membership. An owner who no longer exists leaves ownerEmail empty
        // and keeps the workspace in the list; any other failure gives up the whole reply, so a
        // partial list is never sent.
        const CoordResult<UserRecord> owner = store_.findUser(membership.workspace.ownerUserId);
        if (!owner.ok() && owner.code != CoordCode::NotFound) {
            call.failed(owner);
            return;
        }
        reply.append(RyJsonValue(RyJsonObject{{"id", text(membership.workspace.id)},
            {"name", text(membership.workspace.name)}, {"ownerEmail", text(owner.ok() ? owner.value.email : "")}}));
    }
    call.reply(RyJsonValue(std::move(reply)));
}

// Lets a member into the workspace named in the path; a platform admin needs only that it exists.
// On true nothing has been written; on false the refusal is already in the call and the handler
// must just return.
bool CoordApi::admitWorkspace_(Call& call)
{
    const std::string workspaceId = call.param("ws");
    if (call.caller.user.platformAdmin) {
        const CoordResult<WorkspaceRecord> workspace = store_.findWorkspace(workspaceId);
        if (workspace.ok())
            return true;
        if (workspace.code != CoordCode::NotFound) {
            call.failed(workspace);
            return false;
        }
    } else {
        const CoordResult<std::string> role = store_.memberRole(workspaceId, call.caller.user.id);
        if (role.ok())
            return true;
        if (role.code != CoordCode::NotFound) {
            call.failed(role);
            return false;
        }
    }
    // Unknown and foreign workspaces alike: a 404 would read as "unknown device".
    call.fail(403, DeviceRegistry::kNotAMember);
    return false;
}

// Decides whether the caller may learn that the device exists, not whether they may use it. The
// membership checked is that of the device's own workspace, which may differ from the one in the
// path.
bool CoordApi::deviceKnownTo_(Call& call, const DeviceRecord& device)
{
    if (device.ownerUserId == call.caller.user.id || call.caller.user.platformAdmin)
        return true;
    // Outside its workspace, another's device answers as an unknown id does:
    // ids of other workspaces' devices cannot be probed.
    const CoordResult<std::string> role = store_.memberRole(device.workspaceId, call.caller.user.id);
    if (role.ok())
        return true;
    if (role.code != CoordCode::NotFound)
        call.failed(role);
    else
        call.fail(404, DeviceRegistry::kDeviceNotFound);
    return false;
}

// A failed lookup gives an empty name instead of an error: the name is only an extra in the reply,
// and in registration_ the device has already been saved by then.
std::string CoordApi::hotspotName_(const std::string& hotspotId)
{
    if (hotspotId.empty())
        return {};
    const CoordResult<HotspotRecord> hotspot = store_.findHotspot(hotspotId);
    return hotspot.ok() ? hotspot.value.name : std::string();
}

void CoordApi::catalogue_(Call& call)
{
    if (!admitWorkspace_(call))
        return;
    const std::string workspaceId = call.param("ws");
    const CoordResult<std::vector<HotspotRecord>> hotspots = store_.listHotspots(workspaceId);
    const CoordResult<WorkspaceRecord> workspace = store_.findWorkspace(workspaceId);
    if (!hotspots.ok() || !workspace.ok()) {
        // Both arms are turned into CoordResult<> because the conditional operator needs one
        // common type. If both reads failed, the hotspots' error is the one reported.
        call.failed(hotspots.ok() ? CoordResult<>::from(workspace) : CoordResult<>::from(hotspots));
        return;
    }
    RyJsonArray list;
    for (const HotspotRecord& hotspot : hotspots.value)
        list.append(RyJsonValue(CoordReplies::catalogueEntry(hotspot, registry_.wsUrlOf(hotspot.id),
            workspace.value.name)));
    call.reply(RyJsonValue(RyJsonObject{{"hotspots", RyJsonValue(std::move(list))}}));
}

void CoordApi::members_(Call& call)
{
    if (!admitWorkspace_(call))
        return;
    const std::string hotspotId = call.param("hs");
    const CoordResult<HotspotRecord> hotspot = store_.findHotspot(hotspotId);
    if (!hotspot.ok() && hotspot.code != CoordCode::NotFound) {
        call.failed(hotspot);
        return;
    }
    // admitWorkspace_ checked only the workspace in the path. Without this comparison a member of
    // w1 could list the devices of a hotspot in w2 by asking for its id under w1.
    if (!hotspot.ok() || hotspot.value.workspaceId != call.param("ws")) {
        call.fail(404, DeviceRegistry::kHotspotNotFound);
        return;
    }
    CoordResult<RyJsonArray> members = HotspotMembers::entries(store_, hotspotId, clock_.nowMs());
    if (!members.ok()) {
        call.failed(members);
        return;
    }
    call.reply(RyJsonValue(RyJsonObject{{"devices", RyJsonValue(std::move(members.value))}}));
}

void CoordApi::action_(Call& call)
{
    if (!admitWorkspace_(call))
        return;
    RyJsonObject body;
    if (!call.object(body))
        return;
    // A missing or non-string action or hotspotId reaches the registry as an empty string, and
    // judging it is left to deviceAction.
    const std::string action = body.at("action").isString() ? body.at("action").toString().toStdString() : "";
    const std::string hotspotId = body.at("hotspotId").isString() ? body.at("hotspotId").toString().toStdString() : "";
    const CoordResult<DeviceRegistry::Reply> done =
        registry_.deviceAction(call.caller.user, call.param("ws"), call.param("dev"), action, hotspotId);
    if (!done.ok()) {
        call.failed(done);
        return;
    }
    switch (done.value.decision) {
    case DeviceRegistry::Decision::OtherOwner:
        call.fail(403, kNotAllowed);
        return;
    case DeviceRegistry::Decision::NotFound:
        call.fail(404, done.value.message);
        return;
    case DeviceRegistry::Decision::OtherWorkspace:
        call.fail(409, done.value.message);
        return;
    case DeviceRegistry::Decision::InvalidRequest:
        call.fail(400, done.value.message);
        return;
    // Decisions not listed above, TransferPending among them, answer ok. A new decision that means
    // a refusal needs a case of its own here, or the client will be told it succeeded.
    default:
        break;
    }
    call.reply(RyJsonValue(RyJsonObject{{"ok", RyJsonValue(true)}}));
}

void CoordApi::registration_(Call& call)
{
    if (!admitWorkspace_(call))
        return;
    RyJsonObject body;
    if (!call.object(body))
        return;
    const DeviceRegistry::Registration registration =
        DeviceRegistry::Registration::fromJson(call.param("dev"), body);
    body.clear();
    const CoordResult<DeviceRegistry::Reply> done =
        registry_.registerDevice(call.caller.user, call.param("ws"), registration);
    // Set before the outcome is known so that it covers each reply below. Unlike fetch_, this
    // handler leaves the reply's deviceToken in place for the device record.
    call.context.setResponseHeader("cache-control", "no-store");
    if (!done.ok()) {
        call.failed(done);
        return;
    }
    const DeviceRegistry::Reply& reply = done.value;
    // There is no default label, so the compiler can point out a decision without a case; one that
    // slips through leaves the call unanswered and run_ turns it into a 500. Created answers 201,
    // Updated and Moved 200, and a pending transfer 202 without a device record.
    switch (reply.decision) {
    case DeviceRegistry::Decision::Created:
    case DeviceRegistry::Decision::Updated:
    case DeviceRegistry::Decision::Moved:
        call.reply(RyJsonValue(CoordReplies::deviceRecord(reply, hotspotName_(reply.device.hotspotId))),
            reply.decision == DeviceRegistry::Decision::Created ? 201 : 200);
        return;
    case DeviceRegistry::Decision::TransferPending:
        call.reply(RyJsonValue(RyJsonObject{{"transferPending", RyJsonValue(true)}}), 202);
        return;
    case DeviceRegistry::Decision::InvalidRequest:
        call.fail(400, reply.message);
        return;
    case DeviceRegistry::Decision::OtherOwner:
        call.fail(403, reply.message);
        return;
    case DeviceRegistry::Decision::NotFound:
        call.fail(404, reply.message);
        return;
    case DeviceRegistry::Decision::OtherWorkspace:
        call.fail(409, DeviceRegistry::kOtherWorkspace);
        return;
    }
}

// Finds the path's device and admits only its owner, platform admins included in that rule. The
// order matters: deviceKnownTo_ comes before the owner check, since a 403 would confirm the id.
// For another user's device in w2, a caller outside w2 gets 404 and a member of w2 gets 403; the
// caller's own device in w2, asked for under w1, gets 409. `device` is written only on success.
bool CoordApi::ownDevice_(Call& call, DeviceRecord& device)
{
    const std::string deviceId = call.param("dev");
    if (!DeviceRegistry::isValidDeviceId(deviceId)) {
        call.fail(400, DeviceRegistry::kInvalidDeviceId);
        return false;
    }
    const CoordResult<DeviceRecord> found = store_.findDevice(deviceId);
    if (found.code == CoordCode::NotFound) {
        call.fail(404, DeviceRegistry::kDeviceNotFound);
        return false;
    }
    if (!found.ok()) {
        call.failed(found);
        return false;
    }
    if (!deviceKnownTo_(call, found.value))
        return false;
    if (found.value.ownerUserId != call.caller.user.id) {
        call.fail(403, DeviceRegistry::kOtherOwner);
        return false;
    }
    // A 404 here would make the agent register every few seconds and fail.
    if (found.value.workspaceId != call.param("ws")) {
        call.fail(409, DeviceRegistry::kOtherWorkspace);
        return false;
    }
    device = found.value;
    return true;
}

void CoordApi::fetch_(Call& call)
{
    DeviceRecord device;
    // The short circuit keeps ownDevice_ from running, and from replacing the refusal, once
    // admitWorkspace_ has said no.
    if (!admitWorkspace_(call) || !ownDevice_(call, device))
        return;
    const CoordResult<DeviceRegistry::Reply> done = registry_.fetch(call.caller.user, device.id);
    if (!done.ok()) {
        call.failed(done);
        return;
    }
    // ownDevice_ has just checked both cases, but the registry reads the device again and it may
    // have been removed or changed hands in between.
    if (done.value.decision == DeviceRegistry::Decision::NotFound) {
        call.fail(404, DeviceRegistry::kDeviceNotFound);
        return;
    }
    if (done.value.decision == DeviceRegistry::Decision::OtherOwner) {
        call.fail(403, DeviceRegistry::kOtherOwner);
        return;
    }
    DeviceRegistry::Reply reply = done.value;
    // A plain read must not hand out the device's token, so it is cleared from this copy before
    // the record is built.
    reply.deviceToken.clear();
    call.reply(RyJsonValue(CoordReplies::deviceRecord(reply, hotspotName_(reply.device.hotspotId))));
}

void CoordApi::gatewayReport_(Call& call)
{
    DeviceRecord device;
    if (!admitWorkspace_(call) || !ownDevice_(call, device))
        return;
    RyJsonObject body;
    if (!call.object(body))
        return;
    // Only the outer shape of lanNodes is checked: it may be absent or empty, and its entries are
    // not looked at. The message spells the limit out, so it has to change together with
    // kMaxLanNodes.
    if (body.contains("lanNodes") &&
        (!body.at("lanNodes").isArray() || body.at("lanNodes").toArray().size() > kMaxLanNodes)) {
        call.fail(400, "lanNodes must be an array of at most 128 entries");
        return;
    }
    // The report is stored as re-serialised JSON, with its other fields unchecked. `body` is moved
    // from here and must not be read afterwards.
    const RyString report = RyJsonDocument(RyJsonValue(std::move(body))).toJson();
    const CoordResult<> saved = registry_.saveGatewayReport(device.id, report.toStdString());
    if (!saved.ok()) {
        call.failed(saved);
        return;
    }
    call.reply(RyJsonValue(RyJsonObject{{"ok", RyJsonValue(true)}}));
}

void CoordApi::gatewayConfig_(Call& call)
{
    DeviceRecord device;
    if (!admitWorkspace_(call) || !ownDevice_(call, device))
        return;
    RyJsonArray routes;
    const RyJsonDocument stored = RyJsonDocument::fromJson(RyString(device.siteRoutesJson));
    // With the gateway off, or with stored text that is not a JSON array, the reply is still a
    // 200, with an empty siteRoutes list.
    if (device.gatewayEnabled && stored.isArray()) {
        for (const RyJsonValue& value : stored.array()) {
            SiteRoute route;
            if (value.isObject())
                route = SiteRoute::fromJson(value.toObject());
            else if (!value.isString() || !SiteRoute::parseCidr(value.toString(), route))
                continue;
            // Routes stored without a mode are sent as "routed", so the agent always receives one.
            if (route.mode.isEmpty())
                route.mode = "routed";
            routes.append(RyJsonValue(RyJsonObject{{"id", RyJsonValue(route.id)}, {"cidr", RyJsonValue(route.cidr)},
                {"mode", RyJsonValue(route.mode)}, {"interfaceName", RyJsonValue(route.interfaceName)},
                {"natEnabled", RyJsonValue(route.natEnabled)}, {"firewallManaged", RyJsonValue(route.firewallManaged)}}));
        }
    }
    call.reply(RyJsonValue(RyJsonObject{{"gatewayEnabled", RyJsonValue(device.gatewayEnabled)},
        {"siteRoutes", RyJsonValue(std::move(routes))}}));
}
