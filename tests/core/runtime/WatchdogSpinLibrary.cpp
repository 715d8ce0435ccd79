// A shared library of its own, so the watchdog's tests can keep a work item
// busy in code outside the program image.
#include "WatchdogSpinLibrary.h"

#include <chrono>
#include <thread>

extern "C" void rySpinInSharedLibrary(long long nanoseconds, const std::atomic<std::uint64_t>* watched,
                                      std::uint64_t* seenAtEnd)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::nanoseconds(nanoseconds);
    volatile unsigned long long counter = 0;
    while (std::chrono::steady_clock::now() < end) {
        counter = counter + 1;
    }
    *seenAtEnd = watched->load();
}

extern "C" void rySleepInSharedLibrary(long long nanoseconds, const std::atomic<std::uint64_t>* watched,
                                       std::uint64_t* seenAtEnd)
{
    std::this_thread::sleep_for(std::chrono::nanoseconds(nanoseconds));
    *seenAtEnd = watched->load();
}
