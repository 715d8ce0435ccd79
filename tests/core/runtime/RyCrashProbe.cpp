// Child program of the crash tests: arms crash reporting as the programs do,
// then crashes (or not) the way its first argument says. The parent points
// XDG_DATA_HOME into a scratch folder and reads what was written there.
//
//     ry_crash_probe <mode> [arguments...]
//
// Exit codes: 0 a mode that does not crash finished, 3 a mode that should
// have crashed returned, 4 an unknown mode.
#include "core/platform/crash/CrashHandler.h"
#include "core/platform/fiber/Fiber.h"
#include "core/runtime/RyCrashHandler.h"
#include "core/base/RyLogStream.h"
#include "core/base/RyLogger.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <pthread.h>
#include <stdexcept>
#include <string>
#include <sys/mman.h>
#include <sys/resource.h>
#include <thread>
#include <ucontext.h>
#include <unistd.h>

namespace {

// Stands in for the standard locations in the "no-location" mode: none exists.
RyString noLocation(int) { return RyString(); }

// A volatile read after each call keeps every level a real frame (no
// tail-recursion into a loop).
__attribute__((noinline)) int recurseThenFault(int depth)
{
    volatile int keep = depth;
    if (depth < 0)
        return 0;
    if (depth > 0) {
        const int below = recurseThenFault(depth - 1);
        return below + keep;
    }
    triggerCrashTestFault();
}

// Each level keeps a live buffer, so the recursion really eats the stack.
__attribute__((noinline)) int overflow(int depth)
{
    volatile char pad[512];
    pad[0] = static_cast<char>(depth);
    if (depth < 0)
        return 0;
    return overflow(depth + 1) + pad[0];
}

void overflowEntry() { overflow(0); }

// Jumps to address 0. Clang's function-type check would first read the
// target's prologue and fault here instead, short of the call itself.
#if defined(__clang__)
__attribute__((no_sanitize("function")))
#endif
__attribute__((noinline)) void callThroughNull()
{
    void (*volatile target)() = nullptr;
    target();
}

ucontext_t g_mainContext;
ucontext_t g_fiberContext;

int overflowOnMappedStack()
{
    constexpr std::size_t kStack = 128 * 1024;
    const std::size_t page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    void* mapping = mmap(nullptr, kStack + page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE,
                         -1, 0);
    if (mapping == MAP_FAILED)
        return 3;
    mprotect(mapping, page, PROT_NONE);
    getcontext(&g_fiberContext);
    g_fiberContext.uc_stack.ss_sp = static_cast<char*>(mapping) + page;
    g_fiberContext.uc_stack.ss_size = kStack;
    g_fiberContext.uc_link = &g_mainContext;
    makecontext(&g_fiberContext, overflowEntry, 0);
    swapcontext(&g_mainContext, &g_fiberContext);
    return 3;
}

pthread_barrier_t g_barrier;

void faultAfterBarrier()
{
    ry::plat::ensureCrashAltStack();
    pthread_barrier_wait(&g_barrier);
    triggerCrashTestFault();
}

void stallForever()
{
    for (;;)
        pause();
}

void faultInHook() { ry::plat::crashTestStore(); }

}  // namespace

int main(int argc, char** argv)
{
    rlimit noCore{0, 0};
    setrlimit(RLIMIT_CORE, &noCore);
    setvbuf(stdout, nullptr, _IONBF, 0);
    if (argc < 2)
        return 4;
    const std::string mode = argv[1];

    if (const char* limit = std::getenv("RY_CRASH_PROBE_LIMIT_MS"))
        ry::plat::TEST_setCrashTimeLimitMilliseconds(static_cast<unsigned>(std::atoi(limit)));
    if (mode == "no-location")
        TEST_setCrashBaseLocationLookup(noLocation);
    if (mode == "handler-only-abort") {
        // The handler alone, without the start-up hooks: SIGABRT reaches it.
        enableCrashDumps();
        installCrashHandler("RyCrashProbe");
        std::abort();
    }
    installCrashReporting("RyCrashProbe", "ry.test.crash");

    if (mode == "switch") {
        if (hasCrashTestSwitch(argc - 1, argv + 1))
            triggerCrashTestFault();
        return 3;
    }
    if (mode == "null-context") {
        crashUnhandledExceptionFilter(nullptr);
        return 0;
    }
    if (mode == "print-folder" || mode == "no-location") {
        std::printf("folder=%s\narmed=%d\nlast=%s\n", crashDumpDirectory().c_str(),
                    ry::plat::crashHandlerArmed() ? 1 : 0, lastCrashFilePath().c_str());
        return 0;
    }
    if (mode == "deep")
        return recurseThenFault(100);
    if (mode == "overflow-main")
        return overflow(0);
    if (mode == "overflow-thread") {
        std::thread t([] {
            ry::plat::ensureCrashAltStack();
            overflow(0);
        });
        t.join();
        return 3;
    }
    if (mode == "threads-exit-then-overflow") {
        // Threads that leave release their alternate stacks; a later one still
        // gets its own and reports its overflow.
        for (int i = 0; i < 8; ++i) {
            std::thread t([] { ry::plat::ensureCrashAltStack(); });
            t.join();
        }
        std::thread t([] {
            ry::plat::ensureCrashAltStack();
            overflow(0);
        });
        t.join();
        return 3;
    }
    if (mode == "overflow-fiber")
        return overflowOnMappedStack();
    if (mode == "two-threads") {
        pthread_barrier_init(&g_barrier, nullptr, 2);
        std::thread a(faultAfterBarrier);
        std::thread b(faultAfterBarrier);
        a.join();
        b.join();
        return 3;
    }
    if (mode == "symbolize-stall") {
        ry::plat::TEST_setCrashSymbolizeHook(stallForever);
        triggerCrashTestFault();
    }
    if (mode == "symbolize-fault") {
        ry::plat::TEST_setCrashSymbolizeHook(faultInHook);
        triggerCrashTestFault();
    }
    if (mode == "symbols-fail") {
        ry::plat::TEST_failCrashSymbolSetup(ENOMEM);
        triggerCrashTestFault();
    }
    if (mode == "hung-logger") {
        RyLogger::instance().addCallback([](const std::string&) { stallForever(); });
        std::abort();
    }
    if (mode == "throw-int")
        throw 42;
    if (mode == "throw-runtime")
        throw std::runtime_error("boom");
    if (mode == "abort")
        std::abort();
    if (mode == "guard-write") {
        // A write into a registered guard page far from the stack pointer.
        const std::size_t page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
        void* mapping = mmap(nullptr, page, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        ry::plat::registerCrashGuardRegion(reinterpret_cast<std::uintptr_t>(mapping), page);
        *static_cast<volatile int*>(mapping) = 1;
        return 3;
    }
    if (mode == "fiber-guard-write") {
        // A framework fiber's guard page, written from the main stack: only
        // the fiber's own registration can tell this is a stack overflow.
        ry::plat::Fiber* fiber = ry::plat::createFiber(128 * 1024, [](void*) {}, nullptr);
        if (fiber == nullptr)
            return 3;
        *(static_cast<volatile char*>(const_cast<void*>(ry::plat::fiberStackLow(fiber))) - 8) = 1;
        return 3;
    }
    if (mode == "null-call") {
        callThroughNull();
        return 3;
    }
    return 4;
}
