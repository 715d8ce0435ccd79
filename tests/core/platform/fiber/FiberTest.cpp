/*
 * Exercises fibers on a single thread, where control moves only by explicit switches, so the order
 * of events is fixed. A small wrapper runs a function on its own fiber: the test resumes it, and
 * the body yields back to the thread's main fiber. On top of that the tests check that locals,
 * rounding mode and exception state belong to the fiber, and that stacks are sized, guarded and
 * reused as expected.
 */
#include "core/platform/fiber/Fiber.h"

#include <gtest/gtest.h>

#include <cfenv>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using ry::plat::Fiber;

// A fiber running a std::function that switches back to the thread's main
// fiber whenever it wants to yield; the entry loops so it never returns.
struct TestFiber {
    std::function<void(TestFiber&)> body;
    // Null when creation failed, so it has to be checked before the first resume where that
    // matters.
    Fiber* fiber = nullptr;
    Fiber* home = nullptr;
    // Set only after the body has returned; it stays false for a fiber that leaves for good from
    // inside the body.
    bool finished = false;

    // The fiber is handed the address of this object, so the object must not be copied or moved
    // afterwards. Nothing of the body runs until the first resume.
    explicit TestFiber(std::function<void(TestFiber&)> work, std::size_t stack = 64 * 1024)
        : body(std::move(work))
    {
        home = ry::plat::threadMainFiber();
        fiber = ry::plat::createFiber(stack, &TestFiber::entry, this);
    }
    ~TestFiber() { ry::plat::deleteFiber(fiber); }

    void yield() { ry::plat::switchToFiber(home); }
    void resume() { ry::plat::switchToFiber(fiber); }

    static void entry(void* self)
    {
        auto* test = static_cast<TestFiber*>(self);
        test->body(*test);
        test->finished = true;
        // A resume after the end lands here and goes straight back, so it does no harm.
        for (;;) {
            test->yield();
        }
    }
};

TEST(FiberTest, SwitchesBackAndForthKeepingLocals)
{
    std::vector<std::string> trace;
    TestFiber worker([&](TestFiber& self) {
        long counter = 7;
        double scaled = 1.5;
        for (int round = 0; round < 3; ++round) {
            trace.push_back("fiber " + std::to_string(round) + " " + std::to_string(counter));
            counter *= 3;
            scaled *= 2.0;
            EXPECT_EQ(ry::plat::currentFiber(), self.fiber);
            self.yield();
        }
        trace.push_back("scaled " + std::to_string(static_cast<int>(scaled)));
    });
    ASSERT_NE(worker.fiber, nullptr);
    EXPECT_TRUE(ry::plat::isThreadAFiber());
    // Three yields and the final return take four resumes. The fixed bound keeps a broken switch
    // from looping for ever.
    for (int round = 0; round < 4 && !worker.finished; ++round) {
        trace.push_back("main " + std::to_string(round));
        worker.resume();
        EXPECT_EQ(ry::plat::currentFiber(), ry::plat::threadMainFiber());
    }
    ASSERT_TRUE(worker.finished) << "the fiber never reached the end of its body";
    // The counter is printed before it is tripled, giving 7, 21 and 63, and 1.5 doubled three
    // times gives 12. Wrong values would mean that a switch lost the fiber's locals or registers.
    const std::vector<std::string> expected = {"main 0", "fiber 0 7",  "main 1", "fiber 1 21", "main 2",
                                               "fiber 2 63", "main 3", "scaled 12"};
    EXPECT_EQ(trace, expected);
}

TEST(FiberTest, EachFiberKeepsItsOwnFloatingPointRounding)
{
    const int mainMode = std::fegetround();
    int seenInFiber = -1;
    TestFiber worker([&](TestFiber& self) {
        // Changed just before the switch, so the main fiber would run with it if the mode were not
        // saved and restored.
        std::fesetround(FE_UPWARD);
        self.yield();
        seenInFiber = std::fegetround();
        std::fesetround(FE_TONEAREST);
    });
    worker.resume();
    EXPECT_EQ(std::fegetround(), mainMode) << "the fiber's rounding mode leaked into the main fiber";
    worker.resume();
    EXPECT_EQ(seenInFiber, FE_UPWARD) << "the fiber lost its rounding mode across a switch";
    EXPECT_EQ(std::fegetround(), mainMode);
}

