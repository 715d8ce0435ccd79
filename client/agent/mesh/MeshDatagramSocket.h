// MeshDatagramSocket: a mesh UDP socket as the relay binding, the data path
// and offline mode use it: one default remote (the relay) with datagrams out
// to it, or a local port (offline mode's, with a multicast membership) with
// datagrams out to any endpoint; datagrams in with their senders. The agent's form wraps RyUdpSocket
// (UdpMeshDatagramSocket); tests script would-blocks, hard send errors and
// arrivals.
//
// Errors are the framework's numbers (lastSystemError: 10035 would-block,
// 10055 no buffer space, 12 out of memory) beside a text (errorString); the
// packet threads hand out of memory over as 8, the system number.
// Agent thread only.
#pragma once

#include "core/types/RyByteArray.h"
#include "core/types/RyString.h"

#include <cstdint>
#include <functional>

class RyUdpSocket;

class MeshDatagramSocket {
public:
    virtual ~MeshDatagramSocket() = default;

    virtual bool isOpen() const = 0;
    virtual void close() = 0;
    // Largest datagram read, queue length and the kernel receive buffer.
    virtual void configure(int maxDatagramSize, int maxPendingDatagrams, int receiveBufferBytes) = 0;
    // Opens the socket with `host` (a numeric literal) as default remote.
    virtual bool connectToHost(const RyString& host, std::uint16_t port) = 0;
    // One datagram to the default remote; false with the error set.
    virtual bool writeToRemote(const RyByteArray& datagram) = 0;
    // Opens the socket bound to the wildcard address at `port` (flags as
    // RyUdpSocket::bind: 1 or 4 address reuse); false with the error set.
    virtual bool bind(std::uint16_t port, int flags)
    {
        (void)port;
        (void)flags;
        return false;
    }
    // Multicast membership of `group` (a numeric literal) on the interface
    // the kernel picks; false with the error set.
    virtual bool joinGroup(const RyString& group)
    {
        (void)group;
        return false;
    }
    virtual bool leaveGroup(const RyString& group)
    {
        (void)group;
        return false;
    }
    // One datagram to an endpoint on a bound socket; false with the error
    // set.
    virtual bool writeDatagram(const RyByteArray& datagram, const RyString& host, std::uint16_t port)
    {
        (void)datagram;
        (void)host;
        (void)port;
        return false;
    }
    // Asked by a reader only once it has handled every datagram it read
    // before: a leased socket tells its borrower so (RyUdpSocket::markHandled).
    virtual bool hasPendingDatagrams() const = 0;
    // The oldest received datagram and its sender; empty when none.
    virtual RyByteArray readDatagram(RyString* host, std::uint16_t* port) = 0;
    virtual RyString errorString() const = 0;
    virtual int lastSystemError() const = 0;
    // The local port while open, else 0 (tools and tests aim datagrams at it).
    virtual std::uint16_t localPort() const { return 0; }
    // The framework socket underneath while open, for the packet threads to
    // borrow (RyUdpSocket::leaseForDataPlane); null for other sockets.
    virtual RyUdpSocket* leasableSocket() { return nullptr; }
    // Called on the agent's thread when datagrams arrived.
    virtual void setReadyReadHandler(std::function<void()> handler) = 0;
};

// Would-block, no buffer space or out of memory: the datagram was not sent,
// but the socket works.
bool isTransientSendError(int frameworkErrorNumber);
