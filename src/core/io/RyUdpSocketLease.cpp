/*
 * Lends a socket through a shared lease state and hands it back to its owner at most once. A
 * non-null state_ marks a lease still held; moves carry it along, and release() empties it. Each
 * Batch copies that state and the descriptor, so its destructor can end the batch without touching
 * the lease object.
 */
#include "core/io/RyUdpSocketLease.h"

#include "core/io/RyDeviceLease.h"
#include "core/io/RyUdpSocket.h"

#include <utility>

RyUdpSocketLease::RyUdpSocketLease(std::shared_ptr<RyDeviceLease> state, const ry::plat::sock::Socket* socket,
                                   RyUdpSocket* owner, std::uint64_t ownerSerial, int fd)
    : state_(std::move(state)), socket_(socket), owner_(owner), ownerSerial_(ownerSerial), fd_(fd)
{
}

RyUdpSocketLease::RyUdpSocketLease(RyUdpSocketLease&& other) noexcept
    : state_(std::move(other.state_)), socket_(std::exchange(other.socket_, nullptr)),
      owner_(std::exchange(other.owner_, nullptr)), ownerSerial_(other.ownerSerial_), fd_(std::exchange(other.fd_, -1))
{
}

RyUdpSocketLease& RyUdpSocketLease::operator=(RyUdpSocketLease&& other) noexcept
{
    if (this != &other) {
        // The lease held until now must go back first; overwriting state_ would drop it without
        // returnLease_ being called.
        release();
        state_ = std::move(other.state_);
        socket_ = std::exchange(other.socket_, nullptr);
        owner_ = std::exchange(other.owner_, nullptr);
        ownerSerial_ = other.ownerSerial_;
        fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
}

RyUdpSocketLease::~RyUdpSocketLease()
{
    release();
}

bool RyUdpSocketLease::revoked() const noexcept
{
    return state_ == nullptr || state_->revoked();
}

void RyUdpSocketLease::release()
{
    if (!state_)
        return;
    // Emptying state_ before the call makes a repeated release() return at once, while the local
    // reference keeps the state alive through returnLease_.
    std::shared_ptr<RyDeviceLease> state = std::move(state_);
    if (!state->revoked() && owner_ != nullptr && RyObject::isAlive(owner_, ownerSerial_))
        owner_->returnLease_(state);
    socket_ = nullptr;
    owner_ = nullptr;
    fd_ = -1;
}

RyUdpSocketLease::Batch::Batch(const RyUdpSocketLease& lease) : lease_(lease), state_(lease.state_), fd_(lease.fd_)
{
    // A refused beginBatch() leaves active_ false, so the destructor makes no unmatched endBatch()
    // call.
    active_ = state_ != nullptr && state_->beginBatch();
}

RyUdpSocketLease::Batch::~Batch()
{
    if (active_)
        state_->endBatch();
}
