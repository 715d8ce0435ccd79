/*
 * Moves one control channel from Authenticating through Accepted or Refused to Closed, driven by
 * the socket's signals and two timers. The shared state is stage_, which each slot looks at first,
 * so late messages and time-outs fall through. The authenticator must be set before the first text
 * arrives, and the time-out runs only once start() is called. close() merely asks the socket to
 * close; Closed is reached, and the closed handler told, when the socket reports disconnected.
 */
#include "server/coord/hub/HubConnection.h"

#include "core/io/http/RyWebSocket.h"
#include "core/runtime/RyTimer.h"
#include "core/types/RyJsonDocument.h"
#include "core/types/RyJsonObject.h"
#include "core/types/RyJsonValue.h"

HubConnection::HubConnection(std::unique_ptr<RyWebSocket> socket, std::string hotspotId, int authTimeoutMs,
    int refusalCloseMs)
    : socket_(std::move(socket)),
      authTimer_(std::make_unique<RyTimer>()),
      refusalTimer_(std::make_unique<RyTimer>()),
      hotspotId_(std::move(hotspotId)),
      authTimeoutMs_(authTimeoutMs),
      refusalCloseMs_(refusalCloseMs)
{
    authTimer_->setSingleShot(true);
    refusalTimer_->setSingleShot(true);
    RyObject::connectLambda(socket_.get(), &RyWebSocket::textMessageReceived,
        [this](const RyString& text) { onText_(text); });
    RyObject::connectLambda(socket_.get(), &RyWebSocket::binaryMessageReceived,
        [this](const RyByteArray&) { onBinary_(); });
    RyObject::connectLambda(socket_.get(), &RyWebSocket::disconnected, [this] { onDisconnected_(); });
    RyObject::connectLambda(authTimer_.get(), &RyTimer::timeout, [this] {
        if (stage_ == Stage::Authenticating)
            close(1008);
    });
    RyObject::connectLambda(refusalTimer_.get(), &RyTimer::timeout, [this] {
        if (stage_ == Stage::Refused)
            close(1008);
    });
}

HubConnection::~HubConnection()
{
    authTimer_->stop();
    refusalTimer_->stop();
    // The endpoint may be in the middle of emitting the signal that ended
    // this connection; it goes on the next pass.
    if (socket_) {
        // Unhooked before the abort, so a disconnected signal it raises cannot call back into this
        // half-destroyed object or run the closed handler.
        socket_->disconnectAll();
        socket_->abort();
        socket_.release()->deleteLater();
    }
}

void HubConnection::start()
{
    authTimer_->start(authTimeoutMs_);
}

void HubConnection::sendText(const std::string& text)
{
    if (stage_ != Stage::Closed)
        socket_->sendTextMessage(RyString(text));
}

void HubConnection::close(int code)
{
    if (stage_ == Stage::Closed)
        return;
    authTimer_->stop();
    refusalTimer_->stop();
    socket_->close(code);
}

void HubConnection::onText_(const RyString& text)
{
    if (stage_ != Stage::Authenticating)
        return;
    authTimer_->stop();
    // Without an authenticator the message is refused, not accepted.
    const std::string refusal = authenticator_ ? authenticator_(*this, text.toStdString())
                                               : std::string("Invalid device token");
    // The authenticator is handed this connection and may have ended it meanwhile; its answer then
    // no longer counts.
    if (stage_ != Stage::Authenticating)
        return;
    if (refusal.empty())
        stage_ = Stage::Accepted;
    else
        refuse_(refusal);
}

void HubConnection::onBinary_()
{
    if (stage_ == Stage::Authenticating)
        close(1008);
}

void HubConnection::refuse_(const std::string& text)
{
    // Set before sending, so further messages from the agent are ignored while the refusal timer
    // runs.
    stage_ = Stage::Refused;
    socket_->sendTextMessage(
        RyJsonDocument(RyJsonValue(RyJsonObject{{"error", RyJsonValue(RyString(text))}})).toJson());
    refusalTimer_->start(refusalCloseMs_);
}

void HubConnection::onDisconnected_()
{
    if (stage_ == Stage::Closed)
        return;
    // Closed before the handler runs: sendText and close called from it then do nothing.
    stage_ = Stage::Closed;
    authTimer_->stop();
    refusalTimer_->stop();
    if (closedHandler_)
        closedHandler_(*this);
}
