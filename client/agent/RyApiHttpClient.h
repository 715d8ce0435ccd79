// RyApiHttpClient: ApiHttpClient over a RyHttpClient whose parent is the
// agent, with the time-out a RyTimer child of that client.
//
// release() disconnects both, schedules the client (and with it the timer)
// for deletion and then itself, so a release from inside a callback is safe.
#pragma once

#include "client/agent/ApiHttpClient.h"
#include "core/object/RyObject.h"

class RyTimer;

class RyApiHttpClient : public RyObject, public ApiHttpClient {
public:
    RY_OBJECT_CLASS(RyApiHttpClient, RyObject)

    explicit RyApiHttpClient(RyObject* agent);
    ~RyApiHttpClient() override;

    void setHeader(const RyString& name, const RyString& value) override;
    void setMaxBodySize(std::int64_t bytes) override;
    bool request(int method, const RyString& url, const RyByteArray& body, const RyString& contentType) override;
    void abort() override;
    int statusCode() const override;
    RyHttpClient::HeaderMap responseHeaders() const override;
    RyByteArray body() const override;
    void onFinished(std::function<void()> handler) override;
    void onError(std::function<void(int code)> handler) override;
    void startTimeout(int milliseconds, std::function<void()> handler) override;
    void stopTimeout() override;
    void release() override;

private:
    RyHttpClient* client_ = nullptr;  // the agent's child until released
    RyTimer* timer_ = nullptr;        // the client's child
    std::function<void()> finished_;
    std::function<void(int)> error_;
    std::function<void()> timeout_;
    bool released_ = false;
};
