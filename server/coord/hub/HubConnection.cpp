#include "server/coord/hub/HubConnection.h"

#include "core/io/RyTcpSocket.h"
#include "core/io/http/RyWebSocket.h"
#include "core/runtime/RyThreadPool.h"
#include "core/runtime/RyTimer.h"
#include "core/types/RyJsonDocument.h"
#include "core/types/RyJsonObject.h"
#include "core/types/RyJsonValue.h"

#include <algorithm>

namespace {

// A frame header (at most 10 bytes) and what deflate may add to a message
// that does not compress.
constexpr std::size_t kFrameOverhead = 64;

std::int64_t connectionSteadyMs()
{
    return RyThreadPool::nowMs();
}

std::unique_ptr<RyTimer> makeTimer(bool singleShot)
{
    auto timer = std::make_unique<RyTimer>();
    timer->setSingleShot(singleShot);
    return timer;
}

}  // namespace

HubConnection::HubConnection(std::uint64_t id, std::unique_ptr<RyWebSocket> socket, RyTcpSocket* transport,
    std::string hotspotId, Options options)
    : id_(id),
      socket_(std::move(socket)),
      transport_(transport),
      authTimer_(makeTimer(true)),
      refusalTimer_(makeTimer(true)),
      idleTimer_(makeTimer(true)),
      retryTimer_(makeTimer(false)),
      closeTimer_(makeTimer(true)),
      hotspotId_(std::move(hotspotId)),
      options_(options)
{
    if (transport_ != nullptr)
        peerAddress_ = transport_->peerAddress().toStdString();
    socket_->setMaxMessageSize(kMaxMessageBytes);
    RyObject::connectLambda(socket_.get(), &RyWebSocket::textMessageReceived,
        [this](const RyString& text) { onText_(text); });
    RyObject::connectLambda(socket_.get(), &RyWebSocket::binaryMessageReceived,
        [this](const RyByteArray& bytes) { onBinary_(bytes); });
    RyObject::connectLambda(socket_.get(), &RyWebSocket::disconnected, [this] { onDisconnected_(); });
    RyObject::connectLambda(authTimer_.get(), &RyTimer::timeout, [this] {
        if (stage_ == Stage::Authenticating)
            close(1008);
    });
    RyObject::connectLambda(refusalTimer_.get(), &RyTimer::timeout, [this] {
        if (stage_ == Stage::Refused)
            close(1008);
    });
    RyObject::connectLambda(idleTimer_.get(), &RyTimer::timeout, [this] { onIdleCheck_(); });
    RyObject::connectLambda(retryTimer_.get(), &RyTimer::timeout, [this] { flushQueue_(); });
    RyObject::connectLambda(closeTimer_.get(), &RyTimer::timeout, [this] { close(closeLaterCode_); });
}

HubConnection::~HubConnection()
{
    for (RyTimer* timer : {authTimer_.get(), refusalTimer_.get(), idleTimer_.get(), retryTimer_.get(), closeTimer_.get()})
        timer->stop();
    // The endpoint may be in the middle of emitting the signal that ended
    // this connection; it goes on the next pass.
    if (socket_) {
        socket_->disconnectAll();
        socket_->abort();
        socket_.release()->deleteLater();
    }
}

void HubConnection::start()
{
    authTimer_->start(options_.authTimeoutMs);
}

void HubConnection::accept(std::string deviceId)
{
    if (stage_ != Stage::Checking)
        return;
    stage_ = Stage::Accepted;
    deviceId_ = std::move(deviceId);
    lastActivityMs_ = connectionSteadyMs();
    idleTimer_->start(options_.idleTimeoutMs);
}

void HubConnection::refuse(const std::string& text)
{
    if (stage_ != Stage::Checking && stage_ != Stage::Authenticating)
        return;
    authTimer_->stop();
    stage_ = Stage::Refused;
    socket_->sendTextMessage(
        RyJsonDocument(RyJsonValue(RyJsonObject{{"error", RyJsonValue(RyString(text))}})).toJson());
    refusalTimer_->start(options_.refusalCloseMs);
}

bool HubConnection::hasRoom_(std::size_t bytes) const
{
    if (transport_ == nullptr || transport_->writeHighWaterMark() == 0)
        return true;
    const std::uint64_t pending = transport_->bytesToWrite();
    // A message larger than the whole bound still goes out alone.
    return pending == 0 || pending + bytes + kFrameOverhead <= transport_->writeHighWaterMark();
}

