#include "core/io/RyTun.h"

#include "core/io/RyDeviceLease.h"
#include "core/io/RyTunOffload.h"
#include "core/io/SocketEventWatch.h"
#include "core/platform/proc/CommandRunner.h"
#include "core/platform/thread/WaitHandle.h"
#include "core/platform/tun/TunDevice.h"
#include "core/base/AtomicThread.h"
#include "core/runtime/RyCoreApplication.h"
#include "core/base/RyLogStream.h"
#include "core/base/RyMutexLocker.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <optional>
#include <string>

namespace tun = ry::plat::tun;
using ry::plat::proc::CommandResult;
using ry::plat::proc::CommandRunner;

namespace {

constexpr const char* kTunCategory = "ry.core.io.rytun";
constexpr int kTimeoutCode = 1;
constexpr int kTimeoutError = 258;
constexpr int kNotStartedCode = 259;
constexpr std::size_t kMaxLoggedOutput = 1024;
// Keeps one super-packet within one 64 KiB read.
constexpr const char* kOffloadGsoMaxSize = "65000";

bool nameByteAllowed(unsigned char c)
{
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == ' ' || c == '-'
        || c == '_';
}

// Four decimal numbers of 0..255 joined by dots, nothing else.
std::optional<std::array<int, 4>> parseIPv4(const std::string& text)
{
    std::array<int, 4> octets{};
    std::size_t at = 0;
    for (int i = 0; i < 4; ++i) {
        if (i > 0) {
            if (at >= text.size() || text[at] != '.')
                return std::nullopt;
            ++at;
        }
        int value = 0;
        int digits = 0;
        while (at < text.size() && text[at] >= '0' && text[at] <= '9' && digits < 4) {
            value = value * 10 + (text[at] - '0');
            ++digits;
            ++at;
        }
        if (digits == 0 || digits > 3 || value > 255)
            return std::nullopt;
        octets[static_cast<std::size_t>(i)] = value;
    }
    if (at != text.size())
        return std::nullopt;
    return octets;
}

std::string dotted(const std::array<int, 4>& octets)
{
    return std::to_string(octets[0]) + "." + std::to_string(octets[1]) + "." + std::to_string(octets[2]) + "."
        + std::to_string(octets[3]);
}

}  // namespace

RyTun::RyTun(RyObject* parent) : RyObject(parent) {}

RyTun::~RyTun()
{
    close();
    RyMutexLocker hold(&queueLock_);
    queue_.clear();
}

void RyTun::packetReceived()
{
    emitSignalByNameAndKey("packetReceived", RySignalKey::of(&RyTun::packetReceived));
}

void RyTun::errorOccurred(int code)
{
    emitSignalByNameAndKey("errorOccurred", RySignalKey::of(&RyTun::errorOccurred), code);
}

RyString RyTun::netmaskFromPrefix(int prefix)
{
    const int p = std::clamp(prefix, 0, 32);
    const std::uint32_t mask = p == 0 ? 0u : ~std::uint32_t{0} << (32 - p);
    return RyString(std::to_string((mask >> 24) & 0xFF) + "." + std::to_string((mask >> 16) & 0xFF) + "."
                    + std::to_string((mask >> 8) & 0xFF) + "." + std::to_string(mask & 0xFF));
}

int RyTun::setMtu(int mtu)
{
    mtu_ = std::clamp(mtu, 576, 9000);
    return mtu_;
}

bool RyTun::setMaxPacketQueue(std::uint64_t count)
{
    RyMutexLocker hold(&queueLock_);
    maxPacketQueue_ = count == 0 ? 1 : count;
    return true;
}

std::uint64_t RyTun::maxPacketQueue() const
{
    RyMutexLocker hold(&queueLock_);
    return maxPacketQueue_;
}

RyString RyTun::interfaceName() const
{
    RyRwLock::ReadLocker hold(&deviceLock_);
    if (!opened_.load(std::memory_order_acquire) || !device_)
        return RyString();
    return RyString(device_->interfaceName());
}

