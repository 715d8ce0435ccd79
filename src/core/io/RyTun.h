// RyTun: the framework's layer-3 virtual network adapter.
//
// open() attaches to (or creates) the TUN interface for an adapter name,
// gives it an IPv4 address, prefix and MTU with the system's ip tool (run
// through the command runner: an argument vector, never a shell), and
// watches the device through the calling thread's I/O dispatcher. Packets
// the system routes into the interface are drained on the owner thread into
// a bounded queue (4096 by default, drop oldest, at most 1024 per wake-up)
// and announced with "packetReceived" (coalesced: one per drain, one pending
// at a time); writePacket() hands one packet to the interface.
// openFromFileDescriptor() takes over a TUN descriptor that a privileged
// process opened and configured (nothing is configured, no privilege needed).
//
// Adapter names are 1 to 64 bytes of letters, digits, blank, '-' and '_'; the
// kernel's interface name is derived from it (ry::plat::tun::
// interfaceNameFor) and the name itself is stored as the link's alias.
// open() and the ip tool need CAP_NET_ADMIN.
//
// Log lines (category "ry.core.io.rytun"):
//   WARNING "[RyTun] Already open"
//   ERROR   "[RyTun] Invalid prefix: <n>", "[RyTun] Invalid adapter name length",
//           "[RyTun] Invalid character in adapter name: <c>",
//           "[RyTun] Invalid IPv4 address: <text>"
//   ERROR   "[RyTun] Failed to load wintun.dll (err=<n>)" (the TUN control
//           device could not be opened) and "errorOccurred"(n)
//   ERROR   "[RyTun] Unable to open/create adapter (err=<n>)" (the interface
//           could not be attached: 170 held by another, 87 not a TUN) and
//           "errorOccurred"(n)
//   DEBUG   "[RyTun] Reusing existing adapter '<name>'"
//   WARNING "[RyTun] netsh interface setup failed or timed out (code=<c>, err=<e>)"
//           (alias or address), "[RyTun] netsh interface MTU setup failed or
//           timed out (code=<c>, err=<e>)": c is ip's exit code and e the same
//           code; after a time-out c 1 and e 258; a tool that cannot start c 259
//           and e the start error. The device is closed again, no signal.
//   DEBUG   "[RyTun] ip output: <text>" after such a failure, when ip printed
//   ERROR   "[RyTun] openFromFileDescriptor: not a TUN descriptor (err=<n>)"
//   ERROR   "[RyTun] read failed (err=<n>)" once, when the interface went away
//           under the device (the read watch then ends; the device stays open
//           until close(), and writes fail)
//
// Offload mode (setOffloadMode(true) before open): the interface is opened
// with the virtio-net header and the checksum and segmentation offloads when
// the kernel grants them (offloadActive()), else as before. The drain then
// segments super-packets and completes partial checksums, so readPacket
// callers see the same whole packets, each counted against the queue bound;
// a read that is cut or cannot be made whole is dropped and counted in
// readsDiscarded(). writePacket adds a header of type none;
// writePacketWithHeader writes a coalesced super-packet (RyTunCoalescer).
// The link gets gso_max_size 65000, so a read into 64 KiB holds one whole
// super-packet.
//   DEBUG   "[RyTun] Offload mode refused by the kernel: plain reads and
//           writes" when the offload mode was asked for and the device
//           opened plain
//
// leaseQueue() lends the read side to a thread of its own (RyTunLease): the
// read watch stops until the lease is returned or revoked (close revokes,
// waking the borrower and waiting for its batch in flight); injectPacket
// feeds the same queue readPacket drains, with the same bound.
//
// leaseQueues(n) lends it as several queues of the one interface, one per
// reader: the first queue as leaseQueue lends it, and in the offload mode
// n - 1 queues attached to the same interface (TunDevice::attachQueue). The
// kernel steers each outbound flow to one queue, the one its inbound packets
// were last written on, so a writer passes the queue of the packet's flow
// (RyTunFlowHash) to writePacketWithHeader. A queue nobody reads would
// swallow its flows, so an attached queue exists only while its lease
// stands: returning that lease closes it (its flows move to the others), and
// close() revokes every lease before it closes the queues; the interface
// goes away with its last queue.
//   DEBUG   "[RyTun] Queue attach failed (err=<n>)" when an offload-mode
//           attach is refused (fewer queues are lent)
//
// Threads: open, close, leaseQueue, leaseQueues and the setters on the
// owner thread (open and close also from one other thread at a time: the
// watch ends through the dispatcher that made it, and a lease taken beside a
// close is revoked by it, never left on the reopened device); writePacket,
// writePacketWithHeader, injectPacket, readPacket, hasPendingPackets,
// queueCount and the read-outs from any thread. A write never reaches a
// descriptor that close() has released.
#pragma once

