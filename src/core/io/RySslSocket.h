// RySslSocket: a TLS client or accepted server connection over RyTcpSocket, through the run-time OpenSSL
// table (RyOpenSslApi) and one RySslSession per connection.
//
// connectToHostEncrypted() connects and starts TLS once TCP is up;
// startClientEncryption() upgrades an established plain connection (state
// goes back to 2 until the handshake completes). "connected" comes once the
// handshake has completed, "encrypted" right after it. The peer's
// certificate is verified against the session's trust and the peer verify
// name (or the connect host), which is also sent as SNI; verification cannot
// be turned off.
//
// Readiness only records what became possible and schedules one pump run on
// the owner thread's loop (a zero-interval single-shot timer); the pump runs
// the handshake, SSL_read (4096-byte chunks until it would block) or
// SSL_write (at most 16384 bytes a call, partial writes allowed). read()
// answers buffered plaintext; write() is refused (false) until the handshake
// completed. A close_notify ends the stream: the buffered plaintext stays
// readable and the socket closes once it was read and nothing remains to
// write. A TCP close without close_notify fails the read ("unexpected eof
// while reading"), which is how a truncated stream shows.
//
// Failures go through one path: "sslErrors" with one text, then
// "errorOccurred"(code), then close():
//   -2146893048 "[RySslSocket] TLS peer hostname missing"
//   -2146893048 "[RySslSocket] OpenSSL client init failed: <session text>"
//   -2146893048 "[RySslSocket] OpenSSL server init failed: <session text>"
//   -2146893048 "[RySslSocket] OpenSSL handshake failed: <session text>"
//   -7          "[RySslSocket] OpenSSL read failed: <session text>"
//   -5          "[RySslSocket] OpenSSL write failed: <session text>"
// A handler of any signal may delete the socket; the socket stops touching
// itself once it is gone.
//
// Threads: as RyTcpSocket, everything on the owner thread.
#pragma once

#include "core/io/RyTcpSocket.h"
#include "core/types/RyList.h"

#include <cstdint>
#include <memory>
#include <string>

class RySslSession;
struct SslContextTable;

class RySslSocket : public RyTcpSocket {
public:
    RY_OBJECT_CLASS(RySslSocket, RyTcpSocket)

    // Phase 0, empty buffers; traffic record kind 2, class "RySslSocket".
    explicit RySslSocket(RyObject* parent = nullptr);
    // close(), then the TCP part's destruction.
    ~RySslSocket() override;

    void setPeerVerifyName(const RyString& name) { peerVerifyName_ = name; }
    void setCaFile(const RyString& path) { caFile_ = path; }
    const RyString& peerVerifyName() const noexcept { return peerVerifyName_; }
    const RyString& caFile() const noexcept { return caFile_; }

    // An empty peer verify name becomes `host`; then connectToHost, whose
    // answer this is. TLS starts once TCP is connected.
    bool connectToHostEncrypted(const RyString& host, std::uint16_t port);
    // Starts the client handshake on the current connection; false (after
    // the failure path) when the set-up failed.
    bool startClientEncryption();
    // Starts the accepting side of a handshake on the present connection
    // (an accepted socket, connected): state 2 until the handshake
    // completes, then "connected" and "encrypted" as for a client. False
    // with no report without a socket, when not connected or for a null
    // table; false after the failure path (-2146893048, "[RySslSocket]
    // OpenSSL server init failed: <session text>") when the set-up failed.
    bool startServerEncryption(SslContextTable* table);

    void close() override;
    RyString read(std::int64_t maxSize) override;
    using RyTcpSocket::write;
    bool write(const RyString& text) override;
    bool onConnect() override;
    bool onRead() override;
    bool onWrite() override;
    void onClose() override;
    bool finishedAfterEof() override;
    void flush() override;
    // In TLS: read(0), every decrypted byte held.
    RyString readBulk(std::int64_t maxBytes) override;

    // 0 none (plain TCP), 1 handshaking, 2 established, 3 failed.
    std::int32_t tlsPhase() const noexcept { return phase_; }
    // Some byte from the peer reached a handshake step (or waits for one);
    // what a listener's first-byte limit asks.
    bool handshakeInputSeen() const noexcept;
    // The peer ended the TCP stream between two records without close_notify:
    // a quiet end of stream (nothing sent was lost), but no proof that the
    // peer meant to end there. A protocol whose message ends with the stream
    // treats such a message as truncated.
    bool endedWithoutCloseNotify() const noexcept { return endedWithoutCloseNotify_; }

    // ---- signals ------------------------------------------------------------
    void encrypted();
    void sslErrors(RyList<RyString> errors);

protected:
    // close_notify, then the TCP shutdown; the rest of the linger reads the
    // descriptor directly.
    void lingerShutdown_() override;
    bool rawInputDiscardable_() const override { return phase_ == 0; }

private:
    enum Op : std::int32_t { OpNone = 0, OpHandshake = 1, OpRead = 2, OpWrite = 3 };
    enum Want : std::int32_t { WantNone = 0, WantReadable = 1, WantWritable = 2 };

    bool failSsl_(int code, const RyString& message);
    void schedulePump_();
    // Resets the handshake state and schedules its first step.
    void beginHandshake_();
    void stopPumpTimer_();
    void pump_();
    Op chooseStep_() const;
    bool wantedSeen_() const noexcept;
    bool handshakeStep_();
    bool readStep_();
    // Plaintext held and not read yet.
    std::size_t decryptedBytes_() const noexcept { return decrypted_.size() - decryptedFrom_; }
    void dropDecrypted_();
    bool writeStep_();
    void closeIfDone_();
    // OpenSSL reads and writes the descriptor itself, past the wrappers
    // that re-arm event reporting; these tell the event instead.
    void noteReadAttempt_();
    void noteWriteBlocked_();

    RyString peerVerifyName_;
    RyString caFile_;
    std::unique_ptr<RySslSession> session_;
    std::int32_t phase_ = 0;
    bool endedWithoutCloseNotify_ = false;
    bool handshakeInputSeen_ = false;
    std::int32_t pending_ = OpNone;
    std::int32_t wanted_ = WantNone;
    bool startTlsOnConnect_ = false;
    bool keepStartTlsRequest_ = false;
    bool readableSeen_ = false;
    bool writableSeen_ = false;
    // The last read step stopped on its budget with more to read: queued
    // writes go first, so a peer that keeps sending cannot starve them.
    bool readBudgetHit_ = false;
    bool pumpScheduled_ = false;
    bool pumpRunning_ = false;
    bool pumpAgain_ = false;
    // Plaintext not read yet: decrypted_ from decryptedFrom_ on.
    std::string decrypted_;
    std::size_t decryptedFrom_ = 0;
    // The pending pump delivery's ticket, 0 when none; close() clears it,
    // and a delivery whose ticket is no longer this one does nothing.
    std::uint64_t pumpTicket_ = 0;
    std::uint64_t lastPumpTicket_ = 0;
};
