// FakeMeshDatagramSocket: a scripted mesh UDP socket. Connects succeed
// unless refuseConnect is set, binds unless refuseBind, joins unless
// refuseJoin (each failure with its own error text); every datagram written
// is recorded (to the remote in `written`, to an endpoint in `sent`), and
// the next entries of sendErrors (framework numbers, 0 for success) decide
// the coming writes; arrivals are queued with their senders by deliver(),
// which calls the ready-read handler as the real socket's signal would, or
// by queue(), which does not.
#pragma once

#include "client/agent/mesh/MeshDatagramSocket.h"

#include <deque>
#include <utility>
#include <vector>

// Keeps everything in memory, so a test scripts the outcome of each call and afterwards reads back
// what the code under test asked for. Connecting or binding sets the open flag, which both write
// methods and group joins check. Both write methods draw on one shared queue of scripted errors.
// Incoming datagrams wait in a first-in, first-out queue until they are read, and that queue works
// whether or not the socket is open.
class FakeMeshDatagramSocket : public MeshDatagramSocket {
public:
    struct Sent {
        RyByteArray bytes;
        RyString host;
        std::uint16_t port = 0;
    };
    struct Arrival {
        RyByteArray bytes;
        RyString host;
        std::uint16_t port = 0;
    };

    bool isOpen() const override { return open; }
    void close() override
    {
        // Only the open flag and unread arrivals are reset; recorded calls, scripted errors, the
        // joined flag and the handler survive.
        open = false;
        arrivals.clear();
    }
    void configure(int maxDatagramSize, int maxPendingDatagrams, int receiveBufferBytes) override
    {
        // Holds the latest call's three values in parameter order; stays empty until the first
        // call.
        configured = {maxDatagramSize, maxPendingDatagrams, receiveBufferBytes};
    }
    bool connectToHost(const RyString& host, std::uint16_t port) override
    {
        connects.push_back(host + ":" + RyString::number(static_cast<unsigned>(port)));
        // A refused connect also closes a socket that was open before.
        open = !refuseConnect;
        error = open ? RyString() : RyString("Invalid host address");
        return open;
    }
    bool writeToRemote(const RyByteArray& datagram) override
    {
        int code = 0;
        // The entry is taken before the open check, so a write on a closed socket uses one up too.
        // With sendErrors {0, 5} on an open socket, the first write succeeds and the second fails
        // with systemError 5.
        if (!sendErrors.empty()) {
            code = sendErrors.front();
            sendErrors.pop_front();
        }
        if (!open)
            code = 10057;
        // A failed write is not recorded, and a later success leaves systemError and error as they
        // were.
        if (code != 0) {
            systemError = code;
            error = "sendto failed";
            return false;
        }
        written.push_back(datagram);
        return true;
    }
    bool bind(std::uint16_t port, int flags) override
    {
        // Recorded even when refused, as "port/flags": port 5000 with flags 3 gives "5000/3".
        binds.push_back(RyString::number(static_cast<unsigned>(port)) + "/" + RyString::number(flags));
        open = !refuseBind;
        error = open ? RyString() : RyString("Bind operation failed");
        return open;
    }
    bool joinGroup(const RyString& group) override
    {
        joins.push_back(group);
        if (refuseJoin || !open) {
            error = "No such device";
            return false;
        }
        joined = true;
        return true;
    }
    bool leaveGroup(const RyString& group) override
    {
        leaves.push_back(group);
        // One flag covers all groups, so the result tells whether any join was in effect, not
        // whether this group was joined.
        const bool was = joined;
        joined = false;
        return was;
    }
    bool writeDatagram(const RyByteArray& datagram, const RyString& host, std::uint16_t port) override
    {
        int code = 0;
        if (!sendErrors.empty()) {
            code = sendErrors.front();
            sendErrors.pop_front();
        }
        if (!open)
            code = 10057;
        if (code != 0) {
            systemError = code;
            error = "sendto failed";
            return false;
        }
        sent.push_back({datagram, host, port});
        return true;
    }
    bool hasPendingDatagrams() const override { return !arrivals.empty(); }
    RyByteArray readDatagram(RyString* host, std::uint16_t* port) override
    {
        // With nothing queued, host and port stay untouched; otherwise both pointers must be
        // non-null.
        if (arrivals.empty())
            return {};
        Arrival next = std::move(arrivals.front());
        arrivals.pop_front();
        *host = next.host;
        *port = next.port;
        return next.bytes;
    }
    RyString errorString() const override { return error; }
    int lastSystemError() const override { return systemError; }
    void setReadyReadHandler(std::function<void()> handler) override { handler_ = std::move(handler); }

    void queue(const RyByteArray& bytes, const RyString& host, std::uint16_t port)
    {
        arrivals.push_back({bytes, host, port});
    }
    void deliver(const RyByteArray& bytes, const RyString& host, std::uint16_t port)
    {
        // Queued before the handler runs, so the handler can read this datagram within the same
        // call.
        arrivals.push_back({bytes, host, port});
        if (handler_)
            handler_();
    }

    bool open = false;
    bool refuseConnect = false;
    bool refuseBind = false;
    bool refuseJoin = false;
    bool joined = false;
    std::vector<RyString> binds;
    std::vector<RyString> joins;
    std::vector<RyString> leaves;
    std::vector<Sent> sent;
    std::vector<RyString> connects;
    std::vector<RyByteArray> written;
    std::deque<int> sendErrors;
    std::deque<Arrival> arrivals;
    std::vector<int> configured;
    RyString error;
    int systemError = 0;

private:
    std::function<void()> handler_;
};