#include "core/io/RyTunLease.h"
#include "core/object/RyObject.h"
#include "core/runtime/RyIoDispatcher.h"
#include "core/base/RyMutex.h"
#include "core/base/RyRwLock.h"
#include "core/types/RyByteArray.h"
#include "core/types/RyString.h"

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <vector>

class RyDeviceLease;

namespace ry::plat::tun {
class TunDevice;
struct TunVnetHeader;
}

class RyTun : public RyObject {
public:
    RY_OBJECT_CLASS(RyTun, RyObject)

    // Packets of this size or more are dropped uncounted.
    static constexpr int kMaxPacketSize = 65536;
    static constexpr int kMaxPacketsPerDrain = 1024;
    static constexpr int kIpTimeoutMs = 5000;
    // The most queues leaseQueues lends.
    static constexpr std::size_t kMaxQueues = 16;

    explicit RyTun(RyObject* parent = nullptr);
    // close(), then frees the queue.
    ~RyTun() override;

    // False (with its log line) when already open, for an invalid name,
    // address or prefix (1..32), or when a step fails; a failed open leaves
    // nothing open. On success the name, address and prefix are kept (also
    // after close) and the device is watched.
    bool open(const RyString& adapterName, const RyString& address, int prefix);
    // Takes `fd` (a layer-3 TUN without packet information) after the same
    // checks of name and address; nothing is configured and the prefix stays
    // as it was. On refusal the descriptor stays open and the caller's.
    bool openFromFileDescriptor(int fd, const RyString& adapterName, const RyString& address);
    // Ends the watch, closes the device and drops queued packets and
    // counters. Closing twice does nothing.
    void close();
    bool isOpen() const noexcept { return opened_.load(std::memory_order_acquire); }

    // Clamped to 576..9000; applied by the next open. Answers the stored value.
    int setMtu(int mtu);
    int mtu() const noexcept { return mtu_; }
    // 0 becomes 1; true.
    bool setMaxPacketQueue(std::uint64_t count);
    std::uint64_t maxPacketQueue() const;

    // The oldest queued packet; a null array when none is queued.
    RyByteArray readPacket();
    bool hasPendingPackets() const;

    // False when closed, for an empty packet, or when the interface takes no
    // packet now (full, gone); nothing is logged.
    bool writePacket(const RyByteArray& packet);

    // Packets queued since open (or the last close), and queued packets
    // pushed out by newer ones.
    std::uint64_t packetsReceived() const noexcept { return packetsReceived_.load(); }
    std::uint64_t packetsDropped() const noexcept { return packetsDropped_.load(); }

    const RyString& adapterName() const noexcept { return name_; }
    const RyString& address() const noexcept { return address_; }
    int prefixLength() const noexcept { return prefix_; }
    // The kernel's name of the open interface; empty when closed.
    RyString interfaceName() const;

    // Asks for the offload mode at the next open (not for adopted descriptors).
    void setOffloadMode(bool on) noexcept { offloadRequested_ = on; }
    bool offloadModeRequested() const noexcept { return offloadRequested_; }
    // The open device runs in the offload mode.
    bool offloadActive() const noexcept { return offloadActive_.load(std::memory_order_acquire); }

    // A packet for the queue readPacket drains, as if read from the device:
    // counted, bounded with drop-oldest, announced by a coalesced
    // "packetReceived". False when closed, empty or of kMaxPacketSize bytes
    // or more.
    bool injectPacket(const RyByteArray& packet);
    bool injectPacket(const std::uint8_t* data, std::size_t size);

    // A packet after its header: a coalesced super-packet in the offload
    // mode. False as writePacket, and in the plain mode for any header other
    // than type none.
    bool writePacketWithHeader(const ry::plat::tun::TunVnetHeader& header, const std::uint8_t* data, std::size_t size);
    // The same through queue `queue` (0 the first); a queue that is not
    // open (returned, never lent) writes through the first.
    bool writePacketWithHeader(std::size_t queue, const ry::plat::tun::TunVnetHeader& header,
                               const std::uint8_t* data, std::size_t size);