std::uint64_t RyTun::readWatchId() const
{
    RyMutexLocker hold(&watchLock_);
    return readWatch_.id();
}

bool RyTun::validate_(const RyString& adapterName, const RyString& address, int prefix, bool checkPrefix)
{
    if (opened_.load(std::memory_order_acquire)) {
        RY_LOG_WARNING(kTunCategory) << "[RyTun] Already open";
        return false;
    }
    if (checkPrefix && (prefix < 1 || prefix > 32)) {
        RY_LOG_ERROR(kTunCategory) << "[RyTun] Invalid prefix: " << prefix;
        return false;
    }
    const std::string& name = adapterName.toStdString();
    if (name.empty() || name.size() > 64) {
        RY_LOG_ERROR(kTunCategory) << "[RyTun] Invalid adapter name length";
        return false;
    }
    for (const char c : name) {
        if (!nameByteAllowed(static_cast<unsigned char>(c))) {
            RY_LOG_ERROR(kTunCategory) << "[RyTun] Invalid character in adapter name: " << c;
            return false;
        }
    }
    if (!parseIPv4(address.toStdString())) {
        RY_LOG_ERROR(kTunCategory) << "[RyTun] Invalid IPv4 address: " << address.toStdString();
        return false;
    }
    return true;
}

bool RyTun::open(const RyString& adapterName, const RyString& address, int prefix)
{
    if (!validate_(adapterName, address, prefix, true))
        return false;
    std::unique_ptr<tun::TunDevice> device = tun::makeDevice();
    if (!openDevice_(device, adapterName, address, prefix))
        return false;
    name_ = adapterName;
    address_ = address;
    prefix_ = prefix;
    finishOpen_(std::move(device));
    return true;
}

bool RyTun::openFromFileDescriptor(int fd, const RyString& adapterName, const RyString& address)
{
    if (!validate_(adapterName, address, 0, false))
        return false;
    std::unique_ptr<tun::TunDevice> device = tun::makeDevice();
    if (const int error = device->adopt(fd); error != 0) {
        RY_LOG_ERROR(kTunCategory) << "[RyTun] openFromFileDescriptor: not a TUN descriptor (err=" << error << ")";
        return false;
    }
    name_ = adapterName;
    address_ = address;
    finishOpen_(std::move(device));
    return true;
}

bool RyTun::openDevice_(std::unique_ptr<tun::TunDevice>& device, const RyString& adapterName,
                        const RyString& address, int prefix)
{
    const std::string& name = adapterName.toStdString();
    const std::string ifname = tun::interfaceNameFor(name);
    const tun::OpenResult opened =
        device->open(ifname, offloadRequested_ ? tun::TunOpenMode::Offload : tun::TunOpenMode::Plain);
    if (opened.failedAt == tun::OpenStep::Load) {
        RY_LOG_ERROR(kTunCategory) << "[RyTun] Failed to load wintun.dll (err=" << opened.error << ")";
        errorOccurred(opened.error);
        return false;
    }
    if (!opened.ok()) {
        RY_LOG_ERROR(kTunCategory) << "[RyTun] Unable to open/create adapter (err=" << opened.error << ")";
        errorOccurred(opened.error);
        return false;
    }
    if (opened.existed) {
        RY_LOG_DEBUG(kTunCategory) << "[RyTun] Reusing existing adapter '" << name << "'";
    }

    const std::string kernelName = device->interfaceName();
    const std::string cidr = dotted(*parseIPv4(address.toStdString())) + "/" + std::to_string(prefix);
    int code = 0;
    int error = 0;
    if (!runIp_({"link", "set", "dev", kernelName, "alias", name}, &code, &error)
        || !runIp_({"-4", "addr", "replace", cidr, "dev", kernelName}, &code, &error)) {
        RY_LOG_WARNING(kTunCategory) << "[RyTun] netsh interface setup failed or timed out (code=" << code
                                  << ", err=" << error << ")";
        device->close();
        return false;
    }
    if (!runIp_({"link", "set", "dev", kernelName, "mtu", std::to_string(mtu_), "up"}, &code, &error)) {
        RY_LOG_WARNING(kTunCategory) << "[RyTun] netsh interface MTU setup failed or timed out (code=" << code
                                  << ", err=" << error << ")";
        device->close();
        return false;
    }
    if (device->offloads() != 0) {
        // Without it a super-packet may exceed a read; such reads are then
        // dropped and counted, so a refusal is no reason to fail the open.
        (void)CommandRunner::current().run("ip", {"link", "set", "dev", kernelName, "gso_max_size", kOffloadGsoMaxSize},
                                           kIpTimeoutMs);
    }
    return true;
}

