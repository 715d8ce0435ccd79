/*
 * Runs a TUN network interface: opens or adopts the kernel device, sets it up with the ip command
 * when it opened it itself, and moves packets between the device and the process. Inbound, a
 * readiness watch starts a drain into a bounded queue, and a "packetReceived" signal is then
 * scheduled for readers that empty it with readPacket(); outbound writes go straight to the
 * descriptor. The read side can be leased to borrowers instead, and the adapter then gives up its
 * own watch. The device lock guards the descriptors, the watch lock the watch and the leases, the
 * queue lock the packet queue. close() clears opened_ before it takes anything apart, so reads and
 * writes test that flag again under the device lock.
 */
#include "core/io/RyTun.h"

#include "core/io/RyDeviceLease.h"
#include "core/io/RyTunOffload.h"
#include "core/io/SocketEventWatch.h"
#include "core/platform/handle/ErrorNumbers.h"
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
// runIp_ reports this pair for a command that ran out of time, in place of an exit code.
constexpr int kTimeoutCode = 1;
constexpr int kTimeoutError = 258;
constexpr int kNotStartedCode = 259;
// Bounds the log line only; longer command output is cut, not refused.
constexpr std::size_t kMaxLoggedOutput = 1024;
// Keeps one super-packet within one 64 KiB read.
constexpr const char* kOffloadGsoMaxSize = "65000";

// Takes an unsigned char so that bytes from 0x80 up, as in UTF-8 text, compare above every range
// and are refused. The ranges are spelled out, so the locale has no say.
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
        // The limit of four digits keeps value at 9999 or less, so it cannot overflow, and still
        // lets the check below see that there were too many. "1234" stops with digits 4 and is
        // refused, "256" with value 256; "010" passes as 10, since leading zeros are read as
        // decimal.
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
    // Returns at once for an adapter that is not open, so the queue is emptied separately below.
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

// Stores the clamped value and returns it, so setMtu(100) answers 576. It does not touch an
// interface that is already up: openDevice_ hands the value to ip during open().
int RyTun::setMtu(int mtu)
{
    mtu_ = std::clamp(mtu, 576, 9000);
    return mtu_;
}

// A bound of 0 becomes 1, because queuePacket_ would otherwise pop from an empty queue. Packets
// already queued beyond a lowered bound stay: each arrival then removes one and adds one until
// readers shorten the queue.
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

// The name the device reports, which may differ from the adapter name given to open(); empty while
// closed.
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

// Checks the arguments before any device is made. A refusal is logged and answered with false,
// without "errorOccurred". The name is limited to 64 bytes, not characters, and the prefix is
// checked only for open(), since an adopted descriptor gets no address from here.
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

// The name, address and prefix are stored only after the device is fully set up, so a failed open
// leaves the earlier values. A device that cannot be opened also emits "errorOccurred"; a failed
// ip command is only logged and answered with false.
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

// Runs no ip command: the address is only recorded, and the interface behind the descriptor must
// be configured by whoever made it.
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

