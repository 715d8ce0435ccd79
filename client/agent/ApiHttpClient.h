// ApiHttpClient: the exchange of one coordination-service call, as the
// request layer sees it: headers, one request, the response, the outcome
// callbacks and a single-shot time-out.
//
// RyApiHttpClient implements it over RyHttpClient; tests script it. Agent
// thread only. The outcome callbacks may run inside request(). release()
// ends the exchange: no callback runs afterwards and the object goes later
// (never inside one of its own callbacks).
#pragma once

#include "core/io/http/RyHttpClient.h"
#include "core/types/RyByteArray.h"
#include "core/types/RyString.h"

#include <cstdint>
#include <functional>

// The outcome of one coordination-service call handed to its completion.
struct UserHttpResult_ {
    // A complete response arrived (any status).
    bool completed = false;
    // 0 when completed; the client's code, -1 for a refused call, -1001 for
    // the time-out.
    std::int32_t errorCode = 0;
    std::int32_t statusCode = 0;
    RyHttpClient::HeaderMap headers;
    RyByteArray body;
};

class ApiHttpClient {
public:
    virtual ~ApiHttpClient();

    virtual void setHeader(const RyString& name, const RyString& value) = 0;
    virtual void setMaxBodySize(std::int64_t bytes) = 0;
    // True when the request was started; false after the error callback ran.
    virtual bool request(int method, const RyString& url, const RyByteArray& body, const RyString& contentType) = 0;
    // Drops a running request; no callback.
    virtual void abort() = 0;

    virtual int statusCode() const = 0;
    virtual RyHttpClient::HeaderMap responseHeaders() const = 0;
    virtual RyByteArray body() const = 0;

    virtual void onFinished(std::function<void()> handler) = 0;
    virtual void onError(std::function<void(int code)> handler) = 0;

    virtual void startTimeout(int milliseconds, std::function<void()> handler) = 0;
    virtual void stopTimeout() = 0;

    virtual void release() = 0;
};
