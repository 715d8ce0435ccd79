/*
 * Moves the right to read a device between lease objects and hands it back once. state_ decides
 * whether a lease holds anything; the raw pointers and descriptor merely accompany it and are
 * cleared with it. A Batch brackets reads with beginBatch() and endBatch() on that shared state.
 */
#include "core/io/RyTunLease.h"

#include "core/io/RyDeviceLease.h"
#include "core/io/RyTun.h"

#include <utility>

namespace tun = ry::plat::tun;

RyTunLease::RyTunLease(std::shared_ptr<RyDeviceLease> state, tun::TunDevice* device, RyTun* owner,
                       std::uint64_t ownerSerial, int fd, bool offload, std::size_t queue)
    : state_(std::move(state)), device_(device), owner_(owner), ownerSerial_(ownerSerial), fd_(fd), offload_(offload),
      queue_(queue)
{
}

RyTunLease::RyTunLease(RyTunLease&& other) noexcept
    : state_(std::move(other.state_)), device_(std::exchange(other.device_, nullptr)),
      owner_(std::exchange(other.owner_, nullptr)), ownerSerial_(other.ownerSerial_),
      fd_(std::exchange(other.fd_, -1)), offload_(other.offload_), queue_(other.queue_)
{
}

RyTunLease& RyTunLease::operator=(RyTunLease&& other) noexcept
{
    if (this != &other) {
        // The lease held so far must go back to its owner before its fields are overwritten.
        release();
        state_ = std::move(other.state_);
        device_ = std::exchange(other.device_, nullptr);
        owner_ = std::exchange(other.owner_, nullptr);
        ownerSerial_ = other.ownerSerial_;
        fd_ = std::exchange(other.fd_, -1);
        offload_ = other.offload_;
        queue_ = other.queue_;
    }
    return *this;
}

RyTunLease::~RyTunLease()
{
    release();
}

bool RyTunLease::revoked() const noexcept
{
    return state_ == nullptr || state_->revoked();
}

void RyTunLease::release()
{
    if (!state_)
        return;
    // Emptying state_ first makes a second release(), such as the destructor's, a no-op. The owner
    // is dereferenced only if the lease is unrevoked and isAlive() accepts its pointer and serial.
    std::shared_ptr<RyDeviceLease> state = std::move(state_);
    if (!state->revoked() && owner_ != nullptr && RyObject::isAlive(owner_, ownerSerial_))
        owner_->returnLease_(state);
    device_ = nullptr;
    owner_ = nullptr;
    fd_ = -1;
}

RyTunLease::Batch::Batch(RyTunLease& lease) : lease_(lease), state_(lease.state_), fd_(lease.fd_)
{
    active_ = state_ != nullptr && state_->beginBatch();
}

RyTunLease::Batch::~Batch()
{
    // Pairs with a beginBatch() that succeeded; a refused one must not be ended.
    if (active_)
        state_->endBatch();
}

tun::IoResult RyTunLease::Batch::read(tun::TunVnetHeader& header, void* buffer, std::size_t capacity)
{
    if (!active_ || lease_.device_ == nullptr) {
        tun::IoResult refused;
        refused.error = 6;
        return refused;
    }
    return lease_.device_->readWithHeader(header, buffer, capacity);
}
