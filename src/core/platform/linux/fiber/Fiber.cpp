#include "core/platform/fiber/Fiber.h"

#include "core/platform/crash/CrashHandler.h"
#include "core/platform/handle/ErrorNumbers.h"
#include "core/platform/linux/fiber/FiberSwitchOffsets.h"

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <cxxabi.h>
#include <mutex>
#include <new>
#include <pthread.h>
#include <sys/mman.h>
#include <unistd.h>
#include <utility>
#include <vector>

#if defined(RY_SANITIZE)
#include <sanitizer/asan_interface.h>
#include <sanitizer/common_interface_defs.h>
#endif

namespace {

struct FiberRegisters {
    std::uint64_t rbx;
    std::uint64_t rbp;
    std::uint64_t r12;
    std::uint64_t r13;
    std::uint64_t r14;
    std::uint64_t r15;
    std::uint64_t rsp;
    std::uint64_t rip;
    std::uint32_t mxcsr;
    std::uint16_t x87ControlWord;
    std::uint16_t padding;
};

static_assert(offsetof(FiberRegisters, rbx) == RY_FIBER_OFF_RBX);
static_assert(offsetof(FiberRegisters, rbp) == RY_FIBER_OFF_RBP);
static_assert(offsetof(FiberRegisters, r12) == RY_FIBER_OFF_R12);
static_assert(offsetof(FiberRegisters, r13) == RY_FIBER_OFF_R13);
static_assert(offsetof(FiberRegisters, r14) == RY_FIBER_OFF_R14);
static_assert(offsetof(FiberRegisters, r15) == RY_FIBER_OFF_R15);
static_assert(offsetof(FiberRegisters, rsp) == RY_FIBER_OFF_RSP);
static_assert(offsetof(FiberRegisters, rip) == RY_FIBER_OFF_RIP);
static_assert(offsetof(FiberRegisters, mxcsr) == RY_FIBER_OFF_MXCSR);
static_assert(offsetof(FiberRegisters, x87ControlWord) == RY_FIBER_OFF_X87CW);
static_assert(sizeof(FiberRegisters) == RY_FIBER_REGISTERS_SIZE);

// The layout libstdc++ keeps behind abi::__cxa_get_globals(): the stack of
// caught exceptions and the count of exceptions thrown but not yet caught.
// Both belong to whatever runs, so each fiber carries its own copy.
struct ExceptionState {
    void* caughtExceptions;
    unsigned int uncaughtExceptions;
};

// The processor's power-on defaults: all SSE and x87 exceptions masked,
// round to nearest, x87 extended precision.
constexpr std::uint32_t kDefaultMxcsr = 0x1F80;
constexpr std::uint16_t kDefaultX87ControlWord = 0x037F;

}  // namespace

extern "C" void ry_fiber_switch(FiberRegisters* from, const FiberRegisters* to);
extern "C" void ry_fiber_trampoline();

namespace ry::plat {

class Fiber {
public:
    FiberRegisters registers{};
    ExceptionState exceptions{nullptr, 0};
    void* mapping = nullptr;      // base of the mapping, guard page included; null for a main fiber
    std::size_t mappingSize = 0;
    std::size_t stackSize = 0;    // usable bytes above the guard page
    bool isMain = false;
    // Bounds of the stack for the sanitizer: the usable region of a pooled
    // fiber; for a main fiber, learnt from the first switch away from it.
    const void* stackBottom = nullptr;
    std::size_t sanitizerStackSize = 0;
    // Switched to at least once. Only then can its stack hold redzones the
    // sanitizer poisoned; a fiber that never ran needs no cleaning.
    bool entered = false;
};

namespace {

// Constant-initialised and trivially destructible, so a switch reads them
// without a thread-local guard; the main fiber is freed by a separate
// thread-exit record made together with it.
constinit thread_local Fiber* tMainFiber = nullptr;
constinit thread_local Fiber* tCurrentFiber = nullptr;
// Where libstdc++ keeps this thread's exception state. The address is fixed
// for the thread's life; asking the library each time costs a call and a
// dynamic thread-local lookup on every switch.
constinit thread_local ExceptionState* tExceptionGlobals = nullptr;

struct MainFiberRelease {
    ~MainFiberRelease()
    {
        delete tMainFiber;
        tMainFiber = nullptr;
    }
};

inline ExceptionState* exceptionGlobals()
{
    ExceptionState* globals = tExceptionGlobals;
    if (globals == nullptr) [[unlikely]] {
        globals = reinterpret_cast<ExceptionState*>(abi::__cxa_get_globals());
        tExceptionGlobals = globals;
    }
    return globals;
}

std::size_t pageSize()
{
    static const std::size_t size = [] {
        const long value = ::sysconf(_SC_PAGESIZE);
        return value > 0 ? static_cast<std::size_t>(value) : std::size_t{4096};
    }();
    return size;
}

#if defined(RY_SANITIZE)
// The fiber the last switch left, so the resumed side can hand its stack
// bounds to ASan's bookkeeping (that is how a main fiber's bounds are learnt).
thread_local Fiber* switchingFrom = nullptr;

void finishSwitch(void* fakeStack)
{
    Fiber* from = switchingFrom;
    const void* bottom = nullptr;
    std::size_t size = 0;
    __sanitizer_finish_switch_fiber(fakeStack, &bottom, &size);
    if (from != nullptr && from->isMain) {
        from->stackBottom = bottom;
        from->sanitizerStackSize = size;
    }
}
#endif

struct StartRecord {
    FiberEntry entry;
    void* argument;
};

}  // namespace

}  // namespace ry::plat

