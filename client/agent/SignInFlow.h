// SignInFlow: "loginUser" and "logoutUser".
//
// Sign-in posts the credentials to /api/auth/login (never with a bearer
// token), keeps the returned token and identity in the user session and
// hands over to the current-user call, which ends it. Sign-out posts to
// /api/auth/logout and forgets the session whatever the service answers.
// The password is wiped from the agent's copies once the request was made
// and is never kept or logged. Agent thread only.
#pragma once

#include "client/agent/ApiText.h"
#include "client/agent/ControlPlaneContext.h"

#include <cstdint>

class ApiRequestLayer;
class UserSession;

class SignInFlow {
public:
    SignInFlow(ControlPlaneContext& context, ApiRequestLayer& layer, UserSession& session);

    // The password argument is wiped on return.
    bool loginUser(const RyString& baseUrl, const RyString& email, RyString& password);
    void onLoginReply(std::uint64_t requestId, const UserHttpResult_& result);
    bool logoutUser();
    void onLogoutReply(std::uint64_t requestId, const UserHttpResult_& result);

private:
    ControlPlaneContext& context_;
    ApiRequestLayer& layer_;
    UserSession& session_;
};
