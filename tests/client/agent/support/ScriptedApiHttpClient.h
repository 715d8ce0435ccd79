// ScriptedApiHttpClient: an ApiHttpClient that records its request and
// answers when the test tells it to: inside request() (through the script
// the test installs), later (finish, fail), or by firing its time-out.
#pragma once

#include "client/agent/ApiHttpClient.h"

#include <functional>
#include <map>
#include <string>

namespace cplanetest {

class ScriptedApiHttpClient : public ApiHttpClient {
public:
    // Runs inside request(); answer with finish/fail, or return false to
    // make request() report a refused start (fail first for the error).
    using Script = std::function<bool(ScriptedApiHttpClient&)>;

    explicit ScriptedApiHttpClient(Script script = {}) : script_(std::move(script)) {}

    void setHeader(const RyString& name, const RyString& value) override { headers[name.toStdString()] = value.toStdString(); }
    void setMaxBodySize(std::int64_t bytes) override { maxBodySize = bytes; }
    bool request(int m, const RyString& u, const RyByteArray& b, const RyString& ct) override
    {
        ++requests;
        method = m;
        url = u.toStdString();
        requestBody = std::string(b.data() ? b.data() : "", b.size());
        contentType = ct.toStdString();
        return script_ ? script_(*this) : true;
    }
    void abort() override
    {
        aborted = true;
        status_ = 0;
        body_ = RyByteArray();
        responseHeaders_.clear();
    }
    int statusCode() const override { return status_; }
    RyHttpClient::HeaderMap responseHeaders() const override { return responseHeaders_; }
    RyByteArray body() const override { return body_; }
    void onFinished(std::function<void()> handler) override { finished_ = std::move(handler); }
    void onError(std::function<void(int)> handler) override { error_ = std::move(handler); }
    void startTimeout(int ms, std::function<void()> handler) override
    {
        timeoutMs = ms;
        timeout_ = std::move(handler);
        timeoutArmed = true;
    }
    void stopTimeout() override { timeoutArmed = false; }
    void release() override { ++releases; }

    // A complete response.
    void finish(int status, const std::string& text = std::string(), RyHttpClient::HeaderMap replyHeaders = {})
    {
        status_ = status;
        body_ = RyByteArray(text.data(), text.size());
        responseHeaders_ = std::move(replyHeaders);
        if (finished_)
            finished_();
    }
    void fail(int code)
    {
        if (error_)
            error_(code);
    }
    // The time-out, as the timer would fire it (only while armed).
    void fireTimeout()
    {
        if (timeoutArmed && timeout_)
            timeout_();
    }

    // What the layer did with it.
    std::map<std::string, std::string> headers;
    std::int64_t maxBodySize = 0;
    int requests = 0;
    int method = -1;
    std::string url;
    std::string requestBody;
    std::string contentType;
    int timeoutMs = 0;
    bool timeoutArmed = false;
    bool aborted = false;
    int releases = 0;

private:
    Script script_;
    std::function<void()> finished_;
    std::function<void(int)> error_;
    std::function<void()> timeout_;
    int status_ = 0;
    RyByteArray body_;
    RyHttpClient::HeaderMap responseHeaders_;
};

}  // namespace cplanetest