namespace {

// Runs on the new fiber's stack (called by the trampoline with the fiber as
// its argument). Nothing that precedes the entry may throw.
extern "C" void ryFiberStart(void* fiberPointer)
{
    auto* fiber = static_cast<ry::plat::Fiber*>(fiberPointer);
#if defined(RY_SANITIZE)
    ry::plat::finishSwitch(nullptr);
#endif
    // The entry and its argument were parked in the callee-saved slots r14
    // and r15 of the first register block.
    const auto entry = reinterpret_cast<ry::plat::FiberEntry>(fiber->registers.r14);
    void* const argument = reinterpret_cast<void*>(fiber->registers.r15);
    entry(argument);
    // An entry routine returned: there is no frame to return to.
    __builtin_trap();
}

}  // namespace

namespace ry::plat {

Fiber* threadMainFiber()
{
    if (tMainFiber == nullptr) {
        thread_local MainFiberRelease release;
        (void)release;
        auto* main = new Fiber;
        main->isMain = true;
        tMainFiber = main;
        if (tCurrentFiber == nullptr) {
            tCurrentFiber = main;
        }
    }
    return tMainFiber;
}

bool isThreadAFiber() noexcept
{
    return tMainFiber != nullptr;
}

Fiber* currentFiber() noexcept
{
    return tCurrentFiber;
}

namespace {

// Mappings of deleted fibers, guard page still in place, kept for the next
// fibers of the same size. A pool's shutdown frees hundreds of stacks at
// once, and each munmap in a threaded process makes every CPU the process
// ran on flush its TLB: a program that starts and ends loops often spent
// more system time on that than on its work. Bounded: past it a stack is
// unmapped as before. Never destroyed, as fibers may be deleted during exit.
struct StackCache {
    static constexpr std::size_t kMaxStacks = 1024;
    std::mutex mutex;
    std::vector<std::pair<std::size_t, void*>> stacks;  // mapping size, base
};

StackCache& stackCache()
{
    static StackCache* cache = [] {
        auto* made = new StackCache;
        // A child forked while another thread holds the lock would wait on
        // it for ever at its first fiber; fork takes it, so it is free in both.
        ::pthread_atfork([] { stackCache().mutex.lock(); }, [] { stackCache().mutex.unlock(); },
                         [] { stackCache().mutex.unlock(); });
        return made;
    }();
    return *cache;
}

void* takeCachedStack(std::size_t total)
{
    StackCache& cache = stackCache();
    std::lock_guard<std::mutex> lock(cache.mutex);
    for (auto it = cache.stacks.rbegin(); it != cache.stacks.rend(); ++it) {
        if (it->first == total) {
            void* base = it->second;
            cache.stacks.erase(std::next(it).base());
            return base;
        }
    }
    return nullptr;
}

void releaseStack(void* base, std::size_t total)
{
    {
        StackCache& cache = stackCache();
        std::lock_guard<std::mutex> lock(cache.mutex);
        if (cache.stacks.size() < StackCache::kMaxStacks) {
            if (cache.stacks.capacity() == 0)
                cache.stacks.reserve(StackCache::kMaxStacks);
            cache.stacks.emplace_back(total, base);
            return;
        }
    }
    ::munmap(base, total);
}

}  // namespace

Fiber* createFiber(std::size_t stackSize, FiberEntry entry, void* argument, int* errorNumber)
{
    if (errorNumber != nullptr) {
        *errorNumber = 0;
    }
    if (entry == nullptr) {
        if (errorNumber != nullptr) {
            *errorNumber = systemErrorNumber(EINVAL);
        }
        return nullptr;
    }
    const std::size_t page = pageSize();
    if (stackSize < kMinimumFiberStackSize) {
        stackSize = kMinimumFiberStackSize;
    }
    if (stackSize > (std::size_t{1} << 40)) {
        if (errorNumber != nullptr) {
            *errorNumber = systemErrorNumber(ENOMEM);
        }
        return nullptr;
    }
    stackSize = (stackSize + page - 1) / page * page;
    const std::size_t total = stackSize + page;
    void* base = takeCachedStack(total);
    if (base == nullptr) {
        base = ::mmap(nullptr, total, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_STACK,
                      -1, 0);
        if (base == MAP_FAILED) {
            if (errorNumber != nullptr) {
                *errorNumber = lastError();
            }
            return nullptr;
        }
        // Stacks grow down: an overflow runs into the guard page and faults.
        if (::mprotect(base, page, PROT_NONE) != 0) {
            const int saved = lastError();
            ::munmap(base, total);
            if (errorNumber != nullptr) {
                *errorNumber = saved;
            }
            return nullptr;
        }
    }
    Fiber* fiber = new (std::nothrow) Fiber;
    if (fiber == nullptr) {
        releaseStack(base, total);
        if (errorNumber != nullptr) {
            *errorNumber = systemErrorNumber(ENOMEM);
        }
        return nullptr;
    }
    fiber->mapping = base;
    fiber->mappingSize = total;
    fiber->stackSize = stackSize;
    fiber->stackBottom = static_cast<char*>(base) + page;
    fiber->sanitizerStackSize = stackSize;
    // A fault in the guard page is then reported as this stack's overflow,
    // wherever the stack pointer was (a full table only loses that label).
    (void)registerCrashGuardRegion(reinterpret_cast<std::uint64_t>(base), page);

    auto top = reinterpret_cast<std::uintptr_t>(base) + total;
    top &= ~std::uintptr_t{15};
    fiber->registers.rsp = top;
    fiber->registers.rip = reinterpret_cast<std::uint64_t>(&ry_fiber_trampoline);
    fiber->registers.r12 = reinterpret_cast<std::uint64_t>(fiber);
    fiber->registers.r13 = reinterpret_cast<std::uint64_t>(&ryFiberStart);
    fiber->registers.r14 = reinterpret_cast<std::uint64_t>(entry);
    fiber->registers.r15 = reinterpret_cast<std::uint64_t>(argument);
    fiber->registers.mxcsr = kDefaultMxcsr;
    fiber->registers.x87ControlWord = kDefaultX87ControlWord;
    return fiber;
}

void switchToFiber(Fiber* target)
{
    Fiber* from = tCurrentFiber;
    if (from == nullptr) {
        from = threadMainFiber();
    }
    if (target == nullptr || target == from) {
        return;
    }
    ExceptionState* globals = exceptionGlobals();
    from->exceptions = *globals;
    *globals = target->exceptions;
    tCurrentFiber = target;
    target->entered = true;
#if defined(RY_SANITIZE)
    void* fakeStack = nullptr;
    switchingFrom = from;
    __sanitizer_start_switch_fiber(&fakeStack, target->stackBottom, target->sanitizerStackSize);
    ry_fiber_switch(&from->registers, &target->registers);
    finishSwitch(fakeStack);
#else
    ry_fiber_switch(&from->registers, &target->registers);
#endif
    // Back on `from`: whoever switched here already installed our state.
}

void switchToFiberForGood(Fiber* target)
{
    Fiber* from = tCurrentFiber;
    if (from == nullptr) {
        from = threadMainFiber();
    }
    if (target == nullptr || target == from) {
        __builtin_trap();
    }
    ExceptionState* globals = exceptionGlobals();
    from->exceptions = *globals;
    *globals = target->exceptions;
    tCurrentFiber = target;
    target->entered = true;
#if defined(RY_SANITIZE)
    switchingFrom = from;
    // A null save slot: this stack's fake frames are released now.
    __sanitizer_start_switch_fiber(nullptr, target->stackBottom, target->sanitizerStackSize);
#endif
    ry_fiber_switch(&from->registers, &target->registers);
    __builtin_trap();
}

void deleteFiber(Fiber* fiber)
{
    if (fiber == nullptr || fiber->isMain || fiber == tCurrentFiber) {
        return;
    }
#if defined(RY_SANITIZE)
    // The dead fiber's frames leave poisoned redzones behind; memory mapped
    // at this address later must not inherit them. A fiber that never ran
    // left none: skipping it spares clearing (and faulting in) the shadow of
    // every idle warm stack when a pool shuts down.
    if (fiber->entered)
        __asan_unpoison_memory_region(fiber->stackBottom, fiber->stackSize);
#endif
    unregisterCrashGuardRegion(reinterpret_cast<std::uint64_t>(fiber->mapping));
    releaseStack(fiber->mapping, fiber->mappingSize);
    delete fiber;
}

std::size_t fiberStackSize(const Fiber* fiber) noexcept
{
    return fiber != nullptr ? fiber->stackSize : 0;
}

const void* fiberStackLow(const Fiber* fiber) noexcept
{
    return fiber != nullptr && !fiber->isMain ? fiber->stackBottom : nullptr;
}

}  // namespace ry::plat
