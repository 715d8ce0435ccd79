// A layer-3 TUN device: one kernel network interface whose IP packets the
// program reads and writes, one packet per call.
//
// open() attaches to the interface of that name when one exists as a
// persistent TUN (reporting that it existed), else creates a TUN that lives
// only as long as this device holds it; adopt() takes over a TUN descriptor
// that someone else opened and configured. The descriptor is non-blocking and
// close-on-exec, and is the device's read-wait handle (level readiness: it
// polls readable while a packet waits). Failures come as the framework's
// numbers: ENOENT 2, EACCES/EPERM 5, EINVAL 87, EBUSY 170, others unchanged.
//
// makeDevice() answers the kernel's device, or the test factory's while one
// is installed (TEST_installFactory). Threads: one device is not
// synchronised; its owner serialises open/close against reads and writes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace ry::plat::tun {

// The kernel's limit for interface names, without the terminating NUL.
inline constexpr std::size_t kMaxInterfaceNameBytes = 15;

enum class OpenStep : std::uint8_t {
    None,    // opened
    Load,    // the TUN control device could not be opened
    Attach,  // the interface could not be attached or created
};

struct OpenResult {
    OpenStep failedAt = OpenStep::None;
    int error = 0;         // framework number when failedAt is not None
    bool existed = false;  // the interface existed before (attached, not created)
    bool ok() const noexcept { return failedAt == OpenStep::None; }
};

enum class IoStatus : std::uint8_t {
    Done,        // one packet read or written
    WouldBlock,  // nothing to read now, or no room to write
    Failed,      // see error; a device whose interface is gone fails for good
};

struct IoResult {
    IoStatus status = IoStatus::Failed;
    std::size_t bytes = 0;  // Done: the packet's size (a read: at most the capacity)
    int error = 0;          // Failed: framework number
};

class TunDevice {
public:
    virtual ~TunDevice() = default;

    // Closes what the device held, then opens `interfaceName` (1 to 15 bytes;
    // anything else fails at Attach with 87).
    virtual OpenResult open(const std::string& interfaceName) = 0;

    // Takes `fd` when it is a TUN descriptor of a layer-3 interface without
    // packet information (answers 0; the descriptor is made non-blocking and
    // close-on-exec and belongs to the device). Otherwise answers the error
    // and leaves `fd` open and the caller's.
    virtual int adopt(int fd) = 0;

    // One packet into `buffer`; a packet longer than `capacity` comes cut to
    // it (so a read that fills the buffer may have been longer). Interrupted
    // reads are retried.
    virtual IoResult read(void* buffer, std::size_t capacity) = 0;
    // One packet, whole or not at all.
    virtual IoResult write(const void* data, std::size_t size) = 0;

    // Closes the descriptor (a TUN this device created vanishes with it).
    // Nothing when closed.
    virtual void close() = 0;
    // Gives up the descriptor without closing it; -1 when closed.
    virtual int release() = 0;

    // -1 when closed.
    virtual int descriptor() const = 0;
    // The kernel's name of the interface; empty when closed.
    virtual std::string interfaceName() const = 0;
};

class TunDeviceFactory {
public:
    virtual ~TunDeviceFactory() = default;
    virtual std::unique_ptr<TunDevice> make() = 0;
};

// The kernel device's read on a non-blocking packet descriptor `fd`: one
// packet into `buffer` (cut to `capacity`), retried when interrupted,
// WouldBlock when none waits. End of input, which a TUN never gives while its
// interface exists, fails with 77. Fakes that stand in for a TUN over another
// packet descriptor read through it so they read exactly as the device does.
IoResult readPacket(int fd, void* buffer, std::size_t capacity);

// A closed device of the installed factory, else of the kernel.
std::unique_ptr<TunDevice> makeDevice();
// A closed kernel device, whatever is installed.
std::unique_ptr<TunDevice> makeKernelDevice();
// Makes `factory` the one makeDevice() uses (null: the kernel's) and answers
// the previous one; the caller keeps ownership and restores it afterwards.
// Not synchronised with makeDevice(): tests install before devices are made.
TunDeviceFactory* TEST_installFactory(TunDeviceFactory* factory);

// The kernel interface name for an adapter's friendly name: the name itself
// when it is 1 to 15 bytes with no blank, control byte, '/' or ':'; otherwise
// such bytes become '-', and a result over 15 bytes becomes its first 10
// bytes, '-' and 4 lower-case hexadecimal digits (the low 16 bits of the
// 64-bit FNV-1a hash of the friendly name). The same name always maps the
// same way. An empty name gives an empty result.
std::string interfaceNameFor(const std::string& friendlyName);

// True when the TUN control device exists (whether or not it may be used).
bool tunControlDeviceExists();

// Moves the calling process into a new, private network namespace of its own
// (holding only a loopback interface, down), which vanishes with the process.
// Only for a process that runs one thread (later threads and children inherit
// the namespace; earlier threads would not): with more threads nothing
// happens and 170 is answered. 0 on success, else the framework number of
// the failure (5 without CAP_NET_ADMIN).
int enterPrivateNetworkNamespace();

}  // namespace ry::plat::tun
