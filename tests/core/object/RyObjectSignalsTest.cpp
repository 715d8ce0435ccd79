/*
 * Exercises signal emission end to end: which slots run, in which order, on which thread, and what
 * remains when a sender, receiver or connection goes away in the middle. The connect helpers store
 * slots under a signal's name or under its key, and emitting the signal runs the by-name slots
 * first and then the by-key ones. Slots append to logs or counters, which the tests compare with
 * the expected sequence. Deliveries meant for another thread go to a recording hand-over, so the
 * tests can see the chosen target without running an event loop.
 */
#include "core/object/RyObject.h"

#include "ObjectTestSupport.h"
#include "core/types/RyByteArray.h"
#include "core/types/RyJsonObject.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

using objtest::HandOverEntry;
using objtest::RecordFixture;
using objtest::RecordingHandOver;
using objtest::ScopedCurrentRecord;
using ry::atomic::Thread;

namespace {

using Log = std::vector<std::string>;

class Receiver : public RyObject {
public:
    explicit Receiver(RyObject* parent = nullptr) : RyObject(parent) {}
    void onNumber(int value) { values.push_back(value); }
    void onText(const RyString& value) { texts.push_back(value.toStdString()); }
    std::vector<int> values;
    std::vector<std::string> texts;
};

}  // namespace

class RyObjectSignalsTest : public RecordFixture {};

TEST_F(RyObjectSignalsTest, ByNameBeforeByKeyEachInConnectionOrder)
{
    TestSender sender;
    Log log;
    // The two kinds are connected alternately, K1, N1, K2, N2, so the expected N1, N2, K1, K2
    // cannot come from plain connection order or from running by-key slots first.
    RyObject::connectLambda(&sender, &TestSender::ping, [&] { log.push_back("K1"); });
    connectToFunctionSlot(&sender, "ping", [&] { log.push_back("N1"); });
    RyObject::connectLambda(&sender, &TestSender::ping, [&] { log.push_back("K2"); });
    connectToFunctionSlot(&sender, "ping", [&] { log.push_back("N2"); });

    sender.ping();
    EXPECT_EQ(log, (Log{"N1", "N2", "K1", "K2"}));

    log.clear();
    // Emitting by one route reaches that route's slots alone, so ping() amounts to the two
    // emissions made one after the other.
    sender.emitSignal(RySignalKey::of(&TestSender::ping));
    EXPECT_EQ(log, (Log{"K1", "K2"}));
    log.clear();
    sender.emitSignalByName("ping");
    EXPECT_EQ(log, (Log{"N1", "N2"}));

    // Slots made for another argument list under the same name or key, and a
    // null slot, are never called.
    connectToFunctionSlotInt(&sender, "ping", [&](int) { log.push_back("int by name"); });
    // The slot expects an int that ping does not carry, so the emission has to skip it rather than
    // call it without a value.
    sender.addSlot(RySignalKey::of(&TestSender::ping),
                   std::make_unique<SlotFunction<int>>([&](int) { log.push_back("int by key"); }), 0);
    sender.addSlot(RySignalKey::of(&TestSender::ping), nullptr, 0);
    log.clear();
    sender.ping();
    EXPECT_EQ(log, (Log{"N1", "N2", "K1", "K2"}));

    // Emitting a signal without connections only costs the look-up.
    log.clear();
    sender.text("unconnected");
    EXPECT_TRUE(log.empty());
}

TEST_F(RyObjectSignalsTest, ArgumentsReachEveryConnectForm)
{
    TestSender sender;
    Receiver receiver;
    std::vector<std::string> seen;
    RyObject::connectReceiver(&sender, &TestSender::number, &receiver, &Receiver::onNumber);
    RyObject::connectReceiver(&sender, &TestSender::text, &receiver, &Receiver::onText);
    RyObject::connectWithContext(&sender, &TestSender::text, &receiver,
                                 [&](const RyString& text) { seen.push_back("context " + text.toStdString()); });
    connectToFunctionSlot<RyString>(&sender, "text",
                                    [&](RyString text) { seen.push_back("name " + text.toStdString()); });
    int byNameInt = 0;
    connectToFunctionSlotInt(&sender, "number", [&](int value) { byNameInt = value; });

    sender.number(7);
    sender.text("hello");
    EXPECT_EQ(receiver.values, (std::vector<int>{7}));
    EXPECT_EQ(receiver.texts, (std::vector<std::string>{"hello"}));
    EXPECT_EQ(seen, (std::vector<std::string>{"name hello", "context hello"}));
    EXPECT_EQ(byNameInt, 7);
    EXPECT_EQ(receiver.currentSender(), &sender);
}