    // Lends the read side (see RyTunLease); `onRevoked` runs once on the
    // revoking thread when close() takes it back. An empty lease when closed
    // or already lent.
    RyTunLease leaseQueue(std::function<void()> onRevoked);
    // Lends up to `count` queues (past kMaxQueues, kMaxQueues), queue 0
    // first, each lease's queue() its index: one in the plain mode, and
    // fewer than asked when an attach is refused (the DEBUG line). Empty when
    // closed, for a count of 0, or while any lease of this device stands.
    // `onRevoked(queue)` runs once per lease on the revoking thread when
    // close() takes the leases back. Returning queue 0's lease restarts the
    // owner's watch; returning another's closes that queue.
    std::vector<RyTunLease> leaseQueues(std::size_t count, std::function<void(std::size_t queue)> onRevoked);
    // True while queue 0 is lent.
    bool leased() const;
    // The queues a writer may choose from: 1 plus the attached ones up to
    // the highest still open; 0 when closed.
    std::size_t queueCount() const;

    // Offload-mode reads dropped whole: cut at the buffer's end or not
    // segmentable. Since open.
    std::uint64_t readsDiscarded() const noexcept { return readsDiscarded_.load(); }

    // "a.b.c.d" for a prefix of 1..32 (24 gives "255.255.255.0").
    static RyString netmaskFromPrefix(int prefix);

    // Watch id of the read watch, 0 when none (for tests).
    std::uint64_t readWatchId() const;

    // ---- signals ------------------------------------------------------------
    void packetReceived();
    void errorOccurred(int code);

private:
    friend class RyTunTestAccess;
    friend class RyTunLeaseTestAccess;
    friend class RyTunLease;

    bool validate_(const RyString& adapterName, const RyString& address, int prefix, bool checkPrefix);
    bool openDevice_(std::unique_ptr<ry::plat::tun::TunDevice>& device, const RyString& adapterName,
                     const RyString& address, int prefix);
    bool runIp_(const std::vector<std::string>& arguments, int* code, int* error);
    void finishOpen_(std::unique_ptr<ry::plat::tun::TunDevice> device);
    bool writePacketUnchecked_(const RyByteArray& packet);
    void updateReadWatch_();
    void removeReadWatch_();
    void onReadReady_();
    void schedulePacketReceived_();
    void emitPacketReceivedIfPending_();
    void queuePacket_(const std::uint8_t* data, std::size_t size);
    void revokeLease_();
    // A lease handed back: the watch restarts when it is still the current one.
    void returnLease_(const std::shared_ptr<RyDeviceLease>& lease);

    std::unique_ptr<ry::plat::tun::TunDevice> device_;
    // Queue i + 1 at [i] while its lease stands (null once returned, none
    // past the last open one); under deviceLock_, exclusive to change.
    std::vector<std::unique_ptr<ry::plat::tun::TunDevice>> attached_;
    // Shared by every use of the device's descriptor (reads, writes),
    // exclusive for closing it: a descriptor number is reused at once.
    mutable RyRwLock deviceLock_;

    RyString name_;
    RyString address_;
    int prefix_ = 0;
    int mtu_ = 1500;

    mutable RyMutex queueLock_{0};
    std::uint64_t maxPacketQueue_ = 4096;  // under queueLock_
    std::deque<RyByteArray> queue_;        // under queueLock_, oldest first

    std::atomic<bool> opened_{false};
    std::atomic<bool> notifyPending_{false};
    std::atomic<std::uint64_t> packetsReceived_{0};
    std::atomic<std::uint64_t> packetsDropped_{0};
    std::atomic<bool> readFailed_{false};
    std::atomic<std::uint64_t> readsDiscarded_{0};
    bool offloadRequested_ = false;  // owner thread
    std::atomic<bool> offloadActive_{false};

    // The read watch with the dispatcher that made it; under watchLock_,
    // never held while a watch is ended (that waits for a running delivery).
    mutable RyMutex watchLock_{0};
    RyIoDispatcher::WatchRef readWatch_;
    std::shared_ptr<RyDeviceLease> lease_;  // under watchLock_; the read side's borrower
    // Under watchLock_: the borrowers of attached_, slot for slot.
    std::vector<std::shared_ptr<RyDeviceLease>> attachedLeases_;
    std::vector<char> readBuffer_;
};