// Opens the device and configures the interface; the device stays the caller's and becomes the
// adapter's only in finishOpen_. Once the device is open, a failing required ip step closes it
// again before returning.
bool RyTun::openDevice_(std::unique_ptr<tun::TunDevice>& device, const RyString& adapterName,
                        const RyString& address, int prefix)
{
    const std::string& name = adapterName.toStdString();
    const std::string ifname = tun::interfaceNameFor(name);
    const tun::OpenResult opened =
        device->open(ifname, offloadRequested_ ? tun::TunOpenMode::Offload : tun::TunOpenMode::Plain);
    if (opened.failedAt == tun::OpenStep::Load) {
        // The load step is the kernel's control device here.
        RY_LOG_ERROR(kTunCategory) << "[RyTun] cannot open /dev/net/tun: " << ry::plat::errorNumberWords(opened.error)
                                   << " (err=" << opened.error << ")";
        errorOccurred(opened.error);
        return false;
    }
    if (!opened.ok()) {
        RY_LOG_ERROR(kTunCategory) << "[RyTun] Unable to open/create adapter: "
                                   << ry::plat::errorNumberWords(opened.error) << " (err=" << opened.error << ")";
        errorOccurred(opened.error);
        return false;
    }
    if (opened.existed) {
        RY_LOG_DEBUG(kTunCategory) << "[RyTun] Reusing existing adapter '" << name << "'";
    }
    // No failure: finishOpen_ takes the mode from what the device really offers, not from what was
    // requested.
    if (offloadRequested_ && opened.mode != tun::TunOpenMode::Offload) {
        RY_LOG_DEBUG(kTunCategory) << "[RyTun] Offload mode refused by the kernel: plain reads and writes";
    }

    const std::string kernelName = device->interfaceName();
    const std::string cidr = dotted(*parseIPv4(address.toStdString())) + "/" + std::to_string(prefix);
    int code = 0;
    int error = 0;
    // The second command is skipped when the first fails, so code and error belong to the one that
    // failed. "replace" also succeeds when a reused interface already has this address, where
    // "add" would fail.
    if (!runIp_({"link", "set", "dev", kernelName, "alias", name}, &code, &error)
        || !runIp_({"-4", "addr", "replace", cidr, "dev", kernelName}, &code, &error)) {
        RY_LOG_WARNING(kTunCategory) << "[RyTun] netsh interface setup failed or timed out (code=" << code
                                  << ", err=" << error << ")";
        device->close();
        return false;
    }
    // Brings the interface up last, with its address already in place and its MTU set in the same
    // command.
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

// Runs ip with a time limit. On failure it fills code and error for one of three cases: the
// command never started, it timed out, or it ended with a failing exit code, which then goes into
// both. On success neither is written and the output is not logged.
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

// Publishes a ready device. The flag is set after the device, the buffer and the counters, so a
// thread that sees opened_ true finds them in place. The watch is made after the block because
// updateReadWatch_ takes the device lock itself.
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
    // The exchange lets one caller through when several threads close at once, and from here on
    // drains and writes that test the flag stop.
    if (!opened_.exchange(false, std::memory_order_acq_rel))
        return;
    // The borrowers' batches in flight end before the descriptors go.
    revokeLease_();
    removeReadWatch_();
    std::vector<std::unique_ptr<tun::TunDevice>> attached;
    {
        // Waits for a write or a drain that still uses a descriptor.
        RyRwLock::WriteLocker hold(&deviceLock_);
        attached.swap(attached_);
        for (const std::unique_ptr<tun::TunDevice>& queue : attached) {
            if (queue)
                queue->close();
        }
        // The object stays in device_, closed, until the next open replaces it.
        if (device_)
            device_->close();
        offloadActive_.store(false, std::memory_order_release);
    }
    RyMutexLocker hold(&queueLock_);
    queue_.clear();
    packetsReceived_ = 0;
    packetsDropped_ = 0;
}

// Takes the watch out under the lock and ends it after releasing the lock, so the dispatcher is
// not called with the watch lock held.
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

// Replaces the read watch; used after an open and when the main lease comes back. The adapter is
// left without a watch when it is closed or leased, when there is no application, or when the
// device has no descriptor.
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
    // The serial tells the target thread from a later one that might occupy the same address.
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
        // The order matters: the delivery may run after the adapter was destroyed, so opened_ may
        // be read only once the serial has shown that this object still lives.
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
    // A lease was granted while the watch was being made, so the watch is dropped again.
    made.unwatch();
}

