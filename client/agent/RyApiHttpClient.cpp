/*
 * Forwards requests to an HTTP client and turns its finished, error and timer signals into calls
 * of the handlers stored here. A handler is looked up when its signal fires, so one set after
 * request() still counts and an unset one is skipped. The time limit runs apart from the request:
 * startTimeout() arms it, and its expiry calls the handler without aborting anything. After
 * release() no handler is called.
 */
#include "client/agent/RyApiHttpClient.h"

#include "core/runtime/RyTimer.h"

RyApiHttpClient::RyApiHttpClient(RyObject* agent)
    : RyObject(agent), client_(new RyHttpClient(agent)), timer_(new RyTimer(client_))
{
    timer_->setSingleShot(true);
    // The signal's byte array is dropped because the handler takes no argument; body() asks the
    // client instead.
    RyObject::connectWithContext(client_, &RyHttpClient::finished, this, [this](RyByteArray) {
        if (!released_ && finished_)
            finished_();
    });
    RyObject::connectWithContext(client_, &RyHttpClient::errorOccurred, this, [this](int code) {
        if (!released_ && error_)
            error_(code);
    });
    RyObject::connectWithContext(timer_, &RyTimer::timeout, this, [this] {
        if (!released_ && timeout_)
            timeout_();
    });
}

RyApiHttpClient::~RyApiHttpClient() = default;

void RyApiHttpClient::setHeader(const RyString& name, const RyString& value)
{
    client_->setHeader(name, value);
}

void RyApiHttpClient::setMaxBodySize(std::int64_t bytes)
{
    client_->setMaxBodySize(bytes);
}

bool RyApiHttpClient::request(int method, const RyString& url, const RyByteArray& body, const RyString& contentType)
{
    return client_->request(method, url, body, contentType);
}

void RyApiHttpClient::abort()
{
    client_->abort();
}

int RyApiHttpClient::statusCode() const
{
    return client_->statusCode();
}

RyHttpClient::HeaderMap RyApiHttpClient::responseHeaders() const
{
    return client_->responseHeaders();
}

RyByteArray RyApiHttpClient::body() const
{
    return client_->body();
}

void RyApiHttpClient::onFinished(std::function<void()> handler)
{
    finished_ = std::move(handler);
}

void RyApiHttpClient::onError(std::function<void(int code)> handler)
{
    error_ = std::move(handler);
}

void RyApiHttpClient::startTimeout(int milliseconds, std::function<void()> handler)
{
    // Handler and time limit are replaced together, so a second call restarts the full interval
    // with the new handler.
    timeout_ = std::move(handler);
    timer_->stop();
    timer_->start(milliseconds);
}

void RyApiHttpClient::stopTimeout()
{
    timer_->stop();
}

void RyApiHttpClient::release()
{
    // A repeated call must not schedule the deletions twice.
    if (released_)
        return;
    released_ = true;
    timer_->stop();
    RyObject::disconnect(client_, this);
    RyObject::disconnect(timer_, this);
    // The handlers may be running right now (release from a completion):
    // they go with this object, later.
    client_->deleteLater();
    deleteLater();
}
