// What the crash handler knows about one fault.
//
// Filled by the signal handler on the crashing thread (on its alternate
// stack) before the report writers run; a plain value with fixed-size members
// only, so building and copying it needs neither the heap nor a lock. The
// writers read it; nothing keeps a pointer to it after the process ends.
#pragma once

#include <cstdint>

namespace ry::plat {

inline constexpr int kCrashMaxFrames = 64;
inline constexpr int kCrashGeneralRegisterCount = 23;
inline constexpr int kCrashFpAreaSize = 512;

struct CrashContext {
    int signal = 0;
    int siCode = 0;
    int siErrno = 0;
    std::uint32_t exceptionCode = 0;   // Windows-style code, see crashExceptionCode
    std::uint64_t faultAddress = 0;    // si_addr
    std::uint32_t senderPid = 0;       // only for signals sent by a process (si_code <= 0)
    std::uint32_t senderUid = 0;
    std::uint32_t threadId = 0;        // kernel id of the crashing thread
    std::int64_t utcNanoseconds = 0;   // wall clock at the fault
    std::int32_t utcOffsetSeconds = 0; // local offset the time text was made with

    // General registers in glibc's gregset order (R8..R15, RDI, RSI, RBP,
    // RBX, RDX, RAX, RCX, RSP, RIP, EFL, CSGSFS, ERR, TRAPNO, OLDMASK, CR2).
    std::uint64_t registers[kCrashGeneralRegisterCount] = {};
    bool hasFpArea = false;
    alignas(16) unsigned char fpArea[kCrashFpAreaSize] = {};  // FXSAVE layout

    // #00 is the faulting PC (even 0), then return addresses.
    std::uint64_t frames[kCrashMaxFrames] = {};
    int frameCount = 0;

    std::uint64_t pc() const noexcept { return registers[16]; }
    std::uint64_t sp() const noexcept { return registers[15]; }
};

}  // namespace ry::plat