// Drains the device into the queue under the shared device lock, so close() and the granting of
// leases, which need it exclusively, wait for the drain to end. The signal is scheduled after the
// lock is released: a handler that ran at once and called close() would otherwise wait for a lock
// its own thread holds.
void RyTun::onReadReady_()
{
    bool queued = false;
    bool failed = false;
    int failure = 0;
    {
        RyRwLock::ReadLocker hold(&deviceLock_);
        const bool offload = offloadActive_.load(std::memory_order_acquire);
        // The batch is bounded; packets left over keep the descriptor readable, and the level
        // watch reports again. Testing the flag on each round keeps a close from waiting for a
        // full batch.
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
            // With offloads one read can yield several packets, each queued by the callback. Since
            // queued is set only there, a read that yields none causes no signal.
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

// Copies the bytes, because the read buffer is reused by the next read. A full queue loses its
// oldest packet, not the new one: with a bound of 2 and A, B waiting, C leaves B, C and raises the
// dropped count by one.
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

// Queues a packet as if it had been read from the device, under the same size limit as the drain.
// True means it was queued, even if an older packet had to go for it.
bool RyTun::injectPacket(const std::uint8_t* data, std::size_t size)
{
    if (!opened_.load(std::memory_order_acquire) || data == nullptr || size == 0
        || size >= static_cast<std::size_t>(kMaxPacketSize))
        return false;
    queuePacket_(data, size);
    schedulePacketReceived_();
    return true;
}

// The single-queue form of leaseQueues; a refusal comes back as a default-made lease.
RyTunLease RyTun::leaseQueue(std::function<void()> onRevoked)
{
    std::vector<RyTunLease> leases = leaseQueues(1, [wake = std::move(onRevoked)](std::size_t) {
        if (wake)
            wake();
    });
    return leases.empty() ? RyTunLease() : std::move(leases.front());
}

// Lends the read side, one lease per queue with the device itself as queue 0. The result may be
// shorter than asked: without offloads one lease is given, and if 4 are wanted but only 2 extra
// queues attach, 3 come back. It is empty when the adapter is closed or any earlier lease is still
// in the tables.
std::vector<RyTunLease> RyTun::leaseQueues(std::size_t count, std::function<void(std::size_t queue)> onRevoked)
{
    std::vector<RyTunLease> leases;
    if (count == 0)
        return leases;
    count = std::min(count, kMaxQueues);
    const bool offload = offloadActive_.load(std::memory_order_acquire);
    if (!offload)
        count = 1;
    // The leases share one callable, and each passes it its own queue number.
    auto wake = std::make_shared<std::function<void(std::size_t)>>(std::move(onRevoked));
    std::vector<std::shared_ptr<RyDeviceLease>> granted;
    {
        RyMutexLocker hold(&watchLock_);
        // Read under the lock close() revokes under, since an adapter may
        // close (and reopen) on another thread: a close that clears the
        // flag after this finds the leases and revokes them, so no lease
        // outlives the device it was made for.
        if (lease_ || !attachedLeases_.empty() || !opened_.load(std::memory_order_acquire))
            return leases;
        // Every lease exists before any queue does, so a close from another
        // thread meanwhile revokes each one it may hand out.
        for (std::size_t queue = 0; queue < count; ++queue) {
            granted.push_back(std::make_shared<RyDeviceLease>([wake, queue] {
                if (*wake)
                    (*wake)(queue);
            }));
        }
        lease_ = granted.front();
        attachedLeases_.assign(granted.begin() + 1, granted.end());
    }
    // The borrowers read from now on; a drain in flight ends under the
    // device lock before the leases are handed out.
    removeReadWatch_();

    std::vector<std::unique_ptr<tun::TunDevice>> queues;
    {
        RyRwLock::ReadLocker hold(&deviceLock_);
        if (!device_)
            return leases;
        // The added 1 stands for the main device, which needs no attaching.
        while (queues.size() + 1 < count) {
            tun::AttachResult attached = device_->attachQueue();
            if (!attached.ok()) {
                RY_LOG_DEBUG(kTunCategory) << "[RyTun] Queue attach failed (err=" << attached.error << ")";
                break;
            }
            queues.push_back(std::move(attached.device));
        }
    }
    if (queues.size() + 1 < count) {
        RyMutexLocker hold(&watchLock_);
        // The size test shows whether the table is still the one filled above. A close meanwhile
        // has emptied it, and resizing would then grow it with null entries.
        if (attachedLeases_.size() == count - 1)
            attachedLeases_.resize(queues.size());
        granted.resize(queues.size() + 1);
    }

    // Taking the lock exclusively waits for a drain still reading, so the borrowers start as the
    // only readers.
    RyRwLock::WriteLocker hold(&deviceLock_);
    // A close that began meanwhile has revoked the leases and closes only
    // what it finds stored; these queues were never lent.
    if (!opened_.load(std::memory_order_acquire) || !device_) {
        for (const std::unique_ptr<tun::TunDevice>& queue : queues)
            queue->close();
        return leases;
    }
    const std::uint64_t serial = RyObject::serialOf(this);
    leases.push_back(RyTunLease(granted.front(), device_.get(), this, serial, device_->descriptor(), offload, 0));
    for (std::size_t i = 0; i < queues.size(); ++i) {
        leases.push_back(RyTunLease(granted[i + 1], queues[i].get(), this, serial, queues[i]->descriptor(), offload,
                                    i + 1));
    }
    // Moving the vector leaves the devices where they are, so the raw pointers just put into the
    // leases stay valid. Ownership stays with the adapter.
    attached_ = std::move(queues);
    return leases;
}

// Looks at the main lease alone, which decides whether the adapter may read for itself. A new loan
// also needs the table of attached leases to be empty.
bool RyTun::leased() const
{
    RyMutexLocker hold(&watchLock_);
    return lease_ != nullptr;
}

std::size_t RyTun::queueCount() const
{
    RyRwLock::ReadLocker hold(&deviceLock_);
    if (!opened_.load(std::memory_order_acquire) || !device_)
        return 0;
    // Counts slots, not live queues: with three attached queues, returning the middle one still
    // gives 4, because its slot stays to keep the numbering.
    return 1 + attached_.size();
}

// Empties both tables under the lock and revokes after releasing it, so a wake callback that calls
// leased(), say, does not meet a held watch lock.
void RyTun::revokeLease_()
{
    std::shared_ptr<RyDeviceLease> lease;
    std::vector<std::shared_ptr<RyDeviceLease>> attached;
    {
        RyMutexLocker hold(&watchLock_);
        lease = std::move(lease_);
        lease_.reset();
        attached.swap(attachedLeases_);
    }
    for (const std::shared_ptr<RyDeviceLease>& queue : attached) {
        if (queue)
            queue->revoke();
    }
    if (lease)
        lease->revoke();
}

// Takes back one lease: slot 0 is the main device, slot n the attached queue n - 1. A lease found
// in neither table was already revoked by close(), and nothing is left to do.
void RyTun::returnLease_(const std::shared_ptr<RyDeviceLease>& lease)
{
    std::size_t slot = 0;
    {
        RyMutexLocker hold(&watchLock_);
        if (lease_ == lease) {
            lease_.reset();
        } else {
            const auto found = std::find(attachedLeases_.begin(), attachedLeases_.end(), lease);
            if (found == attachedLeases_.end())
                return;
            // The entry is cleared, not erased, so the other queues keep their numbers; only empty
            // entries at the end are trimmed. Of queues 1, 2, 3, returning 2 leaves a gap, and
            // returning 3 then leaves just 1. The slot is computed before the trimming, which may
            // invalidate the iterator.
            found->reset();
            slot = static_cast<std::size_t>(found - attachedLeases_.begin()) + 1;
            while (!attachedLeases_.empty() && !attachedLeases_.back())
                attachedLeases_.pop_back();
        }
    }
    // Nothing may read on after the return: the next batch finds it revoked.
    lease->revoke();
    // With the main device back, the adapter resumes reading by itself.
    if (slot == 0) {
        updateReadWatch_();
        return;
    }
    std::unique_ptr<tun::TunDevice> queue;
    {
        // No write holds the queue once it is out of the table.
        RyRwLock::WriteLocker hold(&deviceLock_);
        if (slot - 1 < attached_.size())
            queue = std::move(attached_[slot - 1]);
        while (!attached_.empty() && !attached_.back())
            attached_.pop_back();
    }
    if (queue)
        queue->close();
}

void RyTun::schedulePacketReceived_()
{
    ry::io::notifyOnOwnerThread(this, notifyPending_, [this] { emitPacketReceivedIfPending_(); });
}

void RyTun::emitPacketReceivedIfPending_()
{
    // Cleared before the queue is looked at, so a packet arriving after the look can schedule a
    // signal of its own. In the other order its notice could be lost.
    notifyPending_ = false;
    if (hasPendingPackets())
        packetReceived();
}

// Returns the oldest packet, or an empty array when none waits. One signal may stand for a whole
// drained batch, so a reader should go on until hasPendingPackets() is false.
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

// Writes at once on the calling thread. A packet the device does not take is neither kept nor
// retried; false leaves that to the caller.
bool RyTun::writePacket(const RyByteArray& packet)
{
    if (!opened_.load(std::memory_order_acquire) || packet.isEmpty())
        return false;
    return writePacketUnchecked_(packet);
}

bool RyTun::writePacketWithHeader(const tun::TunVnetHeader& header, const std::uint8_t* data, std::size_t size)
{
    return writePacketWithHeader(0, header, data, size);
}

bool RyTun::writePacketWithHeader(std::size_t queue, const tun::TunVnetHeader& header, const std::uint8_t* data,
                                  std::size_t size)
{
    if (!opened_.load(std::memory_order_acquire) || data == nullptr || size == 0)
        return false;
    RyRwLock::ReadLocker hold(&deviceLock_);
    if (!opened_.load(std::memory_order_acquire) || !device_)
        return false;
    tun::TunDevice* target = device_.get();
    // A number beyond the table, or one whose queue was returned, falls back to the main device,
    // so a writer may keep using its queue number after the lease has ended.
    if (queue > 0 && queue - 1 < attached_.size() && attached_[queue - 1])
        target = attached_[queue - 1].get();
    return target->writeWithHeader(header, data, size).status == tun::IoStatus::Done;
}

bool RyTun::writePacketUnchecked_(const RyByteArray& packet)
{
    RyRwLock::ReadLocker hold(&deviceLock_);
    // Checked again under the lock: close() clears the flag before it takes
    // the lock to release the descriptor.
    if (!opened_.load(std::memory_order_acquire) || !device_)
        return false;
    // Only a completed write counts as success; a device that would block answers false just like
    // a failed one.
    return device_->write(packet.data(), packet.size()).status == tun::IoStatus::Done;
}