bool RyTun::runIp_(const std::vector<std::string>& arguments, int* code, int* error)
{
    const CommandResult result = CommandRunner::current().run("ip", arguments, kIpTimeoutMs);
    if (result.succeeded())
        return true;
    if (!result.started) {
        *code = kNotStartedCode;
        *error = result.errorNumber;
    } else if (result.timedOut) {
        *code = kTimeoutCode;
        *error = kTimeoutError;
    } else {
        *code = result.exitCode;
        *error = result.exitCode;
    }
    if (!result.output.empty()) {
        std::string text = result.output.substr(0, kMaxLoggedOutput);
        while (!text.empty() && (text.back() == '\n' || text.back() == '\r'))
            text.pop_back();
        RY_LOG_DEBUG(kTunCategory) << "[RyTun] ip output: " << text;
    }
    return false;
}

void RyTun::finishOpen_(std::unique_ptr<tun::TunDevice> device)
{
    {
        RyRwLock::WriteLocker hold(&deviceLock_);
        device_ = std::move(device);
        readBuffer_.assign(static_cast<std::size_t>(kMaxPacketSize), '\0');
        readFailed_.store(false);
        readsDiscarded_.store(0);
        offloadActive_.store(device_->offloads() != 0, std::memory_order_release);
        opened_.store(true, std::memory_order_release);
    }
    updateReadWatch_();
}

void RyTun::close()
{
    if (!opened_.exchange(false, std::memory_order_acq_rel))
        return;
    // The borrower's batch in flight ends before the descriptor goes.
    revokeLease_();
    removeReadWatch_();
    {
        // Waits for a write or a drain that still uses the descriptor.
        RyRwLock::WriteLocker hold(&deviceLock_);
        if (device_)
            device_->close();
        offloadActive_.store(false, std::memory_order_release);
    }
    RyMutexLocker hold(&queueLock_);
    queue_.clear();
    packetsReceived_ = 0;
    packetsDropped_ = 0;
}

void RyTun::removeReadWatch_()
{
    RyIoDispatcher::WatchRef watch;
    {
        RyMutexLocker hold(&watchLock_);
        watch = readWatch_;
        readWatch_ = RyIoDispatcher::WatchRef();
    }
    // Through the dispatcher that made the watch, whichever thread this is.
    watch.unwatch();
    notifyPending_.exchange(false);
}