TEST_F(RyObjectSignalsTest, SenderCountsFollowConnections)
{
    TestSender sender;
    Receiver receiver;
    RyObject::connectReceiver(&sender, &TestSender::number, &receiver, &Receiver::onNumber);
    // The same pair is connected a second time. Duplicates are kept, so one emission calls
    // onNumber twice and the receiver's count for this sender becomes 2.
    RyObject::connectReceiver(&sender, &TestSender::number, &receiver, &Receiver::onNumber);
    sender.number(5);
    EXPECT_EQ(receiver.values, (std::vector<int>{5, 5}));
    EXPECT_EQ(receiver.senderCounts(), (std::map<RyObject*, int>{{&sender, 2}}));
    EXPECT_EQ(sender.connectionCountTo(&receiver), 2u);

    // One call drops both connections and the receiver's whole entry for the sender: the count
    // goes from 2 to no entry, not to 1.
    RyObject::disconnect(&sender, &receiver);
    EXPECT_TRUE(receiver.senderCounts().empty());
    EXPECT_EQ(sender.connectionCountTo(&receiver), 0u);
    sender.number(6);
    EXPECT_EQ(receiver.values, (std::vector<int>{5, 5}));

    // disconnectAll removes the receiver's entry for the sender.
    RyObject::connectReceiver(&sender, &TestSender::number, &receiver, &Receiver::onNumber);
    RyObject::connectWithContext(&sender, &TestSender::ping, &receiver, [] {});
    EXPECT_EQ(receiver.senderCounts(), (std::map<RyObject*, int>{{&sender, 2}}));
    sender.disconnectAll();
    EXPECT_TRUE(receiver.senderCounts().empty());
    EXPECT_EQ(sender.connectionCountTo(&receiver), 0u);

    // A null sender does nothing.
    RyObject::disconnect(nullptr, &receiver);
    // The cast gives the null a sender type that the signal pointer can match.
    RyObject::connectLambda(static_cast<TestSender*>(nullptr), &TestSender::ping, [] {});
}

TEST_F(RyObjectSignalsTest, DisconnectOfADeadReceiverChangesNoCounts)
{
    TestSender sender;
    Receiver live;
    RyObject::connectReceiver(&sender, &TestSender::number, &live, &Receiver::onNumber);

    objtest::DeadObject<Receiver> deadReceiver;
    Receiver* dead = deadReceiver.get();
    int deadCalls = 0;
    // The connection is accepted and counted, but the dead receiver keeps its slot from running:
    // deadCalls stays 0 after number(1).
    RyObject::connectWithContext(&sender, &TestSender::number, dead, [&](int) { ++deadCalls; });
    EXPECT_EQ(sender.connectionCountTo(dead), 1u);
    sender.number(1);
    EXPECT_EQ(deadCalls, 0);

    // Removing connections to a dead receiver must not disturb the bookkeeping of others, so the
    // live receiver keeps its count of 1.
    RyObject::disconnect(&sender, dead);
    EXPECT_EQ(sender.connectionCountTo(dead), 0u);
    EXPECT_EQ(live.senderCounts(), (std::map<RyObject*, int>{{&sender, 1}}));
    EXPECT_EQ(sender.connectionCountTo(&live), 1u);
}

TEST_F(RyObjectSignalsTest, DestroyedReceiverLeavesItsSenders)
{
    TestSender first;
    TestSender second;
    auto* receiver = new Receiver;
    RyObject::connectReceiver(&first, &TestSender::number, receiver, &Receiver::onNumber);
    RyObject::connectReceiver(&second, &TestSender::number, receiver, &Receiver::onNumber);
    int lambdaCalls = 0;
    RyObject::connectLambda(&first, &TestSender::number, [&](int) { ++lambdaCalls; });
    // Keeps the old address, so that the counts below can be asked for a receiver that no longer
    // exists.
    Receiver* gone = objtest::opaqueCopy(receiver);
    delete receiver;
    receiver = gone;
    EXPECT_EQ(first.connectionCountTo(receiver), 0u);
    EXPECT_EQ(second.connectionCountTo(receiver), 0u);
    first.number(3);
    EXPECT_EQ(lambdaCalls, 1);

    // A dying sender lowers the counts of its live receivers.
    Receiver survivor;
    auto* sender = new TestSender;
    RyObject::connectReceiver(sender, &TestSender::number, &survivor, &Receiver::onNumber);
    EXPECT_EQ(survivor.senderCounts().size(), 1u);
    delete sender;
    EXPECT_TRUE(survivor.senderCounts().empty());
}

