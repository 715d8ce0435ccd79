/*
 * Passes control-channel calls straight to the WebSocket it was given, adding no state, queue or
 * check of its own; just the state and the peer address are adapted on the way.
 */
#include "client/agent/RyControlSocket.h"

#include "core/io/RyTcpSocket.h"
#include "core/io/http/RyWebSocket.h"

void RyControlSocket::open(const RyString& url)
{
    socket_.open(url);
}

void RyControlSocket::close(int code, const RyString& reason)
{
    socket_.close(code, reason);
}

void RyControlSocket::abort()
{
    socket_.abort();
}

std::int64_t RyControlSocket::sendTextMessage(const RyString& text)
{
    return socket_.sendTextMessage(text);
}

std::int64_t RyControlSocket::sendBinaryMessage(const RyByteArray& bytes)
{
    return socket_.sendBinaryMessage(bytes);
}

void RyControlSocket::ping()
{
    socket_.ping();
}

// Hands out the WebSocket's state enumerator as a plain number, so renumbering that enum changes
// what callers see.
int RyControlSocket::state() const
{
    return static_cast<int>(socket_.state());
}

int RyControlSocket::closeCode() const
{
    return socket_.closeCode();
}

RyString RyControlSocket::errorText() const
{
    return socket_.errorText();
}

void RyControlSocket::setCaFile(const RyString& path)
{
    socket_.setCaFile(path);
}

void RyControlSocket::setCompressionEnabled(bool enabled)
{
    socket_.setCompressionEnabled(enabled);
}

RyString RyControlSocket::peerAddress() const
{
    // The WebSocket may have no transport to ask; the address is then an empty string.
    const RyTcpSocket* transport = socket_.transport();
    return transport != nullptr ? transport->peerAddress() : RyString();
}

std::int64_t RyControlSocket::oldestPendingPingAgeMs() const
{
    return socket_.oldestPendingPingAgeMs();
}