void RyTun::updateReadWatch_()
{
    removeReadWatch_();
    if (!opened_.load(std::memory_order_acquire) || leased())
        return;
    RyCoreApplication* app = RyCoreApplication::instance();
    if (app == nullptr)
        return;
    ry::atomic::Thread* target = thread();
    if (target == nullptr || !ry::atomic::Thread::isAlive(target))
        target = ry::atomic::Thread::currentThread();
    const std::uint64_t targetSerial = target != nullptr ? target->serial() : 0;
    int fd = -1;
    {
        RyRwLock::ReadLocker hold(&deviceLock_);
        if (device_)
            fd = device_->descriptor();
    }
    if (fd < 0)
        return;
    // Runs on the wait thread: the delivery goes to the target thread's loop,
    // and runs here only when that thread (or its loop) is gone.
    auto poster = [target, targetSerial](std::function<void()> delivery) {
        if (target != nullptr && ry::atomic::Thread::isAlive(target, targetSerial)
            && target != ry::atomic::Thread::currentThread()) {
            if (target->postDeliveryIfLoop(delivery, 2) != ry::atomic::PostResult::NoLoop)
                return;
        }
        if (delivery)
            delivery();
    };
    const std::uint64_t serial = RyObject::serialOf(this);
    RyIoDispatcher& dispatcher = app->ioDispatcher();
    const std::uint64_t id = dispatcher.watchHandle(ry::plat::WaitHandle::levelReadiness(fd), poster, [this, serial] {
        if (RyObject::isAlive(this, serial) && opened_.load(std::memory_order_acquire))
            onReadReady_();
    });
    if (id == 0)
        return;
    RyIoDispatcher::WatchRef made = dispatcher.watchRef(id);
    {
        RyMutexLocker hold(&watchLock_);
        // A lease taken since the check above ended the watch it saw, not
        // this one: the borrower alone reads.
        if (!lease_) {
            readWatch_ = made;
            return;
        }
    }
    made.unwatch();
}

void RyTun::onReadReady_()
{
    bool queued = false;
    bool failed = false;
    int failure = 0;
    {
        RyRwLock::ReadLocker hold(&deviceLock_);
        const bool offload = offloadActive_.load(std::memory_order_acquire);
        for (int n = 0; n < kMaxPacketsPerDrain && opened_.load(std::memory_order_acquire) && device_; ++n) {
            tun::TunVnetHeader header;
            const tun::IoResult r = offload ? device_->readWithHeader(header, readBuffer_.data(), readBuffer_.size())
                                            : device_->read(readBuffer_.data(), readBuffer_.size());
            if (r.status == tun::IoStatus::WouldBlock)
                break;
            if (r.status == tun::IoStatus::Failed) {
                failed = true;
                failure = r.error;
                break;
            }
            // A read that filled the buffer may have been cut: too large.
            if (r.bytes >= static_cast<std::size_t>(kMaxPacketSize)) {
                if (offload)
                    ++readsDiscarded_;
                continue;
            }
            if (!offload) {
                queuePacket_(reinterpret_cast<const std::uint8_t*>(readBuffer_.data()), r.bytes);
                queued = true;
                continue;
            }
            const bool whole = ry::io::forEachWholeTunPacket(
                reinterpret_cast<std::uint8_t*>(readBuffer_.data()), r.bytes, header,
                [this, &queued](const std::uint8_t* packet, std::size_t size) {
                    queuePacket_(packet, size);
                    queued = true;
                });
            if (!whole)
                ++readsDiscarded_;
        }
    }
    if (failed) {
        // The interface is gone: the descriptor polls as an error for good,
        // so the level watch would report without end.
        if (!readFailed_.exchange(true)) {
            RY_LOG_ERROR(kTunCategory) << "[RyTun] read failed (err=" << failure << ")";
        }
        RyIoDispatcher::WatchRef watch;
        {
            RyMutexLocker hold(&watchLock_);
            watch = readWatch_;
            readWatch_ = RyIoDispatcher::WatchRef();
        }
        watch.unwatch();
    }
    if (queued)
        schedulePacketReceived_();
}

void RyTun::queuePacket_(const std::uint8_t* data, std::size_t size)
{
    RyByteArray packet(reinterpret_cast<const char*>(data), size);
    ++packetsReceived_;
    RyMutexLocker queueHold(&queueLock_);
    if (queue_.size() >= maxPacketQueue_) {
        queue_.pop_front();
        ++packetsDropped_;
    }
    queue_.push_back(std::move(packet));
}

bool RyTun::injectPacket(const RyByteArray& packet)
{
    return injectPacket(reinterpret_cast<const std::uint8_t*>(packet.data()), packet.size());
}

