// RyTunLease: the read side of an open RyTun lent to a thread of its own
// (the mesh's outbound packet thread), which reads the device directly in
// batches instead of through the owner's queue.
//
// While the lease stands the RyTun's own read watch is stopped; packets the
// borrower wants the owner to see go back through RyTun::injectPacket.
// Every read happens inside a Batch, which holds the lease (RyDeviceLease):
// RyTun::close() revokes it, wakes the borrower through the wake-up given to
// leaseQueue(), waits for the batch in flight and only then closes the
// device, so a batch either runs wholly before the close or finds itself
// inactive and touches nothing.
//
// descriptor() is for the borrower's readiness wait only; once revoked() it
// may name another descriptor and must not be waited on again. The wait
// itself belongs inside a Batch (Batch::descriptor()): a thread blocked in
// poll keeps the file behind the descriptor alive after close(), so an
// interface closed under a waiting borrower would outlive close() with its
// addresses, and an open of the same name would attach to it. The borrower
// never closes the RyTun from inside a batch: the close would wait for that
// very batch.
//
// Movable, not copyable. release() (also on destruction) gives the read side
// back and restarts the owner's watch (an attached queue's lease closes its
// queue instead): call it, or destroy the lease, on the RyTun's thread,
// outside a batch. A revoked lease releases nothing.
#pragma once

#include "core/platform/tun/TunDevice.h"

#include <cstddef>
#include <cstdint>
#include <memory>

class RyDeviceLease;
class RyTun;

class RyTunLease {
public:
    RyTunLease() = default;
    RyTunLease(RyTunLease&& other) noexcept;
    RyTunLease& operator=(RyTunLease&& other) noexcept;
    RyTunLease(const RyTunLease&) = delete;
    RyTunLease& operator=(const RyTunLease&) = delete;
    ~RyTunLease();

    // False for an empty lease (refused, moved from or released).
    bool valid() const noexcept { return state_ != nullptr; }
    bool revoked() const noexcept;
    int descriptor() const noexcept { return fd_; }
    // The queue this lease reads (RyTun::leaseQueues); 0 for the first.
    std::size_t queue() const noexcept { return queue_; }
    // The device is in the offload mode: reads carry headers (super-packets
    // and partial checksums, see RyTunOffload.h).
    bool offloadActive() const noexcept { return offload_; }

    // Holds the lease from construction to destruction; a revocation waits
    // for it. It keeps the lease's shared state of its own, so it may end
    // after release() began (which waits for it); read() needs the lease
    // object alive.
    class Batch {
    public:
        explicit Batch(RyTunLease& lease);
        ~Batch();
        Batch(const Batch&) = delete;
        Batch& operator=(const Batch&) = delete;

        // False when the lease was revoked (or is empty): do nothing.
        bool active() const noexcept { return active_; }
        // The device's descriptor for a readiness wait within this batch;
        // -1 when not active.
        int descriptor() const noexcept { return active_ ? fd_ : -1; }
        // One read of the device with its header (a zeroed header in the
        // plain mode); Failed with 6 when the batch is not active.
        ry::plat::tun::IoResult read(ry::plat::tun::TunVnetHeader& header, void* buffer, std::size_t capacity);

    private:
        RyTunLease& lease_;
        std::shared_ptr<RyDeviceLease> state_;
        int fd_ = -1;
        bool active_ = false;
    };

    // Gives the read side back to the RyTun (not after a revocation).
    void release();

private:
    friend class RyTun;
    RyTunLease(std::shared_ptr<RyDeviceLease> state, ry::plat::tun::TunDevice* device, RyTun* owner,
               std::uint64_t ownerSerial, int fd, bool offload, std::size_t queue);

    std::shared_ptr<RyDeviceLease> state_;
    ry::plat::tun::TunDevice* device_ = nullptr;  // used only inside an active batch
    RyTun* owner_ = nullptr;                      // used only by release(), on its thread
    std::uint64_t ownerSerial_ = 0;
    int fd_ = -1;
    bool offload_ = false;
    std::size_t queue_ = 0;
};