TEST(FiberTest, ExceptionStateFollowsEachFiberAcrossSwitches)
{
    std::string fiberSaw;
    std::string mainSaw;
    // The C++ runtime tracks caught exceptions per thread, and both fibers share one thread. The
    // two catch blocks overlap: the fiber parks in its own, the main fiber enters another and
    // resumes it there. Unless the switch swaps that record, the bare throw in the fiber would
    // pick up "main error".
    TestFiber worker([&](TestFiber& self) {
        try {
            throw std::runtime_error("fiber error");
        } catch (const std::exception&) {
            self.yield();  // parked inside the catch block
            try {
                throw;
            } catch (const std::exception& again) {
                fiberSaw = again.what();
            }
        }
        EXPECT_EQ(std::uncaught_exceptions(), 0);
    });
    worker.resume();
    try {
        throw std::logic_error("main error");
    } catch (const std::exception&) {
        worker.resume();  // the fiber rethrows its own exception meanwhile
        try {
            throw;
        } catch (const std::exception& again) {
            mainSaw = again.what();
        }
    }
    EXPECT_TRUE(worker.finished) << "the fiber never finished its catch block";
    EXPECT_EQ(fiberSaw, "fiber error");
    EXPECT_EQ(mainSaw, "main error");
    EXPECT_FALSE(std::current_exception());
}

TEST(FiberTest, StackSizesRoundUpToPagesAndAMinimum)
{
    // The size must be a multiple of 4096 in the range from atLeast up to, but not including,
    // atLeast + 4096. For 70001 that leaves 73728, which is 18 pages.
    struct Case {
        const char* name;
        std::size_t requested;
        std::size_t atLeast;
    };
    const Case cases[] = {
        {"tiny request gets the minimum", 1, ry::plat::kMinimumFiberStackSize},
        {"odd size rounds up to a page", 70001, 70001},
        {"default pool size stays", 0x20000, 0x20000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Returning from the entry is no concern here, as the fiber is never switched to.
        Fiber* fiber = ry::plat::createFiber(c.requested, [](void*) {}, nullptr);
        ASSERT_NE(fiber, nullptr);
        const std::size_t size = ry::plat::fiberStackSize(fiber);
        EXPECT_GE(size, c.atLeast);
        EXPECT_EQ(size % 4096, 0u);
        EXPECT_LT(size, c.atLeast + 4096);
        ry::plat::deleteFiber(fiber);
    }
}

TEST(FiberTest, RefusesWhatCannotWork)
{
    int error = 0;
    EXPECT_EQ(ry::plat::createFiber(0x20000, nullptr, nullptr, &error), nullptr);
    EXPECT_EQ(error, 87);
    // Asks for 2 to the power of 50 bytes, a stack that cannot be had, and expects a different
    // error from the one for a missing entry.
    EXPECT_EQ(ry::plat::createFiber(std::size_t{1} << 50, [](void*) {}, nullptr, &error), nullptr);
    EXPECT_EQ(error, 8);
    // Neither the main fiber nor the running one is ever deleted.
    ry::plat::deleteFiber(ry::plat::threadMainFiber());
    ry::plat::deleteFiber(nullptr);
    EXPECT_EQ(ry::plat::currentFiber(), ry::plat::threadMainFiber());
}

// Deep enough to pass any guard: stops only after 64 MiB of frames.
int recurseDeeply(int depth)
{
    // Volatile keeps the compiler from dropping the array, so each call really takes at least 512
    // bytes; 128 * 1024 calls make the 64 MiB.
    volatile char frame[512];
    frame[0] = static_cast<char>(depth);
    if (depth > 128 * 1024) {
        return frame[0];
    }
    // The addition after the call keeps the frame in use, so the recursion cannot turn into a loop
    // that needs no stack.
    return recurseDeeply(depth + 1) + frame[0];
}

TEST(FiberTest, AFiberThatIsOverLeavesForGoodAndIsDeleted)
{
    // Leaves from inside a frame that never returns; the main fiber resumes
    // and the fiber is deleted without ever running again.
    int reached = 0;
    const void* stackLow = nullptr;
    std::size_t stackSize = 0;
    TestFiber worker([&](TestFiber& self) {
        int onStack = 0;
        stackLow = ry::plat::fiberStackLow(self.fiber);
        stackSize = ry::plat::fiberStackSize(self.fiber);
        // A local's address must lie between the low end of the stack and its size above that,
        // which shows that the body runs on the fiber's own stack.
        const auto address = reinterpret_cast<std::uintptr_t>(&onStack);
        const auto low = reinterpret_cast<std::uintptr_t>(stackLow);
        EXPECT_TRUE(address >= low && address < low + stackSize);
        reached = 1;
        // Does not come back, so the entry never gets to set finished.
        ry::plat::switchToFiberForGood(self.home);
    });
    worker.resume();
    EXPECT_EQ(reached, 1);
    EXPECT_EQ(ry::plat::currentFiber(), worker.home);
    EXPECT_FALSE(worker.finished);
    // The main fiber runs on the thread's own stack, so there is no fiber stack to report.
    EXPECT_EQ(ry::plat::fiberStackLow(worker.home), nullptr);
}

TEST(FiberTest, OverflowHitsTheGuardPage)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The signal for touching a guard page depends on the platform. Exit code 1 is accepted too,
    // since a sanitizer that catches the fault ends the process that way by default.
    auto diedOfFault = [](int status) {
        return testing::KilledBySignal(SIGSEGV)(status) || testing::KilledBySignal(SIGBUS)(status) ||
               testing::ExitedWithCode(1)(status);
    };
    EXPECT_EXIT(
        {
            TestFiber worker([](TestFiber&) { (void)recurseDeeply(0); }, 32 * 1024);
            worker.resume();
        },
        diedOfFault, "");
}

}  // namespace

