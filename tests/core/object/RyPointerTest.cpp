/*
 * Checks that RyPointer reads null once its object is destroyed, including when the pointer is
 * made during the destruction, read on another thread or held by a guarded callback. Pointers to
 * one object share a control, and the tests compare control() to see when it is shared and when it
 * is new. They also compare trackedCount() with its value at the start, so an entry left behind by
 * a dead object fails the test.
 */
#include "core/object/RyPointer.h"

#include "ObjectTestSupport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <new>
#include <thread>
#include <vector>

using objtest::RecordFixture;
using ry::detail::RyPointerControl;

namespace {

class RyPointerTest : public RecordFixture {};

class Widget : public RyObject {
public:
    explicit Widget(RyObject* parent = nullptr) : RyObject(parent) {}
    // A known value, so that reading through operator-> can be checked.
    int value = 7;
};

// Makes a pointer to its parent from its destructor, which runs inside the
// parent's destructor.
class ParentWatcher : public RyObject {
public:
    ParentWatcher(RyObject* parent, RyPointer<RyObject>* out, std::size_t* trackedAfter)
        : RyObject(parent), parentObject_(parent), out_(out), trackedAfter_(trackedAfter)
    {
    }
    // The count is sampled right after the pointer is made, so an entry added for a dying parent
    // shows even if it were removed later.
    ~ParentWatcher() override
    {
        *out_ = RyPointer<RyObject>(parentObject_);
        *trackedAfter_ = RyPointerControl::trackedCount();
    }

private:
    RyObject* parentObject_;
    RyPointer<RyObject>* out_;
    std::size_t* trackedAfter_;
};

TEST_F(RyPointerTest, EdgeCases)
{
    // Entries may exist before the test starts, so counts are compared with this value and not
    // with zero.
    const std::size_t base = RyPointerControl::trackedCount();
    struct Case {
        const char* name;
        // Must destroy the objects it makes, because the count is compared with the base after
        // each case.
        std::function<void()> run;
    };
    const std::vector<Case> cases = {
        {"two pointers share one control and both read null after destruction",
         [] {
             auto* w = new Widget;
             RyPointer<Widget> a(w);
             RyPointer<Widget> b(w);
             EXPECT_EQ(a.control(), b.control());
             EXPECT_EQ(a.data(), w);
             EXPECT_EQ(b->value, 7);
             delete w;
             EXPECT_TRUE(a.isNull());
             EXPECT_FALSE(b);
             EXPECT_EQ(b.data(), nullptr);
         }},
        {"a pointer from null reads null and adds no entry",
         [base] {
             RyPointer<Widget> p(nullptr);
             EXPECT_TRUE(p.isNull());
             EXPECT_EQ(p.control(), nullptr);
             EXPECT_EQ(RyPointerControl::trackedCount(), base);
         }},
        {"a new object at a reused address gets a fresh control",
         [] {
             alignas(Widget) unsigned char storage[sizeof(Widget)];
             auto* first = new (storage) Widget;
             // Has to go on reading null after the same address holds a live Widget again.
             RyPointer<Widget> old(first);
             first->~Widget();
             auto* second = new (storage) Widget;
             RyPointer<Widget> fresh(second);
             EXPECT_TRUE(old.isNull());
             EXPECT_EQ(fresh.data(), second);
             EXPECT_NE(old.control(), fresh.control());
             second->~Widget();
             EXPECT_TRUE(fresh.isNull());
         }},
        {"a guarded callback whose object was destroyed does not call",
         [] {
             auto* w = new Widget;
             int calls = 0;
             auto guarded = makeGuardedCallback(RyPointer<Widget>(w), std::function<void(int)>([&](int n) {
                                                    calls += n;
                                                }));
             guarded(2);
             EXPECT_EQ(calls, 2);
             delete w;
             // The 5 is not added: calls stays at 2, since the object is checked at each call.
             guarded(5);
             EXPECT_EQ(calls, 2);
         }},
        {"a guarded callback with an empty function does nothing",
         [] {
             Widget w;
             // Calling an empty std::function throws std::bad_function_call, so the wrapper has to
             // test for it even while the object is alive.
             auto guarded = makeGuardedCallback(RyPointer<Widget>(&w), std::function<void()>());
             guarded();
         }},
        {"a guarded callback posted before the destruction and run after it does not call",
         [] {
             auto* w = new Widget;
             bool called = false;
             std::vector<std::function<void()>> queue;
             queue.push_back(makeGuardedCallback(RyPointer<Widget>(w), std::function<void()>([&] { called = true; })));
             // The callback was wrapped while the object lived, so the check must happen when the
             // task runs, not when it is queued.
             delete w;
             for (auto& task : queue) {
                 task();
             }
             EXPECT_FALSE(called);
         }},
        {"after forget a second control is made and destruction clears both",
         [] {
             auto* w = new Widget;
             RyPointer<Widget> first(w);
             // Drops the tracked entry while the first pointer still uses its control. The next
             // pointer gets a new control, and the object's destruction must then clear both.
             RyPointerControl::forget(w);
             RyPointer<Widget> second(w);
             EXPECT_NE(first.control(), second.control());
             EXPECT_EQ(first.data(), w);
             EXPECT_EQ(second.data(), w);
             delete w;
             EXPECT_TRUE(first.isNull());
             EXPECT_TRUE(second.isNull());
         }},
        {"assignment replaces the control and reset empties",
         [] {
             Widget a;
             Widget b;
             // Declared last and so destroyed first; both widgets then die at the end of the
             // lambda, before the count is checked.
             RyPointer<Widget> p(&a);
             p = &b;
             EXPECT_EQ(p.data(), &b);
             p.reset();
             EXPECT_EQ(p.control(), nullptr);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        c.run();
        EXPECT_EQ(RyPointerControl::trackedCount(), base);
    }
}

TEST_F(RyPointerTest, ReadOnAnotherThreadWhileOwnerDeletes)
{
    auto* w = new Widget;
    RyPointer<Widget> p(w);
    std::atomic<bool> deleted{false};
    std::atomic<bool> started{false};
    std::atomic<int> nonNullAfterDelete{0};
    std::thread reader([&] {
        started.store(true);
        for (int i = 0; i < 200000; ++i) {
            // Must be read before the pointer. In the other order the deletion could finish
            // between the two reads, and a correct non-null result would be counted as an error.
            const bool wasDeleted = deleted.load(std::memory_order_acquire);
            // The pointer is just compared with null and not dereferenced, because the owner may
            // delete the object at the same moment.
            if (p.data() != nullptr && wasDeleted) {
                nonNullAfterDelete.fetch_add(1);
            }
        }
    });
    // Waits for the reader to start, so that the delete can overlap its loop.
    while (!started.load()) {
        std::this_thread::yield();
    }
    delete w;
    // Pairs with the acquire load in the reader: whoever sees true also sees the completed
    // deletion.
    deleted.store(true, std::memory_order_release);
    reader.join();
    EXPECT_EQ(nonNullAfterDelete.load(), 0);
    EXPECT_TRUE(p.isNull());
}

TEST_F(RyPointerTest, FirstPointersMadeOnSeveralThreadsAtOnceShareOneRecord)
{
    // The first pointer puts the record in the table and in the object;
    // later ones read the object's. Threads racing for the first must all
    // end with the one record, however their steps interleave.
    const std::size_t base = RyPointerControl::trackedCount();
    constexpr int kThreads = 4;
    // Repeated with a fresh object each time, since a single round may not hit a bad interleaving.
    for (int round = 0; round < 200; ++round) {
        auto* w = new Widget;
        std::atomic<int> ready{0};
        // Sized in advance, so the threads write to separate elements and the vector does not
        // reallocate under them.
        std::vector<RyPointer<Widget>> made(kThreads);
        std::vector<std::thread> threads;
        for (int i = 0; i < kThreads; ++i) {
            // i is captured by value because the loop changes it while the threads run.
            threads.emplace_back([&, i] {
                ready.fetch_add(1);
                // Spins until all four threads have arrived, so that they make their first
                // pointers as close together as possible.
                while (ready.load() < kThreads) {
                }
                made[static_cast<std::size_t>(i)] = RyPointer<Widget>(w);
            });
        }
        for (std::thread& t : threads) {
            t.join();
        }
        for (const RyPointer<Widget>& p : made) {
            ASSERT_EQ(p.control(), made[0].control()) << "round " << round;
        }
        // A pointer made after the race must find the same record that the racing threads agreed
        // on.
        EXPECT_EQ(RyPointer<Widget>(w).control(), made[0].control());
        delete w;
        for (const RyPointer<Widget>& p : made) {
            EXPECT_TRUE(p.isNull());
        }
    }
    EXPECT_EQ(RyPointerControl::trackedCount(), base);
}

TEST_F(RyPointerTest, PointerMadeDuringDestructionReadsNull)
{
    const std::size_t base = RyPointerControl::trackedCount();
    RyPointer<RyObject> made;
    std::size_t trackedAfter = 0;
    auto* parent = new RyObject;
    // Owned by the parent, whose destructor deletes it and thereby runs the code under test.
    new ParentWatcher(parent, &made, &trackedAfter);
    delete parent;
    EXPECT_TRUE(made.isNull());
    EXPECT_EQ(trackedAfter, base);
    EXPECT_EQ(RyPointerControl::trackedCount(), base);

    // A "destroyed" slot making a pointer to its sender: the emission already
    // copied its connections, so a hook connected now would never run.
    auto* sender = new RyObject;
    RyPointer<RyObject> fromSlot;
    // Direct runs the slot inside the emission, while the sender is still being destroyed.
    RyObject::connectLambda(sender, &RyObject::destroyed, [&] { fromSlot = sender; }, RyConnectionType::Direct);
    delete sender;
    // A pointer to a dying object has a control that already reads null, unlike a pointer made
    // from null, which has none.
    EXPECT_NE(fromSlot.control(), nullptr);
    EXPECT_TRUE(fromSlot.isNull());
    EXPECT_EQ(RyPointerControl::trackedCount(), base);
}

}  // namespace
