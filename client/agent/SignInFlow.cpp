/*
 * Runs sign-in and sign-out as chains of asynchronous requests whose outcome shows in the
 * session's authStatus and authError. Each call takes a fresh request id and stores it in the
 * request layer's sessionRequestId; a reply or retry that carries another id is stale and changes
 * no session state. A sign-in goes from loginUser() through send_() to onLoginReply(), which
 * either lets retryBusy_() schedule the same body again or drops the body and settles the result.
 * Sign-out reaches onLogoutReply() with or without a request.
 */
#include "client/agent/SignInFlow.h"

#include "client/agent/ApiRequestLayer.h"
#include "client/agent/UserSession.h"
#include "core/fs/RyVolt.h"
#include "core/platform/crypto/RandomBytes.h"
#include "core/platform/crypto/SecretProtector.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

void wipe(RyByteArray& bytes)
{
    if (!bytes.isEmpty())
        ry::plat::secureWipe(bytes.data(), static_cast<std::size_t>(bytes.size()));
}

// {"email": ..., "password": ...} as the JSON writer lays it out, with the
// password escaped here into buffers this code wipes: the writer's own
// copies could not be reached.
RyByteArray loginBody(const RyString& email, const RyString& password)
{
    RyJsonObject object;
    object["email"] = email;
    object["password"] = RyString();
    const RyString frame(apitext::toJsonBody(object));
    // The frame ends with the empty password's closing quote and brace.
    const std::string_view head = frame.view().substr(0, frame.size() - 2);
    std::string escaped;
    escaped.reserve(password.size() * 6 + 1);
    static const char* const kHex = "0123456789abcdef";
    for (char ch : password.view()) {
        const auto c = static_cast<unsigned char>(ch);
        // A quote or backslash gets a backslash in front, so a"b becomes a\"b. Bytes from 0x80 up
        // pass unchanged, which keeps UTF-8 text intact.
        if (c == '"' || c == '\\') {
            escaped.push_back('\\');
            escaped.push_back(ch);
        } else if (c < 0x20) {
            escaped.append("\\u00");
            escaped.push_back(kHex[c >> 4]);
            escaped.push_back(kHex[c & 0x0F]);
        } else {
            escaped.push_back(ch);
        }
    }
    RyByteArray body;
    body.resize(head.size() + escaped.size() + 2);
    char* out = body.data();
    std::memcpy(out, head.data(), head.size());
    if (!escaped.empty())
        std::memcpy(out + head.size(), escaped.data(), escaped.size());
    std::memcpy(out + head.size() + escaped.size(), "\"}", 2);
    ry::plat::secureWipe(escaped);
    return body;
}

constexpr int kFirstRetryPauseMs = 1000;
constexpr int kMaxRetryAfterS = 60;

// The seconds of a "retry-after" header (any letter case), or -1 when there
// is none or it is not a plain number.
int retryAfterSeconds(const RyHttpClient::HeaderMap& headers)
{
    for (const auto& [name, value] : headers) {
        if (name.compare(RyString("retry-after"), 0) != 0)
            continue;
        const std::string text = value.trimmed().toStdString();
        // Four digits at most keep atoi far from overflow. A longer number, a sign or the header's
        // date form counts as no usable value, and the caller then does not retry.
        if (text.empty() || text.size() > 4 || text.find_first_not_of("0123456789") != std::string::npos)
            return -1;
        return std::min(std::atoi(text.c_str()), kMaxRetryAfterS);
    }
    return -1;
}

}  // namespace

SignInFlow::SignInFlow(ControlPlaneContext& context, ApiRequestLayer& layer, UserSession& session)
    : context_(context), layer_(layer), session_(session)
{
}

SignInFlow::~SignInFlow()
{
    forgetBody_();
}

void SignInFlow::forgetBody_()
{
    // The bytes are overwritten before the array is replaced; the assignment alone would let go of
    // them with the password still readable.
    wipe(pendingBody_);
    pendingBody_ = RyByteArray();
}

void SignInFlow::send_(std::uint64_t requestId)
{
    // The id travels with the callback so that the reply can be matched to its sign-in. The body
    // stays in pendingBody_ for a possible repeat.
    context_.sendApiRequest(RyHttpClient::Post, "/api/auth/login", pendingBody_, "application/json",
                            [this, requestId](const UserHttpResult_& result) { onLoginReply(requestId, result); });
}

bool SignInFlow::retryBusy_(std::uint64_t requestId, const UserHttpResult_& result)
{
    // Only a completed 503 with a body still at hand qualifies. A false result from here on makes
    // the caller treat the reply as final.
    if (!result.completed || result.statusCode != 503 || pendingBody_.isEmpty())
        return false;
    const int retryAfter = retryAfterSeconds(result.headers);
    if (retryAfter < 0)
        return false;
    // With a header of 3 the pauses run 3000, 6000, 8000: the first from the header, the next
    // doubled, then 12000 cut to the limit. The limit is applied last, so a header of 20 also
    // gives 8000, and a header of 0 starts at 1000.
    pauseMs_ = std::min(kMaxRetryPauseMs, std::max({retryAfter * 1000, kFirstRetryPauseMs, pauseMs_ * 2}));
    // One random byte stretches the pause: at 8000 ms a byte of 255 adds 3984, giving 11984. The
    // stretched value is not stored, so the doubling works on the plain pause.
    std::uint8_t spread = 0;
    (void)ry::plat::randomBytes(&spread, 1);
    const int pause = pauseMs_ + pauseMs_ * spread / 512;  // up to half as long again
    // The pause counts toward the window: at 115000 ms elapsed a pause of 6000 would end at
    // 121000, past 120000, so the sign-in fails now instead of waiting in vain.
    if (context_.wallClockMs() + pause - startedAtMs_ > kRetryWindowMs)
        return false;
    context_.appendLog("Sign-in busy at the service, retry in " + RyString::number(pause) + "ms");
    context_.singleShot(pause, [this, requestId] {
        if (layer_.sessionRequestId != requestId) {
            // Another call took the session's place: this sign-in is over,
            // and its body goes unless a newer sign-in holds the place.
            if (bodyRequestId_ == requestId)
                forgetBody_();
            return;
        }
        if (!pendingBody_.isEmpty())
            send_(requestId);
    });
    return true;
}

