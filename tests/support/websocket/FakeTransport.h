// A transport for RyWebSocket tests: an RyTcpSocket with no descriptor,
// dispatcher or network. The test pushes incoming bytes in chosen read
// sizes, an end of stream (read then closes and emits "disconnected" from
// inside the call, as the real socket does) or an error, and reads what was
// written from the shared FakeWire, which outlives the transport.
#pragma once

#include "core/io/RyTcpSocket.h"

#include <algorithm>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>

namespace ry::test {

class FakeTransport;

struct FakeWire {
    std::string written;
    std::string host;
    std::uint16_t port = 0;
    int connects = 0;
    bool refuseConnect = false;
    bool refuseWrite = false;
    // The transport reports bytes still queued, as a TLS socket does until
    // its next turn writes them.
    bool holdWrites = false;
    FakeTransport* current = nullptr;
};

class FakeTransport : public RyTcpSocket {
public:
    RY_OBJECT_CLASS(FakeTransport, RyTcpSocket)

    FakeTransport(std::shared_ptr<FakeWire> wire, RyObject* parent) : RyTcpSocket(parent), wire_(std::move(wire))
    {
        wire_->current = this;
    }
    ~FakeTransport() override
    {
        close();
        if (wire_->current == this)
            wire_->current = nullptr;
    }

    bool connectToHost(const RyString& host, std::uint16_t port) override
    {
        wire_->host = host.toStdString();
        wire_->port = port;
        ++wire_->connects;
        if (wire_->refuseConnect)
            return false;
        state_ = ConnectingState;
        return true;
    }
    // Connected, without a signal (for an accepted socket).
    void setConnected() { state_ = ConnectedState; }
    void completeConnect()
    {
        state_ = ConnectedState;
        connected();
    }
    // Bytes the next reads hand out, at most `chunk` per read.
    void push(const std::string& bytes, std::size_t chunk = 1024)
    {
        for (std::size_t at = 0; at < bytes.size(); at += chunk)
            incoming_.push_back(bytes.substr(at, chunk));
    }
    void pushEnd() { eof_ = true; }
    // Announces the pushed bytes.
    void deliver() { readyRead(); }
    void fail(int code) { errorOccurred(code); }

    RyString read(std::int64_t) override
    {
        if (state_ != ConnectedState)
            return RyString();
        if (!incoming_.empty()) {
            std::string next = std::move(incoming_.front());
            incoming_.pop_front();
            return RyString(std::move(next));
        }
        if (eof_) {
            eof_ = false;
            close();
        }
        return RyString();
    }
    // The endpoint reads in bulk; the fake hands out what read() would, so a
    // subclass that changes read() changes both.
    RyString readBulk(std::int64_t maxBytes) override { return read(maxBytes); }
    bool write(const RyString& text) override
    {
        if (state_ != ConnectedState || wire_->refuseWrite)
            return false;
        wire_->written += text.toStdString();
        return true;
    }
    bool hasPendingWrite() const override { return wire_->holdWrites || RyTcpSocket::hasPendingWrite(); }
    void close() override
    {
        const SocketState previous = state_;
        incoming_.clear();
        if (previous == UnconnectedState)
            return;
        const std::uint64_t serial = RyObject::serialOf(this);
        disconnected();
        if (RyObject::isAlive(this, serial))
            state_ = UnconnectedState;
    }

private:
    std::shared_ptr<FakeWire> wire_;
    std::deque<std::string> incoming_;
    bool eof_ = false;
};

}  // namespace ry::test
