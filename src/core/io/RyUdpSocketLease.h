// RyUdpSocketLease: a bound RyUdpSocket lent to threads of their own (the
// mesh's packet threads), which receive and send on it in batches
// (DatagramBatch.h) instead of through the owner's queue.
//
// While the lease stands the socket's own read watch is stopped (the owner
// may still send); datagrams the borrower wants the owner to see go back
// through RyUdpSocket::injectDatagram. Every use of the descriptor happens
// inside a Batch, which holds the lease (RyDeviceLease): close() revokes it,
// wakes the borrower through the wake-up given to leaseForDataPlane(), waits
// for the batches in flight and only then closes the socket. Several
// threads may hold batches of one lease at once.
//
// descriptor() is for the borrowers' readiness waits only; once revoked()
// it may name another descriptor and must not be waited on again. The wait
// itself belongs inside a Batch (Batch::descriptor()): a thread blocked in
// poll keeps the socket alive after close(), its port still bound. Closing
// the socket from inside a batch would wait for that very batch.
//
// Movable, not copyable. release() (also on destruction) gives the socket
// back and restarts the owner's watch: call it, or destroy the lease, on the
// socket's thread. A revoked lease releases nothing.
#pragma once

#include <cstdint>
#include <memory>

class RyDeviceLease;
class RyUdpSocket;

namespace ry::plat::sock {
class Socket;
}

class RyUdpSocketLease {
public:
    RyUdpSocketLease() = default;
    RyUdpSocketLease(RyUdpSocketLease&& other) noexcept;
    RyUdpSocketLease& operator=(RyUdpSocketLease&& other) noexcept;
    RyUdpSocketLease(const RyUdpSocketLease&) = delete;
    RyUdpSocketLease& operator=(const RyUdpSocketLease&) = delete;
    ~RyUdpSocketLease();

    bool valid() const noexcept { return state_ != nullptr; }
    bool revoked() const noexcept;
    int descriptor() const noexcept { return fd_; }

    // Holds the lease from construction to destruction; a revocation waits
    // for it. It keeps the lease's shared state of its own, so it may end
    // after release() began (which waits for it); socket() needs the lease
    // object alive.
    class Batch {
    public:
        explicit Batch(const RyUdpSocketLease& lease);
        ~Batch();
        Batch(const Batch&) = delete;
        Batch& operator=(const Batch&) = delete;

        bool active() const noexcept { return active_; }
        // The socket for the batch functions; null when not active.
        const ry::plat::sock::Socket* socket() const noexcept { return active_ ? lease_.socket_ : nullptr; }
        // The socket's descriptor for a readiness wait within this batch;
        // -1 when not active.
        int descriptor() const noexcept { return active_ ? fd_ : -1; }

    private:
        const RyUdpSocketLease& lease_;
        std::shared_ptr<RyDeviceLease> state_;
        int fd_ = -1;
        bool active_ = false;
    };

    void release();

private:
    friend class RyUdpSocket;
    RyUdpSocketLease(std::shared_ptr<RyDeviceLease> state, const ry::plat::sock::Socket* socket, RyUdpSocket* owner,
                     std::uint64_t ownerSerial, int fd);

    std::shared_ptr<RyDeviceLease> state_;
    const ry::plat::sock::Socket* socket_ = nullptr;  // used only inside an active batch
    RyUdpSocket* owner_ = nullptr;                    // used only by release(), on its thread
    std::uint64_t ownerSerial_ = 0;
    int fd_ = -1;
};