bool HubConnection::sendText(const std::string& text)
{
    if (stage_ == Stage::Closed || closing_)
        return false;
    if (queue_.empty() && hasRoom_(text.size()) && socket_->sendTextMessage(RyString(text)) >= 0)
        return true;
    if (queuedBytes_ + text.size() > options_.sendQueueBytes) {
        close(1008);
        return false;
    }
    if (queue_.empty())
        stalledSinceMs_ = connectionSteadyMs();
    queue_.push_back(text);
    queuedBytes_ += text.size();
    ++counters_.queuedTexts;
    if (!retryTimer_->isActive())
        retryTimer_->start(options_.sendRetryMs);
    return true;
}

void HubConnection::flushQueue_()
{
    while (!queue_.empty() && !closing_ && stage_ != Stage::Closed && hasRoom_(queue_.front().size())) {
        if (socket_->sendTextMessage(RyString(queue_.front())) < 0)
            break;
        queuedBytes_ -= queue_.front().size();
        queue_.pop_front();
        stalledSinceMs_ = connectionSteadyMs();
    }
    if (queue_.empty() || closing_ || stage_ == Stage::Closed) {
        retryTimer_->stop();
        return;
    }
    if (connectionSteadyMs() - stalledSinceMs_ >= options_.sendStallMs)
        close(1008);
}

bool HubConnection::sendBinary(const RyByteArray& bytes)
{
    if (stage_ == Stage::Closed || closing_)
        return false;
    if (!queue_.empty() || !hasRoom_(bytes.size()) || socket_->sendBinaryMessage(bytes) < 0) {
        ++counters_.droppedBinary;
        return false;
    }
    return true;
}

void HubConnection::close(int code)
{
    if (stage_ == Stage::Closed || closing_)
        return;
    closing_ = true;
    for (RyTimer* timer : {authTimer_.get(), refusalTimer_.get(), idleTimer_.get(), retryTimer_.get(), closeTimer_.get()})
        timer->stop();
    queue_.clear();
    queuedBytes_ = 0;
    socket_->close(code);
}

void HubConnection::closeLater(int delayMs, int code)
{
    if (stage_ == Stage::Closed || closing_)
        return;
    closeLaterCode_ = code;
    closeTimer_->start(std::max(0, delayMs));
}

void HubConnection::cancelCloseLater()
{
    closeTimer_->stop();
}

void HubConnection::onText_(const RyString& text)
{
    lastActivityMs_ = connectionSteadyMs();
    if (text.size() > kMaxTextBytes) {
        ++counters_.oversizeTexts;
        if (oversizeHandler_)
            oversizeHandler_();
        return;
    }
    if (stage_ == Stage::Authenticating) {
        authTimer_->stop();
        stage_ = Stage::Checking;
        if (authenticator_)
            authenticator_(*this, text.toStdString());
        else
            refuse("Invalid device token");
        return;
    }
    if (stage_ == Stage::Accepted && !closing_ && textHandler_)
        textHandler_(*this, text.toStdString());
}

void HubConnection::onBinary_(const RyByteArray& bytes)
{
    lastActivityMs_ = connectionSteadyMs();
    if (stage_ == Stage::Authenticating) {
        close(1008);
        return;
    }
    if (stage_ == Stage::Accepted && !closing_ && binaryHandler_)
        binaryHandler_(*this, bytes);
}

void HubConnection::onIdleCheck_()
{
    if (stage_ != Stage::Accepted || closing_)
        return;
    const std::int64_t idle = connectionSteadyMs() - lastActivityMs_;
    if (idle >= options_.idleTimeoutMs) {
        close(1001);
        return;
    }
    idleTimer_->start(static_cast<int>(options_.idleTimeoutMs - idle));
}

void HubConnection::onDisconnected_()
{
    if (stage_ == Stage::Closed)
        return;
    stage_ = Stage::Closed;
    for (RyTimer* timer : {authTimer_.get(), refusalTimer_.get(), idleTimer_.get(), retryTimer_.get(), closeTimer_.get()})
        timer->stop();
    queue_.clear();
    queuedBytes_ = 0;
    if (closedHandler_)
        closedHandler_(*this);
}
