// HubConnection: one agent's control channel on the hub: the adopted
// WebSocket endpoint, where its authentication stands, and what it sends.
//
// The first message decides: it must come within the authentication
// time-out and be text, or the connection closes with 1008. The hub checks
// it (a store job) and then accepts or refuses the connection; a refused
// agent gets its {"error"} answer and, unless it closes first, a 1008 close
// after the refusal delay, long enough to read the text.
//
// After the acceptance every text of at most 64 KiB goes to the message
// handler and every binary message to the binary handler; larger texts are
// dropped and counted. A connection that sends nothing for the idle
// time-out is closed with 1001 (agents report their state every 30 s).
//
// Sending: a text the transport has no room for (its write bound) waits in
// a queue of at most 4 MiB, retried every 50 ms; a queue not emptied for
// 30 s, or one that would grow past its bound, closes the connection with
// 1008, so one stalled member cannot hold memory for the whole VPN. A
// binary frame without room is dropped and counted (the data path has its
// own retransmission).
//
// Threads: the owning loop's only, like the endpoint.
#pragma once

#include "core/types/RyByteArray.h"

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>

class RyString;
class RyTcpSocket;
class RyTimer;
class RyWebSocket;

class HubConnection {
public:
    enum class Stage { Authenticating, Checking, Accepted, Refused, Closed };

    struct Options {
        int authTimeoutMs = 10000;
        int refusalCloseMs = 5000;
        int idleTimeoutMs = 90000;
        std::size_t sendQueueBytes = 4u * 1024 * 1024;
        int sendRetryMs = 50;
        int sendStallMs = 30000;
    };

    struct Counters {
        std::uint64_t oversizeTexts = 0;    // texts past 64 KiB, dropped
        std::uint64_t droppedBinary = 0;    // binary frames without room, dropped
        std::uint64_t queuedTexts = 0;      // texts that had to wait for room
    };

    static constexpr std::size_t kMaxTextBytes = 64 * 1024;
    // A data frame of the largest packet with its identifiers.
    static constexpr std::int64_t kMaxMessageBytes = 71680;

    // Handed the first text message; the hub answers later with accept() or refuse().
    using Authenticator = std::function<void(HubConnection&, const std::string& message)>;
    using TextHandler = std::function<void(HubConnection&, const std::string& text)>;
    using BinaryHandler = std::function<void(HubConnection&, const RyByteArray& bytes)>;
    using ClosedHandler = std::function<void(HubConnection&)>;
    using DropHandler = std::function<void()>;

    // `transport` is the endpoint's socket (its child), asked for room before
    // each send.
    HubConnection(std::uint64_t id, std::unique_ptr<RyWebSocket> socket, RyTcpSocket* transport,
        std::string hotspotId, Options options);
    ~HubConnection();
    HubConnection(const HubConnection&) = delete;
    HubConnection& operator=(const HubConnection&) = delete;

    void setAuthenticator(Authenticator authenticator) { authenticator_ = std::move(authenticator); }
    void setTextHandler(TextHandler handler) { textHandler_ = std::move(handler); }
    void setBinaryHandler(BinaryHandler handler) { binaryHandler_ = std::move(handler); }
    void setClosedHandler(ClosedHandler handler) { closedHandler_ = std::move(handler); }
    // Told of every text dropped for its size.
    void setOversizeHandler(DropHandler handler) { oversizeHandler_ = std::move(handler); }

    // Starts the authentication clock.
    void start();
    // The outcome of the check of the first message.
    void accept(std::string deviceId);
    void refuse(const std::string& text);

    std::uint64_t id() const noexcept { return id_; }
    Stage stage() const noexcept { return stage_; }
    const std::string& hotspotId() const noexcept { return hotspotId_; }
    // The source address, for log lines.
    const std::string& peerAddress() const noexcept { return peerAddress_; }
    // The authenticated device, empty before the acceptance (and after a
    // newer channel of the device replaced this one).
    const std::string& deviceId() const noexcept { return deviceId_; }
    void clearDeviceId() { deviceId_.clear(); }
    const Counters& counters() const noexcept { return counters_; }
    std::size_t queuedBytes() const noexcept { return queuedBytes_; }

    // The hash of the device token the channel was accepted with.
    const std::string& tokenHash() const noexcept { return tokenHash_; }
    void setTokenHash(std::string hash) { tokenHash_ = std::move(hash); }
    // The relay's bind token handed out with the acceptance.
    const std::string& bindToken() const noexcept { return bindToken_; }
    void setBindToken(std::string token) { bindToken_ = std::move(token); }

    // False when the connection is closed or closing (an over-full queue
    // closes it).
    bool sendText(const std::string& text);
    bool sendBinary(const RyByteArray& bytes);
    void close(int code);
    // Closes with `code` after `delayMs`; a later call replaces an earlier
    // one, cancelCloseLater drops it.
    void closeLater(int delayMs, int code);
    void cancelCloseLater();

private:
    void onText_(const RyString& text);
    void onBinary_(const RyByteArray& bytes);
    void onDisconnected_();
    void onIdleCheck_();
    void flushQueue_();
    bool hasRoom_(std::size_t bytes) const;

    const std::uint64_t id_;
    std::unique_ptr<RyWebSocket> socket_;
    RyTcpSocket* transport_;
    std::unique_ptr<RyTimer> authTimer_;
    std::unique_ptr<RyTimer> refusalTimer_;
    std::unique_ptr<RyTimer> idleTimer_;
    std::unique_ptr<RyTimer> retryTimer_;
    std::unique_ptr<RyTimer> closeTimer_;
    const std::string hotspotId_;
    std::string peerAddress_;
    std::string deviceId_;
    std::string bindToken_;
    std::string tokenHash_;
    const Options options_;
    Stage stage_ = Stage::Authenticating;
    bool closing_ = false;
    int closeLaterCode_ = 1000;
    std::int64_t lastActivityMs_ = 0;
    std::deque<std::string> queue_;
    std::size_t queuedBytes_ = 0;
    std::int64_t stalledSinceMs_ = 0;
    Counters counters_;
    Authenticator authenticator_;
    TextHandler textHandler_;
    BinaryHandler binaryHandler_;
    ClosedHandler closedHandler_;
    DropHandler oversizeHandler_;
};
