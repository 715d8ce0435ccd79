// Layout of the crash dump ("<name>_crash_<T>.dmp"), shared by the writer in
// the signal handler and by every reader. docs/crash-dump-format.md describes
// it for people; this header is the authority for code.
//
// Little-endian, fixed-width fields. A file header, then records, each a
// record header followed by its payload padded with zeros to 8 bytes. The
// header's record count is written last; a dump whose count is 0 or larger
// than what follows was cut short and is readable up to its last whole record.
// Readers skip record types they do not know.
#pragma once

#include <cstddef>
#include <cstdint>

namespace ry::plat::crashdump {

inline constexpr char kMagic[8] = {'R', 'Y', 'D', 'U', 'M', 'P', '0', '1'};
inline constexpr std::uint32_t kVersion = 1;

struct FileHeader {
    char magic[8];
    std::uint32_t version;
    std::uint32_t recordCount;
};
static_assert(sizeof(FileHeader) == 16);
static_assert(offsetof(FileHeader, version) == 8 && offsetof(FileHeader, recordCount) == 12);

struct RecordHeader {
    std::uint32_t type;
    std::uint32_t flags;
    std::uint64_t address;  // where the payload came from in memory, 0 when it has no address
    std::uint64_t size;     // payload bytes, padding excluded
};
static_assert(sizeof(RecordHeader) == 24);
static_assert(offsetof(RecordHeader, flags) == 4 && offsetof(RecordHeader, address) == 8 &&
              offsetof(RecordHeader, size) == 16);

enum RecordType : std::uint32_t {
    CrashInfo = 1,  // CrashInfoRecord, then u32-length-prefixed texts: app name, time text, executable, thread name
    Registers = 2,  // RegistersRecord, then the FXSAVE area when fpSize is 512
    Memory = 3,     // raw bytes from `address`; flags say why they were copied
    Maps = 4,       // /proc/self/maps text as read at the crash, at most kMaxMapsBytes
    Modules = 5,    // repeated ModuleEntry + build-id bytes + path bytes, each padded to 8
    Threads = 6,    // repeated ThreadEntry + name bytes, each padded to 8
};

// Flags of a Memory record.
inline constexpr std::uint32_t kMemoryStack = 1;       // the crashing thread's stack from the stack pointer
inline constexpr std::uint32_t kMemoryNearRegister = 2; // bytes around a register value

inline constexpr std::uint64_t kMaxStackBytes = 64 * 1024;
inline constexpr std::uint64_t kNearRegisterBytes = 256;
inline constexpr std::uint64_t kMaxMapsBytes = 1024 * 1024;
inline constexpr std::uint32_t kMaxFrames = 64;

struct CrashInfoRecord {
    std::int32_t signal;
    std::int32_t siCode;
    std::int32_t siErrno;
    std::uint32_t exceptionCode;
    std::uint64_t faultAddress;  // si_addr
    std::uint64_t pc;
    std::uint64_t sp;
    std::uint32_t pid;
    std::uint32_t threadId;
    std::uint32_t senderPid;     // 0 unless the signal was sent by a process
    std::uint32_t senderUid;
    std::int64_t utcNanoseconds;
    std::int32_t utcOffsetSeconds;  // the offset the time text was made with
    std::uint32_t frameCount;       // <= kMaxFrames
    std::uint64_t frames[kMaxFrames];  // #00 = faulting PC, then return addresses
};
static_assert(sizeof(CrashInfoRecord) == 72 + 8 * kMaxFrames);
static_assert(offsetof(CrashInfoRecord, faultAddress) == 16 && offsetof(CrashInfoRecord, pid) == 40 &&
              offsetof(CrashInfoRecord, utcNanoseconds) == 56 && offsetof(CrashInfoRecord, frames) == 72);

struct RegistersRecord {
    std::uint32_t machine;        // 62, EM_X86_64
    std::uint32_t registerCount;  // 23
    std::uint64_t registers[23];  // glibc gregset order, RIP at index 16, RSP at 15
    std::uint32_t fpSize;         // 512 or 0
    std::uint32_t reserved;
};
static_assert(sizeof(RegistersRecord) == 8 + 23 * 8 + 8);

struct ModuleEntry {
    std::uint64_t loadBias;
    std::uint64_t start;  // lowest loaded address
    std::uint64_t end;    // one past the highest
    std::uint32_t buildIdSize;
    std::uint32_t pathSize;
};
static_assert(sizeof(ModuleEntry) == 32);

struct ThreadEntry {
    std::uint32_t threadId;
    std::uint32_t flags;  // kThreadCrashing on the faulting thread
    std::uint32_t nameSize;
    std::uint32_t reserved;
};
static_assert(sizeof(ThreadEntry) == 16);
inline constexpr std::uint32_t kThreadCrashing = 1;

inline constexpr std::uint64_t paddedSize(std::uint64_t n) { return (n + 7) & ~std::uint64_t{7}; }

}  // namespace ry::plat::crashdump
