// ApiRequestLayer: the one road of every coordination-service call.
//
// sendApiRequest joins the base URL and the path, sends the JSON accept
// header and the user's bearer token (never with the sign-in), arms a
// 12000 ms time-out and hands the outcome exactly once to the callback. A
// 3xx is never followed: it reaches the callback as a status outside
// 200..299, so the token never travels to another host. While
// "vpn/require_secure_transport" is on, a call to a plain "http://" base URL
// whose host is not loopback is not sent at all (completed false, -1); see
// refusesPlainHttp. Nothing of a request is logged.
//
// The completion may run before sendApiRequest returns (a refused method or
// URL): callers store their request ids first. Agent thread only.
#pragma once

#include "client/agent/ApiText.h"
#include "client/agent/ControlPlaneContext.h"

#include <cstdint>
#include <memory>

class ApiHttpClient;

class ApiRequestLayer {
public:
    static constexpr int kTimeoutMs = 12000;
    // The largest reply the agent expects is a members list.
    static constexpr std::int64_t kMaxReplyBytes = 8LL * 1024 * 1024;

    // One call in flight; the copies held by its three handlers share `done`.
    struct ApiRequest {
        ApiHttpClient* client = nullptr;
        ControlPlaneContext::ApiCallback callback;
        std::shared_ptr<bool> done;

        void complete(bool completed, std::int32_t errorCode) const;
    };

    explicit ApiRequestLayer(ControlPlaneContext& context);

    void sendApiRequest(int method, const RyString& path, const RyByteArray& body, const RyString& contentType,
                        ControlPlaneContext::ApiCallback callback);
    std::uint64_t nextRequestId() { return ++requestCounter; }
    RyString apiUrl(const RyString& path) const;

    // True when the plain-HTTP rule refuses calls to the current base URL.
    bool refusesPlainHttp() const;

    // The last request id handed out; 0 never names a call.
    std::uint64_t requestCounter = 0;
    // The latest call of each kind; a completion whose id differs does nothing.
    std::uint64_t sessionRequestId = 0;
    std::uint64_t catalogRequestId = 0;
    std::uint64_t endpointsRequestId = 0;
    std::uint64_t deviceFetchRequestId = 0;
    std::uint64_t deviceRegistrationRequestId = 0;
    std::uint64_t gatewayInterfacesRequestId = 0;
    std::uint64_t gatewayConfigRequestId = 0;
    std::uint64_t endpointActionRequestId = 0;

private:
    ControlPlaneContext& context_;
};
