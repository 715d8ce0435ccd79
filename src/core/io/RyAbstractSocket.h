// RyAbstractSocket: the framework's stream-socket interface.
//
// A stream socket is driven by the event loop of the thread that owns it:
// it announces what happened through the signals below and never reads on
// its own ("readyRead" says bytes wait for read()). Implementations:
// RyTcpSocket, and TLS on top of it.
//
// State (SocketState): 0 unconnected, 2 connecting, 3 connected, 6 closing;
// the stream sockets use no other value. isOpen() is "state is connected".
//
// Signals (emitted by name and by key): "connected", "disconnected",
// "readyRead", "writeFinished", "errorOccurred"(int code: a socket error
// number, 11001 for a name that does not resolve, or a TLS code).
//
// Threads: every operation, step and signal on the owner thread.
#pragma once

#include "core/io/RyIODevice.h"

#include <cstdint>

class RyAbstractSocket : public RyIODevice {
public:
    using SocketState = std::int32_t;
    static constexpr SocketState UnconnectedState = 0;
    static constexpr SocketState ConnectingState = 2;
    static constexpr SocketState ConnectedState = 3;
    static constexpr SocketState ClosingState = 6;

    RY_OBJECT_CLASS(RyAbstractSocket, RyIODevice)

    explicit RyAbstractSocket(RyObject* parent = nullptr);
    ~RyAbstractSocket() override;

    // The device operations close, read and text write are left to the
    // implementation; isOpen answers state() == ConnectedState.
    void close() override = 0;
    RyString read(std::int64_t maxSize) override = 0;
    using RyIODevice::write;
    bool write(const RyString& text) override = 0;
    bool isOpen() const override;

    // True when the connection is under way or established.
    virtual bool connectToHost(const RyString& host, std::uint16_t port) = 0;
    // A negative time-out waits without limit.
    virtual bool waitForConnected(int timeoutMs) = 0;
    virtual bool waitForBytesWritten(int timeoutMs) = 0;
    // False here.
    virtual bool atEof() const;
    virtual bool hasPendingWrite() const;

    SocketState state() const noexcept { return state_; }

    // ---- signals ------------------------------------------------------------
    void connected();
    void disconnected();
    void readyRead();
    void writeFinished();
    void errorOccurred(int code);

protected:
    SocketState state_ = UnconnectedState;
};
