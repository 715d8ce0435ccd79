// SignInFlow: "loginUser" and "logoutUser".
//
// Sign-in posts the credentials to /api/auth/login (never with a bearer
// token), keeps the returned token and identity in the user session and
// hands over to the current-user call, which ends it. Sign-out posts to
// /api/auth/logout and forgets the session whatever the service answers.
//
// A service that has too many sign-ins at once answers 503 with a
// "retry-after" header: the same request goes again after a growing pause
// (the header's seconds at least, doubling up to kMaxRetryPauseMs, with a
// random part so a crowd of agents spreads out) until kRetryWindowMs after
// the first attempt, and the status stays "authenticating" meanwhile. Any
// other answer, a time-out included, ends the sign-in.
//
// The request body, which holds the password, is kept only while such a
// retry may still come and is wiped when the sign-in ends (answer, a new
// sign-in, sign-out, or the flow's end); the password is never logged.
// Agent thread only.
#pragma once

#include "client/agent/ApiText.h"
#include "client/agent/ControlPlaneContext.h"

#include <cstdint>

class ApiRequestLayer;
class UserSession;

class SignInFlow {
public:
    static constexpr int kMaxRetryPauseMs = 8000;
    static constexpr std::int64_t kRetryWindowMs = 120000;

    SignInFlow(ControlPlaneContext& context, ApiRequestLayer& layer, UserSession& session);
    ~SignInFlow();

    // The password argument is wiped on return.
    bool loginUser(const RyString& baseUrl, const RyString& email, RyString& password);
    void onLoginReply(std::uint64_t requestId, const UserHttpResult_& result);
    bool logoutUser();
    void onLogoutReply(std::uint64_t requestId, const UserHttpResult_& result);

private:
    void send_(std::uint64_t requestId);
    // True when the reply is the service's "busy, try again" and a retry
    // was scheduled.
    bool retryBusy_(std::uint64_t requestId, const UserHttpResult_& result);
    void forgetBody_();

    ControlPlaneContext& context_;
    ApiRequestLayer& layer_;
    UserSession& session_;
    // The sign-in still in progress: its body and when it began.
    RyByteArray pendingBody_;
    std::uint64_t bodyRequestId_ = 0;
    std::int64_t startedAtMs_ = 0;
    int pauseMs_ = 0;
};
