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
// In the offload mode (open with TunOpenMode::Offload) every packet on the
// descriptor carries a 10-byte virtio-net header in front (TunVnetHeader), so
// the interface may hand over TCP super-packets of up to 64 KiB and packets
// whose transport checksum is left to the reader (the offloads() bits say
// which the kernel accepted), and may be given coalesced super-packets. The
// plain mode carries bare IP packets and is the default.
//
// Queues: an offload-mode interface is multi-queue, so attachQueue() opens
// further descriptors on it, each a device of its own with the same flags and
// offloads. The kernel hands each outbound flow to one queue (the queue that
// flow's inbound packets were last written on, else a hash of its own);
// writes on any queue reach the interface. A TUN this program created goes
// away when its last queue closes. The plain mode has one queue only.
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

// The virtio-net header in front of every packet in the offload mode. On the
// descriptor its fields are little-endian whatever the host; encode/decode
// convert. checksumStart/checksumOffset locate the transport checksum a
// kNeedsChecksum packet leaves to its reader (offset from checksumStart);
// gsoSize is the payload of each segment of a super-packet and headerLength
// the bytes of headers in front of the first payload byte.
struct TunVnetHeader {
    static constexpr std::size_t kSize = 10;

    // flags
    static constexpr std::uint8_t kNeedsChecksum = 0x01;
    static constexpr std::uint8_t kDataValid = 0x02;
    // gsoType (kGsoEcn is or-ed in: the segments carry CWR)
    static constexpr std::uint8_t kGsoNone = 0x00;
    static constexpr std::uint8_t kGsoTcpV4 = 0x01;
    static constexpr std::uint8_t kGsoUdp = 0x03;
    static constexpr std::uint8_t kGsoTcpV6 = 0x04;
    static constexpr std::uint8_t kGsoUdpL4 = 0x05;
    static constexpr std::uint8_t kGsoEcn = 0x80;

    std::uint8_t flags = 0;
    std::uint8_t gsoType = kGsoNone;
    std::uint16_t headerLength = 0;
    std::uint16_t gsoSize = 0;
    std::uint16_t checksumStart = 0;
    std::uint16_t checksumOffset = 0;

    // kSize bytes, little-endian.
    void encode(std::uint8_t* out) const noexcept
    {
        out[0] = flags;
        out[1] = gsoType;
        const std::uint16_t words[4] = {headerLength, gsoSize, checksumStart, checksumOffset};
        for (int i = 0; i < 4; ++i) {
            out[2 + 2 * i] = static_cast<std::uint8_t>(words[i] & 0xFF);
            out[3 + 2 * i] = static_cast<std::uint8_t>(words[i] >> 8);
        }
    }
    static TunVnetHeader decode(const std::uint8_t* in) noexcept
    {
        const auto word = [in](int at) {
            return static_cast<std::uint16_t>(in[at] | (static_cast<unsigned>(in[at + 1]) << 8));
        };
        TunVnetHeader h;
        h.flags = in[0];
        h.gsoType = in[1];
        h.headerLength = word(2);
        h.gsoSize = word(4);
        h.checksumStart = word(6);
        h.checksumOffset = word(8);
        return h;
    }
    bool operator==(const TunVnetHeader&) const = default;
};
static_assert(sizeof(TunVnetHeader) == TunVnetHeader::kSize);
static_assert(offsetof(TunVnetHeader, gsoType) == 1);
static_assert(offsetof(TunVnetHeader, headerLength) == 2);
static_assert(offsetof(TunVnetHeader, gsoSize) == 4);
static_assert(offsetof(TunVnetHeader, checksumStart) == 6);
static_assert(offsetof(TunVnetHeader, checksumOffset) == 8);

enum class TunOpenMode : std::uint8_t {
    Plain,    // bare IP packets
    Offload,  // a TunVnetHeader in front of each packet, offloads offered
};

// offloads() bits: what the interface may leave to the reader.
inline constexpr unsigned kOffloadChecksum = 0x01;  // partial transport checksums
inline constexpr unsigned kOffloadTso4 = 0x02;      // IPv4 TCP super-packets

enum class OpenStep : std::uint8_t {
    None,    // opened
    Load,    // the TUN control device could not be opened
    Attach,  // the interface could not be attached or created
};

struct OpenResult {
    OpenStep failedAt = OpenStep::None;
    int error = 0;         // framework number when failedAt is not None
    bool existed = false;  // the interface existed before (attached, not created)
    TunOpenMode mode = TunOpenMode::Plain;  // the mode granted (Offload asked may give Plain)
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

class TunDevice;

struct AttachResult {
    std::unique_ptr<TunDevice> device;  // the new queue, open; null on failure
    int error = 0;                      // framework number when device is null
    bool ok() const noexcept { return device != nullptr; }
};

class TunDevice {
public:
    virtual ~TunDevice() = default;

    // Closes what the device held, then opens `interfaceName` (1 to 15 bytes;
    // anything else fails at Attach with 87) in the plain mode.
    OpenResult open(const std::string& interfaceName) { return open(interfaceName, TunOpenMode::Plain); }
    // The same in `mode`. Offload asks for the header mode and the checksum
    // and IPv4 segmentation offloads (the checksum alone when both are
    // refused); when the header mode or every offload is refused the device
    // opens in the plain mode instead, which the result's mode tells.
    virtual OpenResult open(const std::string& interfaceName, TunOpenMode mode) = 0;
    // The offload bits granted; 0 in the plain mode and when closed.
    virtual unsigned offloads() const = 0;

    // One more queue of this device's interface, in the same mode with the
    // same offloads: a device of its own (non-blocking, close-on-exec, its
    // descriptor its read-wait handle) that closes only that queue. Fails
    // with 6 when closed, 50 in the plain mode (one queue only), else with
    // the kernel's refusal (its queue limit, an interface gone). This device
    // is unchanged either way.
    [[nodiscard]] virtual AttachResult attachQueue() = 0;

    // Takes `fd` when it is a plain-mode TUN descriptor of a layer-3 interface without
    // packet information (answers 0; the descriptor is made non-blocking and
    // close-on-exec and belongs to the device). Otherwise answers the error
    // and leaves `fd` open and the caller's.
    virtual int adopt(int fd) = 0;

    // One packet into `buffer`; a packet longer than `capacity` comes cut to
    // it (so a read that fills the buffer may have been longer). Interrupted
    // reads are retried. In the offload mode the header is read and dropped
    // (a caller that may get super-packets reads with readWithHeader).
    virtual IoResult read(void* buffer, std::size_t capacity) = 0;
    // One packet, whole or not at all; in the offload mode with a header of
    // type none in front.
    virtual IoResult write(const void* data, std::size_t size) = 0;
    // One packet with its header; bytes counts the packet alone. In the plain
    // mode the header comes zeroed (type none). A read shorter than a header
    // fails with 5 (EIO).
    virtual IoResult readWithHeader(TunVnetHeader& header, void* buffer, std::size_t capacity) = 0;
    // One packet after `header`; in the plain mode only a header of type
    // none without flags is accepted (else Failed, 87), and the packet goes bare.
    virtual IoResult writeWithHeader(const TunVnetHeader& header, const void* data, std::size_t size) = 0;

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
// The same for a descriptor in the header mode: the header, then the packet
// into `buffer`; bytes counts the packet alone.
IoResult readPacketWithHeader(int fd, TunVnetHeader& header, void* buffer, std::size_t capacity);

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
