// Fibers: stackful execution contexts of one thread, switched cooperatively.
//
// A thread becomes able to switch once it has its main fiber, a record over
// the thread's own stack made by threadMainFiber() on first use (a second call
// answers the same record). createFiber() makes a fiber with its own stack; it
// starts running `entry(argument)` the first time it is switched to. The entry
// routine must never return: a fiber ends only by being deleted while parked.
//
// Every switch swaps the thread's C++ exception state (the caught-exception
// stack and the uncaught count), so a fiber parked inside a catch block keeps
// its exception; in the sanitizer build it also tells ASan which stack runs.
//
// Threads: a fiber belongs to the thread that created it and is switched to,
// and deleted, only there. currentFiber() and isThreadAFiber() answer for the
// calling thread. Ownership: the caller owns what createFiber() answers and
// frees it with deleteFiber(), never while it runs. The main fiber record
// belongs to its thread and is freed when the thread ends.
#pragma once

#include <cstddef>

namespace ry::plat {

class Fiber;

using FiberEntry = void (*)(void* argument);

// The smallest stack createFiber() accepts; smaller sizes are raised to it.
inline constexpr std::size_t kMinimumFiberStackSize = 16 * 1024;

// The calling thread's main fiber, made on the first call; never null (the
// record is a small heap block; std::bad_alloc when even that fails).
Fiber* threadMainFiber();

// True once the calling thread has a main fiber.
bool isThreadAFiber() noexcept;

// The fiber running on the calling thread: null before threadMainFiber(),
// the main fiber or the last fiber switched to.
Fiber* currentFiber() noexcept;

// A new fiber with a stack of `stackSize` bytes (rounded up to whole pages,
// at least kMinimumFiberStackSize) and an inaccessible guard page below it,
// committed lazily. Answers null on failure, with the reason in *errorNumber
// (the framework's number for the system error) when errorNumber is not null.
// Any thread may create a fiber; only its owner thread may run it.
Fiber* createFiber(std::size_t stackSize, FiberEntry entry, void* argument, int* errorNumber = nullptr);

// Suspends the running fiber and runs `target` (its entry routine, the first
// time). Returns when some fiber switches back to the caller's fiber.
// Switching to the running fiber returns at once.
void switchToFiber(Fiber* target);

// The same switch for a fiber that is over: the running fiber is never
// switched back to (only deleted, from another fiber), so the sanitizer
// forgets its stack state. Never returns; a null target, or the running
// fiber as target, ends the process.
[[noreturn]] void switchToFiberForGood(Fiber* target);

// Releases a fiber's stack. Null does nothing; the main fiber and the running
// fiber are never deleted (the call does nothing for them).
void deleteFiber(Fiber* fiber);

// Usable stack bytes of a fiber (0 for the main fiber and null).
std::size_t fiberStackSize(const Fiber* fiber) noexcept;

// Lowest address of a fiber's usable stack (null for the main fiber and
// null); the stack spans fiberStackSize() bytes from there.
const void* fiberStackLow(const Fiber* fiber) noexcept;

}  // namespace ry::plat
