// ControlSocket: what the control channel uses of its WebSocket. The agent's
// adapter is RyControlSocket over its RyWebSocket; tests script one.
//
// States are RyAbstractSocket's numbers: 0 unconnected, 2 connecting,
// 3 connected, 6 closing. The socket's signals do not pass through here:
// the agent routes them to the channel's handlers. Agent thread only.
#pragma once

#include "core/types/RyByteArray.h"
#include "core/types/RyString.h"

#include <cstdint>

class ControlSocket {
public:
    virtual ~ControlSocket();

    // A fresh attempt; an earlier one is aborted first.
    virtual void open(const RyString& url) = 0;
    // The close handshake; before the connection is open, an abort.
    virtual void close(int code, const RyString& reason) = 0;
    // Drops the connection at once; reports nothing.
    virtual void abort() = 0;
    // Bytes handed on, or -1 when not open.
    virtual std::int64_t sendTextMessage(const RyString& text) = 0;
    // One binary message (the mesh's data frames); bytes handed on, or -1
    // when not open. Sockets that carry no data frames keep the -1.
    virtual std::int64_t sendBinaryMessage(const RyByteArray& bytes);
    // An empty ping, recorded as pending; nothing while not open.
    virtual void ping() = 0;
    virtual int state() const = 0;
    // The close code recorded for the last connection (1005 after an abort).
    virtual int closeCode() const = 0;
    virtual RyString errorText() const = 0;
    virtual void setCaFile(const RyString& path) = 0;
    virtual void setCompressionEnabled(bool enabled) = 0;
    // The live transport's peer address text; empty without one.
    virtual RyString peerAddress() const = 0;
    // Milliseconds the oldest unanswered ping has waited; -1 for none.
    virtual std::int64_t oldestPendingPingAgeMs() const = 0;
};