bool RyTun::injectPacket(const std::uint8_t* data, std::size_t size)
{
    if (!opened_.load(std::memory_order_acquire) || data == nullptr || size == 0
        || size >= static_cast<std::size_t>(kMaxPacketSize))
        return false;
    queuePacket_(data, size);
    schedulePacketReceived_();
    return true;
}

RyTunLease RyTun::leaseQueue(std::function<void()> onRevoked)
{
    std::shared_ptr<RyDeviceLease> lease;
    {
        RyMutexLocker hold(&watchLock_);
        // Read under the lock close() revokes under, since an adapter may
        // close (and reopen) on another thread: a close that clears the
        // flag after this finds the lease and revokes it, so no lease
        // outlives the device it was made for.
        if (lease_ || !opened_.load(std::memory_order_acquire))
            return RyTunLease();
        lease = std::make_shared<RyDeviceLease>(std::move(onRevoked));
        lease_ = lease;
    }
    // The borrower reads from now on; a drain in flight ends under the
    // device lock before the lease is handed out.
    removeReadWatch_();
    RyRwLock::ReadLocker hold(&deviceLock_);
    if (!device_)
        return RyTunLease();
    return RyTunLease(lease, device_.get(), this, RyObject::serialOf(this), device_->descriptor(),
                      offloadActive_.load(std::memory_order_acquire));
}

bool RyTun::leased() const
{
    RyMutexLocker hold(&watchLock_);
    return lease_ != nullptr;
}

void RyTun::revokeLease_()
{
    std::shared_ptr<RyDeviceLease> lease;
    {
        RyMutexLocker hold(&watchLock_);
        lease = std::move(lease_);
        lease_.reset();
    }
    if (lease)
        lease->revoke();
}

void RyTun::returnLease_(const std::shared_ptr<RyDeviceLease>& lease)
{
    {
        RyMutexLocker hold(&watchLock_);
        if (lease_ != lease)
            return;
        lease_.reset();
    }
    // Nothing may read on after the return: the next batch finds it revoked.
    lease->revoke();
    updateReadWatch_();
}

void RyTun::schedulePacketReceived_()
{
    ry::io::notifyOnOwnerThread(this, notifyPending_, [this] { emitPacketReceivedIfPending_(); });
}

void RyTun::emitPacketReceivedIfPending_()
{
    notifyPending_ = false;
    if (hasPendingPackets())
        packetReceived();
}

RyByteArray RyTun::readPacket()
{
    RyMutexLocker hold(&queueLock_);
    if (queue_.empty())
        return RyByteArray();
    RyByteArray packet = std::move(queue_.front());
    queue_.pop_front();
    return packet;
}

bool RyTun::hasPendingPackets() const
{
    RyMutexLocker hold(&queueLock_);
    return !queue_.empty();
}

bool RyTun::writePacket(const RyByteArray& packet)
{
    if (!opened_.load(std::memory_order_acquire) || packet.isEmpty())
        return false;
    return writePacketUnchecked_(packet);
}

bool RyTun::writePacketWithHeader(const tun::TunVnetHeader& header, const std::uint8_t* data, std::size_t size)
{
    if (!opened_.load(std::memory_order_acquire) || data == nullptr || size == 0)
        return false;
    RyRwLock::ReadLocker hold(&deviceLock_);
    if (!opened_.load(std::memory_order_acquire) || !device_)
        return false;
    return device_->writeWithHeader(header, data, size).status == tun::IoStatus::Done;
}

bool RyTun::writePacketUnchecked_(const RyByteArray& packet)
{
    RyRwLock::ReadLocker hold(&deviceLock_);
    // Checked again under the lock: close() clears the flag before it takes
    // the lock to release the descriptor.
    if (!opened_.load(std::memory_order_acquire) || !device_)
        return false;
    return device_->write(packet.data(), packet.size()).status == tun::IoStatus::Done;
}