TEST(FiberTest, ADeletedFibersStackServesTheNextOfItsSizeGuardIncluded)
{
    // What the first fiber leaves on its stack is still there for the
    // second: the mapping was kept, not unmapped and mapped again.
    // (The mark sits at the far end of the stack, where no frame reaches.)
    constexpr std::uint64_t kMark = 0x5eedf00dcafe1234;
    const void* firstLow = nullptr;
    {
        // Starts 16 below the limit, so only 18 frames are made, with arrays of 9 KiB in a 64 KiB
        // stack. They dirty the top and stay clear of the mark at the low end.
        TestFiber first([](TestFiber&) { (void)recurseDeeply(128 * 1024 - 16); });
        first.resume();
        ASSERT_TRUE(first.finished);
        firstLow = ry::plat::fiberStackLow(first.fiber);
        *static_cast<volatile std::uint64_t*>(const_cast<void*>(firstLow)) = kMark;
    }
    // Another size is never handed a stack that does not fit it.
    TestFiber other([](TestFiber&) {}, 96 * 1024);
    EXPECT_NE(ry::plat::fiberStackLow(other.fiber), firstLow);
    TestFiber second([](TestFiber& self) {
        int onStack = 0;
        const auto address = reinterpret_cast<std::uintptr_t>(&onStack);
        const auto low = reinterpret_cast<std::uintptr_t>(ry::plat::fiberStackLow(self.fiber));
        EXPECT_TRUE(address >= low && address < low + ry::plat::fiberStackSize(self.fiber));
    });
    // Must hold before the mark is read: only then does the address belong to a live fiber's
    // stack.
    ASSERT_EQ(ry::plat::fiberStackLow(second.fiber), firstLow);
    EXPECT_EQ(*static_cast<const volatile std::uint64_t*>(firstLow), kMark);
    second.resume();
    EXPECT_TRUE(second.finished);

    GTEST_FLAG_SET(death_test_style, "threadsafe");
    auto diedOfFault = [](int status) {
        return testing::KilledBySignal(SIGSEGV)(status) || testing::KilledBySignal(SIGBUS)(status) ||
               testing::ExitedWithCode(1)(status);
    };
    // Shows that a reused stack still has its guard. Exit code 3 means the second fiber got
    // another stack; diedOfFault does not accept it, so the test cannot pass without reuse.
    EXPECT_EXIT(
        {
            const void* low = nullptr;
            {
                TestFiber kept([](TestFiber&) {}, 32 * 1024);
                low = ry::plat::fiberStackLow(kept.fiber);
            }
            TestFiber worker([](TestFiber&) { (void)recurseDeeply(0); }, 32 * 1024);
            if (ry::plat::fiberStackLow(worker.fiber) != low)
                std::_Exit(3);
            worker.resume();
        },
        diedOfFault, "");
}