namespace {

// Says which thread record the receiver is built under; None means the slot is connected without a
// receiver.
enum class Place { None, OnSender, OnOther, RecordDied, SameNativeId, NeverStarted };
// Now means the slot ran during the emission, on the emitting thread. Queue and Block mean it was
// handed over and had not run.
enum class Outcome { Now, Queue, Block };

}  // namespace

// Auto weighs the receiver's record against the sender's, not against the emitting thread: the
// first row is emitted elsewhere yet runs at once. A dead record, or a second record with the same
// native id, does not count as another thread, so those rows run directly too. Queued is handed
// over even without a receiver, and its target is then null.
TEST_F(RyObjectSignalsTest, DeliveryChoice)
{
    RecordingHandOver::install();
    auto other = objtest::recordOfAnotherThread("other");
    auto sameId = std::make_unique<Thread>(nullptr, "same id", true);
    // A blocking call handed to a record that is not running would have nobody to finish it, so
    // the slot is expected to run in place.
    Thread neverStarted("never started");

    struct Case {
        const char* name;
        int type;
        Place receiver;
        bool emitFromAnotherThread;
        Outcome outcome;
        Thread* target;  // for Queue and Block
    };
    const int autoType = static_cast<int>(RyConnectionType::Auto);
    const int direct = static_cast<int>(RyConnectionType::Direct);
    const int queued = static_cast<int>(RyConnectionType::Queued);
    const int blocking = static_cast<int>(RyConnectionType::Blocking);
    const Case cases[] = {
        {"Auto, receiver on the sender's thread, emitted elsewhere", autoType, Place::OnSender, true, Outcome::Now,
         nullptr},
        {"Auto, receiver on another record", autoType, Place::OnOther, false, Outcome::Queue, other.get()},
        {"Auto, receiver whose record died", autoType, Place::RecordDied, false, Outcome::Now, nullptr},
        {"Auto, two records with one native id", autoType, Place::SameNativeId, false, Outcome::Now, nullptr},
        {"Auto, slot without receiver, emitted elsewhere", autoType, Place::None, true, Outcome::Now, nullptr},
        {"type 7 acts as Auto", 7, Place::OnOther, false, Outcome::Queue, other.get()},
        {"Direct, receiver on another record", direct, Place::OnOther, false, Outcome::Now, nullptr},
        {"Queued, receiver on another record", queued, Place::OnOther, false, Outcome::Queue, other.get()},
        {"Queued, slot without receiver", queued, Place::None, false, Outcome::Queue, nullptr},
        {"Blocking to the emitter's own thread", blocking, Place::OnSender, false, Outcome::Now, nullptr},
        {"Blocking to a record never started", blocking, Place::NeverStarted, false, Outcome::Now, nullptr},
        {"Blocking to a null target", blocking, Place::RecordDied, false, Outcome::Now, nullptr},
        {"Blocking to another running record", blocking, Place::OnOther, false, Outcome::Block, other.get()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RecordingHandOver::clear();
        TestSender sender;  // on the test thread's record
        std::unique_ptr<RyObject> receiver;
        // The receiver takes its record from whatever is current during construction. The scope
        // ends with this lambda, so the connect and the emission do not run under the chosen
        // record.
        auto buildUnder = [&](Thread* chosen) {
            ScopedCurrentRecord scope(chosen);
            receiver = std::make_unique<RyObject>();
        };
        switch (c.receiver) {
        case Place::None:
            break;
        case Place::OnSender:
            buildUnder(record());
            break;
        case Place::OnOther:
            buildUnder(other.get());
            break;
        case Place::RecordDied: {
            // This record dies at the closing brace, before the connect and the emission, while
            // the receiver built under it stays alive. The slot therefore still has to run,
            // although there is no thread left to hand it to.
            Thread temporary(nullptr, "temporary", true);
            buildUnder(&temporary);
            break;
        }
        case Place::SameNativeId:
            buildUnder(sameId.get());
            break;
        case Place::NeverStarted:
            buildUnder(&neverStarted);
            break;
        }

        std::thread::id ranOn;
        bool ran = false;
        auto slot = [&] {
            ran = true;
            ranOn = std::this_thread::get_id();
        };
        if (receiver) {
            RyObject::connectWithContext(&sender, &TestSender::ping, receiver.get(), slot,
                                         static_cast<RyConnectionType>(c.type));
        } else {
            RyObject::connectLambda(&sender, &TestSender::ping, slot, static_cast<RyConnectionType>(c.type));
        }

        std::thread::id emittedOn;
        if (c.emitFromAnotherThread) {
            std::thread emitter([&] {
                emittedOn = std::this_thread::get_id();
                sender.ping();
            });
            // Joining before the checks makes ran, ranOn and emittedOn readable here without
            // atomics, since the emitter thread wrote them.
            emitter.join();
        } else {
            emittedOn = std::this_thread::get_id();
            sender.ping();
        }

        const std::vector<HandOverEntry> handed = RecordingHandOver::take();
        switch (c.outcome) {
        case Outcome::Now:
            EXPECT_TRUE(ran);
            EXPECT_EQ(ranOn, emittedOn);
            EXPECT_TRUE(handed.empty());
            break;
        case Outcome::Queue:
            EXPECT_FALSE(ran);
            // The recorded callable is dropped with handed and not run, so the slot's references
            // to this iteration's locals are not used after they end.
            ASSERT_EQ(handed.size(), 1u);
            EXPECT_EQ(handed[0].kind, "queue");
            EXPECT_EQ(handed[0].target, c.target);
            break;
        case Outcome::Block:
            EXPECT_FALSE(ran);
            ASSERT_EQ(handed.size(), 1u);
            EXPECT_EQ(handed[0].kind, "block");
            EXPECT_EQ(handed[0].target, c.target);
            EXPECT_EQ(handed[0].reference, record());
            break;
        }
    }
}

TEST_F(RyObjectSignalsTest, SlotDeletingTheReceiverOfALaterConnection)
{
    TestSender sender;
    auto* later = new Receiver;
    int laterCalls = 0;
    // This slot stands first in the by-key list, so the receiver dies after the emission has begun
    // but before its own turn. The emission therefore has to check that a receiver is alive when
    // its delivery comes up, not once at the start.
    RyObject::connectLambda(&sender, &TestSender::ping, [&] { delete later; });
    RyObject::connectWithContext(&sender, &TestSender::ping, later, [&] { ++laterCalls; });
    sender.ping();
    EXPECT_EQ(laterCalls, 0);
    EXPECT_EQ(sender.connectionCountTo(later), 0u);
}

TEST_F(RyObjectSignalsTest, SlotDisconnectingALaterConnection)
{
    TestSender sender;
    Receiver receiver;
    int laterCalls = 0;
    RyObject::connectLambda(&sender, &TestSender::ping, [&] { RyObject::disconnect(&sender, &receiver); });
    RyObject::connectWithContext(&sender, &TestSender::ping, &receiver, [&] { ++laterCalls; });
    sender.ping();
    // Unlike deleting the receiver, a disconnect made during an emission does not stop that
    // emission from delivering the connections it began with, so the first ping counts 1. The
    // second ping finds the connection gone and leaves the count at 1.
    EXPECT_EQ(laterCalls, 1);
    sender.ping();
    EXPECT_EQ(laterCalls, 1);
}

TEST_F(RyObjectSignalsTest, SlotConnectingOnTheSender)
{
    TestSender sender;
    bool added = false;
    int lateCalls = 0;
    RyObject::connectLambda(&sender, &TestSender::ping, [&] {
        if (!added) {
            added = true;
            RyObject::connectLambda(&sender, &TestSender::ping, [&] { ++lateCalls; });
        }
        sender.number(1);  // emitting from a slot is allowed too
    });
    sender.ping();
    // A connection made during an emission waits for the next one: 0 after the first ping, 1 after
    // the second. The added flag keeps the second ping from connecting another slot.
    EXPECT_EQ(lateCalls, 0);
    sender.ping();
    EXPECT_EQ(lateCalls, 1);
}

TEST_F(RyObjectSignalsTest, SlotDeletingItsSender)
{
    struct Case {
        const char* name;
        bool deleteByName;  // the deleting slot is connected by name, else by key
        Log expected;
    };
    const Case cases[] = {
        // The by-key emission that would follow is not made on the freed sender.
        {"deleted by a by-name slot", true, {"delete", "name after: sender null"}},
        {"deleted by a by-key slot", false, {"name first", "delete", "key after: sender null"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Log log;
        Receiver receiver;
        auto* sender = new TestSender;
        auto deleter = [&] {
            log.push_back("delete");
            delete sender;
        };
        if (c.deleteByName) {
            connectToFunctionSlot(sender, "ping", deleter);
            // This slot is absent from the expected log: once a by-name slot has deleted the
            // sender, the by-key half is skipped, while the by-name list already under way is
            // finished.
            RyObject::connectWithContext(sender, &TestSender::ping, &receiver,
                                         [&] { log.push_back("key after"); });
        } else {
            RyObject::connectLambda(sender, &TestSender::ping, deleter);
        }
        RyObject* context = &receiver;
        // Builds a slot that reports currentSender at the time it runs. The label is copied into
        // it because the parameter is gone once after returns, while log outlives the slot and is
        // held by reference.
        auto after = [&](const char* label) {
            return [&log, context, label] {
                log.push_back(std::string(label) + (context->currentSender() == nullptr ? ": sender null" : ": sender set"));
            };
        };
        if (c.deleteByName) {
            // A by-name connection with a receiver, after the deleter.
            sender->addSlotByName("ping",
                                  std::make_unique<SlotFunctionReceiver<RyObject>>(context, after("name after")), 0);
        } else {
            // Runs ahead of the by-key deleter although it is added after it.
            sender->addSlotByName("ping", std::make_unique<SlotFunction<>>([&] { log.push_back("name first"); }), 0);
            RyObject::connectWithContext(sender, &TestSender::ping, context, after("key after"));
        }
        sender->ping();
        EXPECT_EQ(log, c.expected);
        EXPECT_FALSE(RyObject::isAlive(sender));
        EXPECT_TRUE(receiver.senderCounts().empty());
    }
}

TEST_F(RyObjectSignalsTest, EmptyCallableStopsTheEmission)
{
    TestSender sender;
    int laterCalls = 0;
    RyObject::connectLambda(&sender, &TestSender::ping, std::function<void()>());
    RyObject::connectLambda(&sender, &TestSender::ping, [&] { ++laterCalls; });
    // The empty std::function is accepted when connecting and throws when called. The exception
    // passes out through ping and ends the emission, so the second slot is not reached.
    EXPECT_THROW(sender.ping(), std::bad_function_call);
    EXPECT_EQ(laterCalls, 0);
}

TEST_F(RyObjectSignalsTest, ExecuteHelpersWithoutHandOver)
{
    // With no hand-over installed a handed-over callable is destroyed unrun.
    auto other = objtest::recordOfAnotherThread("other");
    // The value shows whether the callable ran, and the use count whether it was destroyed. The
    // lambda's copy of the pointer raises the count to 2 until it is dropped, so the 1 expected
    // below means nothing still holds the callable.
    auto token = std::make_shared<int>(0);
    RyObject::executeQueuedOnThread(other.get(), [token] { ++*token; });
    RyObject::executeQueuedOnThread(nullptr, std::function<void()>());
    EXPECT_EQ(*token, 0);
    EXPECT_EQ(token.use_count(), 1);

    // The using-declaration makes the inherited helper callable from the test.
    struct Blocker : RyObject {
        using RyObject::executeBlockingOnThread;
    } blocker;
    Thread neverStarted("never started");
    struct Case {
        const char* name;
        Thread* target;
        bool runsNow;
    };
    // The first three targets leave no other thread to wait for, so the callable runs in place,
    // once. Another running record needs a hand-over, and with none installed the callable is
    // dropped: runs stays 0 and the call still returns.
    const Case cases[] = {
        {"null target", nullptr, true},
        {"the object's own thread", record(), true},
        {"a record never started", &neverStarted, true},
        {"another running record", other.get(), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        int runs = 0;
        blocker.executeBlockingOnThread(c.target, [&] { ++runs; });
        EXPECT_EQ(runs, c.runsNow ? 1 : 0);
    }
    EXPECT_THROW(blocker.executeBlockingOnThread(nullptr, std::function<void()>()), std::bad_function_call);
}

namespace {

enum class TestSocketState { Unconnected, Connected };

// Signals over the argument lists the framework's classes use.
class FrameworkArgsSender : public RyObject {
public:
    void bytes(const RyByteArray& value)
    {
        // The by-name and by-key halves look up their slots separately, so the string and the key
        // have to mean the same signal. A misspelt string would still compile and leave the
        // by-name slots silent.
        emitSignalByNameAndKey("bytes", RySignalKey::of(&FrameworkArgsSender::bytes), value);
    }
    void json(const RyJsonObject& value)
    {
        emitSignalByNameAndKey("json", RySignalKey::of(&FrameworkArgsSender::json), value);
    }
    void state(TestSocketState value)
    {
        emitSignalByNameAndKey("state", RySignalKey::of(&FrameworkArgsSender::state), value);
    }
    void idJson(std::uint64_t id, const RyJsonObject& value)
    {
        emitSignalByNameAndKey("idJson", RySignalKey::of(&FrameworkArgsSender::idJson), id, value);
    }
    void idText(std::uint64_t id, const RyString& value)
    {
        emitSignalByNameAndKey("idText", RySignalKey::of(&FrameworkArgsSender::idText), id, value);
    }
    void idBytes(std::uint64_t id, const RyByteArray& value)
    {
        emitSignalByNameAndKey("idBytes", RySignalKey::of(&FrameworkArgsSender::idBytes), id, value);
    }
    void texts(const RyList<RyString>& value)
    {
        emitSignalByNameAndKey("texts", RySignalKey::of(&FrameworkArgsSender::texts), value);
    }
};

}  // namespace

TEST_F(RyObjectSignalsTest, FrameworkArgumentLists)
{
    FrameworkArgsSender sender;
    // Declared after sender, so it is destroyed first and its connection ends from the receiver's
    // side.
    RyObject context;
    Log log;
    RyObject::connectLambda(&sender, &FrameworkArgsSender::bytes,
                            [&](const RyByteArray& b) { log.push_back("bytes " + std::to_string(b.size())); });
    RyObject::connectWithContext(&sender, &FrameworkArgsSender::json, &context,
                                 [&](const RyJsonObject&) { log.push_back("json"); });
    RyObject::connectLambda(&sender, &FrameworkArgsSender::state, [&](TestSocketState s) {
        log.push_back(s == TestSocketState::Connected ? "connected" : "unconnected");
    });
    RyObject::connectLambda(&sender, &FrameworkArgsSender::idJson,
                            [&](std::uint64_t id, const RyJsonObject&) { log.push_back("idJson " + std::to_string(id)); });
    RyObject::connectLambda(&sender, &FrameworkArgsSender::idText, [&](std::uint64_t id, const RyString& t) {
        log.push_back("idText " + std::to_string(id) + " " + t.toStdString());
    });
    RyObject::connectLambda(&sender, &FrameworkArgsSender::idBytes, [&](std::uint64_t id, const RyByteArray& b) {
        log.push_back("idBytes " + std::to_string(id) + " " + std::to_string(b.size()));
    });
    // Connected by name, so there is no signal pointer to take the argument type from and it is
    // spelled out. It is given as the plain type although texts takes a const reference, so the
    // emission has to match the two without const and reference.
    connectToFunctionSlot<RyList<RyString>>(&sender, "texts", [&](RyList<RyString> list) {
        log.push_back("texts " + std::to_string(list.size()));
    });

    sender.bytes(RyByteArray("abc", 3));
    sender.json(RyJsonObject());
    sender.state(TestSocketState::Connected);
    sender.idJson(7, RyJsonObject());
    sender.idText(8, "x");
    sender.idBytes(9, RyByteArray("ab", 2));
    sender.texts(RyList<RyString>{"a", "b"});
    EXPECT_EQ(log, (Log{"bytes 3", "json", "connected", "idJson 7", "idText 8 x", "idBytes 9 2", "texts 2"}));
}