bool SignInFlow::loginUser(const RyString& baseUrl, const RyString& email, RyString& password)
{
    session_.baseUrl = apitext::normalizeBaseUrl(baseUrl, context_.defaultBaseUrl());
    session_.authStatus = "authenticating";
    session_.authError.clear();
    session_.email.clear();
    session_.displayName.clear();
    session_.workspaceId.clear();
    session_.role.clear();
    session_.publishAuthState();
    context_.resetVpnState();
    context_.publishVpnCatalogState();
    context_.publishVpnEndpointsState();

    const std::uint64_t id = context_.nextRequestId();
    // Taking the place before the transport check also turns away replies still due to an earlier
    // sign-in.
    layer_.sessionRequestId = id;

    if (layer_.refusesPlainHttp()) {
        // The password would travel in clear: nothing is sent.
        secureClear(password);
        session_.authStatus = "error";
        session_.authError = "Secure transport required";
        session_.publishAuthState();
        // True even though nothing was sent: the refusal is reported through the published auth
        // state.
        return true;
    }

    forgetBody_();
    pendingBody_ = loginBody(email.trimmed(), password);
    // Marks whose body is held, so the pause timer of an earlier sign-in that fires later leaves
    // this one alone.
    bodyRequestId_ = id;
    secureClear(password);
    startedAtMs_ = context_.wallClockMs();
    pauseMs_ = 0;
    send_(id);
    return true;
}

void SignInFlow::onLoginReply(std::uint64_t requestId, const UserHttpResult_& result)
{
    if (layer_.sessionRequestId != requestId)
        return;
    // Must come before forgetBody_(), since a retry sends the very body that call destroys.
    if (retryBusy_(requestId, result))
        return;
    forgetBody_();
    if (!result.completed) {
        session_.authStatus = "error";
        session_.authError = context_.apiErrorText(result, "Login request failed");
        session_.publishAuthState();
        return;
    }
    if (result.statusCode < 200 || result.statusCode > 299) {
        session_.authStatus = "error";
        session_.authError = context_.apiErrorText(result, "Login failed");
        session_.publishAuthState();
        return;
    }
    const RyJsonValue reply = apitext::parseReplyJson(result.body);
    if (!reply.isObject()) {
        session_.authStatus = "error";
        session_.authError = "Login response is invalid";
        session_.publishAuthState();
        return;
    }
    const RyJsonObject object = reply.toObject();
    session_.sessionToken = apitext::memberText(object, "token");
    // An expiry of 0 stands for a reply that named none.
    session_.expiresAtMs = object.contains("expiresAtMs") ? object.at("expiresAtMs").toLongLong() : 0;
    session_.email = apitext::emailFromReply(object);
    session_.displayName = apitext::displayNameFromReply(object, session_.email);
    if (!session_.sessionToken.isEmpty()) {
        context_.persistUserSession();
        // The same request id is passed on, so a newer sign-in or sign-out also supersedes this
        // follow-up call. The status is still "authenticating" here.
        session_.requestCurrentUser(requestId, "Unable to load workspace context");
        return;
    }
    session_.authStatus = "error";
    session_.authError = "Login token missing in response";
    session_.publishAuthState();
}

bool SignInFlow::logoutUser()
{
    // Dropping the body and taking a new id ends a sign-in that is waiting between retries: its
    // timer finds another id and sends nothing.
    forgetBody_();
    const std::uint64_t id = context_.nextRequestId();
    layer_.sessionRequestId = id;
    session_.authStatus = "logging_out";
    session_.authError.clear();
    session_.publishAuthState();
    if (!session_.sessionToken.isEmpty()) {
        context_.sendApiRequest(RyHttpClient::Post, "/api/auth/logout", RyByteArray(), "application/json",
                                [this, id](const UserHttpResult_& result) { onLogoutReply(id, result); });
    } else {
        // Without a token there is no request to make, so the reply handler runs at once with an
        // empty result and does the same local clean-up.
        onLogoutReply(id, UserHttpResult_{});
    }
    return true;
}

void SignInFlow::onLogoutReply(std::uint64_t requestId, const UserHttpResult_&)
{
    // If a sign-in began while the sign-out was under way, clearing the session here would wipe
    // out the newer one's state.
    if (layer_.sessionRequestId != requestId)
        return;
    context_.clearUserSession(true);
    session_.authStatus = "logged_out";
    session_.authError.clear();
    context_.resetVpnState();
    context_.disconnectHotspot();
    context_.stopPeriodicRefresh();
    session_.publishAuthState();
    context_.publishVpnCatalogState();
    context_.publishVpnEndpointsState();
}
