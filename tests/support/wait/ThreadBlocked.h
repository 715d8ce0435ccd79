// Knowing that another thread of the test reached a blocking wait (a lock, a
// condition, a poll) without a fixed sleep: the kernel tells whether a thread
// sleeps. A test records the thread's id first thing in the thread, then
// waits for sleepsInKernel() before it acts on what that thread waits for.
//
// A thread that sleeps may have blocked elsewhere first (a lock of the
// allocator); tests use this only where the thread's next blocking call is
// the wait they mean.
#pragma once

#include "support/wait/WaitTestSupport.h"

#include <gtest/gtest.h>

#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <iterator>
#include <string>

namespace ry::test {

// The kernel's id of the calling thread.
inline pid_t currentThreadId()
{
    return static_cast<pid_t>(::syscall(SYS_gettid));
}

// True while thread `tid` of this process sleeps in the kernel.
inline bool threadSleeps(pid_t tid)
{
    std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // "<tid> (<name>) <state> ...": the name may hold anything, so the state
    // follows the last parenthesis.
    const std::size_t close = stat.rfind(')');
    if (close == std::string::npos || close + 2 >= stat.size())
        return false;
    const char state = stat[close + 2];
    return state == 'S' || state == 'D';
}

// Waits until the thread whose id `tid` holds (0 until the thread stored it)
// sleeps in the kernel; fails naming `what` after the limit.
inline ::testing::AssertionResult sleepsInKernel(const std::atomic<pid_t>& tid, const char* what)
{
    return eventually([&] { return tid.load() != 0 && threadSleeps(tid.load()); }, what);
}

}  // namespace ry::test
