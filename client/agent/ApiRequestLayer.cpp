/*
 * Sends one HTTP call to the service and reports its outcome through a callback. sendApiRequest
 * turns away a bad call up front; otherwise it builds an ApiRequest and gives a copy to the
 * finished, error and time-out handlers. Whichever handler runs first goes through complete, which
 * marks the shared done flag, passes the result on and releases the client. After that nothing may
 * touch the client.
 */
#include "client/agent/ApiRequestLayer.h"

#include "client/agent/AgentSettings.h"
#include "client/agent/ApiHttpClient.h"

namespace {

constexpr const char* kLoginPath = "/api/auth/login";

}  // namespace

void ApiRequestLayer::ApiRequest::complete(bool completed, std::int32_t errorCode) const
{
    // A time-out can race with the reply or an error; the shared flag lets only the first of them
    // report, and the client is released once.
    if (*done)
        return;
    *done = true;
    client->stopTimeout();
    UserHttpResult_ result;
    result.completed = completed;
    result.errorCode = errorCode;
    result.statusCode = client->statusCode();
    result.headers = client->responseHeaders();
    result.body = client->body();
    // The client goes after the callback: it may still read the response.
    ApiHttpClient* const finishedClient = client;
    if (callback)
        callback(result);
    finishedClient->release();
}

ApiRequestLayer::ApiRequestLayer(ControlPlaneContext& context) : context_(context) {}

RyString ApiRequestLayer::apiUrl(const RyString& path) const
{
    const RyString base = context_.apiBaseUrl();
    if (path.isEmpty())
        return base;
    if (path.view().front() == '/')
        return base + path;
    return base + "/" + path;
}

bool ApiRequestLayer::refusesPlainHttp() const
{
    return context_.settings().vpnRequireSecureTransport && apitext::isInsecureRemoteUrl(context_.apiBaseUrl());
}

void ApiRequestLayer::sendApiRequest(int method, const RyString& path, const RyByteArray& body,
                                     const RyString& contentType, ControlPlaneContext::ApiCallback callback)
{
    // Refused calls complete before any client exists: a client would send
    // "GET" for an unknown method, and a plain-HTTP call would carry the
    // token (or the password) in clear.
    if (method < RyHttpClient::Get || method > RyHttpClient::Delete || refusesPlainHttp()) {
        if (callback) {
            UserHttpResult_ result;
            result.errorCode = -1;
            callback(result);
        }
        return;
    }

    ApiRequest call;
    call.client = context_.makeApiHttpClient();
    call.callback = std::move(callback);
    call.done = std::make_shared<bool>(false);
    ApiHttpClient& client = *call.client;

    client.setHeader("Accept", "application/json");
    const RyString token = context_.sessionAccessToken().trimmed();
    // apiUrl accepts a path with or without its leading slash, so the sign-in is recognised in
    // both forms, "/api/auth/login" and "api/auth/login".
    if (!token.isEmpty() && path != kLoginPath && path != RyString(kLoginPath).mid(1))
        client.setHeader("Authorization", "Bearer " + token);
    client.setMaxBodySize(kMaxReplyBytes);

    client.onFinished([call] { call.complete(true, 0); });
    client.onError([call](int code) { call.complete(false, code); });

    const RyString url = apiUrl(path);
    bool started = false;
    if (method == RyHttpClient::Post || method == RyHttpClient::Put || method == RyHttpClient::Patch)
        started = client.request(method, url, body, contentType.isEmpty() ? RyString("application/json") : contentType);
    else
        started = client.request(method, url, RyByteArray(), RyString());

    // The call may already have failed and been completed inside client.request; the client is
    // then released and must not be given a time-out.
    if (*call.done)
        return;
    if (started) {
        client.startTimeout(kTimeoutMs, [call] {
            call.client->abort();
            call.complete(false, apitext::kTimeoutCode);
        });
    } else {
        // The request did not start and no handler has reported, so the failure is reported here,
        // or the callback would never run.
        call.complete(false, -1);
    }
}
