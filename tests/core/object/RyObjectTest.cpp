/*
 * Checks RyObject's tree, name and properties, event delivery, liveness queries and thread records
 * by comparing complete logs, so the order of hooks, signals and destructors is itself under test.
 * Probe writes a line from its overridden hooks, watchTree adds lines for the tree signals, and
 * Filter logs when it is asked about an event. They share one Log and one Labels per test, which
 * must outlive the objects because destructors still write to them. Tests clear the log after
 * their setup, so that expected logs hold just the step being examined. The liveness and record
 * tests rebuild objects in the same storage to show that an address alone does not identify an
 * object.
 */
#include "core/object/RyObject.h"

#include "core/object/RyChildEvent.h"
#include "core/object/RyDeferredDeleteEvent.h"
#include "core/object/RyEvent.h"
#include "ObjectTestSupport.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <new>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

using objtest::RecordFixture;
using objtest::ScopedCurrentRecord;
using ry::atomic::Thread;

namespace {

using Log = std::vector<std::string>;

// Labels objects in a log; an object not labelled yet (still under
// construction) is "new".
struct Labels {
    // Keyed by address and not erased when a Probe dies, so slots can still name a child that is
    // being destroyed. An address used again keeps its old label until a new one is written.
    std::map<const RyObject*, std::string> names;
    std::string operator()(const RyObject* object) const
    {
        const auto it = names.find(object);
        return it == names.end() ? "new" : it->second;
    }
};

// Logs every hook of the tree and name machinery.
class Probe : public RyObject {
public:
    Probe(Log* log, Labels* labels, std::string label, RyObject* parent = nullptr)
        : RyObject(parent), log_(log), labels_(labels), label_(std::move(label))
    {
        // Runs after the RyObject constructor has already announced the child to its parent, so
        // the parent's lines for that announcement say "new".
        labels_->names[this] = label_;
    }
    // The derived destructor body runs before ~RyObject, which puts "C1 ~" ahead of the
    // childRemoved and destroyed lines of the same object.
    ~Probe() override { log_->push_back(label_ + " ~"); }

    // Logs after the base call, so the childEvent line made inside it comes first and the
    // acceptance shown is the final one. A null event gets type -1 and ends in the "other" branch,
    // where it is not dereferenced.
    bool event(RyEvent* event) override
    {
        const int type = event != nullptr ? event->type() : -1;
        if (type == RyEvent::DeferredDelete) {
            // Must be logged before the base call: afterwards label_ and log_ belong to a deleted
            // object.
            log_->push_back(label_ + ".event 2");
            return RyObject::event(event);  // deletes this object
        }
        const bool handled = RyObject::event(event);
        if (type == RyEvent::ChildAdded || type == RyEvent::ChildRemoved) {
            log_->push_back(label_ + ".event " + std::to_string(type) + (event->isAccepted() ? " accepted" : ""));
        } else {
            log_->push_back(label_ + ".event other");
        }
        return handled;
    }
    void childEvent(RyChildEvent* event) override
    {
        // Shows the acceptance state on entry. The expected logs have "P.childEvent 3 C1" without
        // "accepted" followed by "P.event 3 accepted", so a change in when the event is accepted
        // shows up here.
        log_->push_back(label_ + ".childEvent " + std::to_string(event->type()) + " " + (*labels_)(event->child()) +
                        (event->isAccepted() ? " accepted" : ""));
        RyObject::childEvent(event);
    }
    void onParentChanged(RyObject* newParent) override
    {
        log_->push_back(label_ + ".onParentChanged " + (newParent ? (*labels_)(newParent) : "null"));
    }
    void onObjectNameChanged(const RyString& name) override
    {
        log_->push_back(label_ + ".onObjectNameChanged " + name.toStdString());
    }

private:
    Log* log_;
    Labels* labels_;
    std::string label_;
};

// Connects the tree signals of `object` to the log.
void watchTree(RyObject* object, Log* log, Labels* labels)
{
    // Copied once at connection time, so the slots need no lookup for the sender, even while it is
    // being destroyed.
    const std::string label = (*labels)(object);
    // Liveness and record are sampled during the emission, which tells a child under construction
    // ("alive no-record") from a finished one ("alive record").
    RyObject::connectLambda(object, &RyObject::childAdded, [=](RyObject* child) {
        log->push_back(label + ".childAdded " + (*labels)(child) + (RyObject::isAlive(child) ? " alive" : " dead") +
                       (child->thread() == nullptr ? " no-record" : " record"));
    });
    RyObject::connectLambda(object, &RyObject::childRemoved,
                            [=](RyObject* child) { log->push_back(label + ".childRemoved " + (*labels)(child)); });
    RyObject::connectLambda(object, &RyObject::destroyed, [=] { log->push_back(label + " destroyed"); });
}

// Builds "P" and `childCount` children "C1".. with the tree watched.
struct Tree {
    Log log;
    Labels labels;
    // Not owned by Tree: the test deletes it, and that also deletes the children still listed in
    // it.
    Probe* parent = nullptr;
    std::vector<Probe*> children;

    explicit Tree(int childCount)
    {
        parent = new Probe(&log, &labels, "P");
        watchTree(parent, &log, &labels);
        for (int i = 1; i <= childCount; ++i) {
            children.push_back(new Probe(&log, &labels, "C" + std::to_string(i), parent));
            watchTree(children.back(), &log, &labels);
        }
        // Drops the lines from building the tree, so a test's log starts with its own action.
        log.clear();
    }
};

// Copies into a std::vector, keeping order and duplicates, so that lists can be compared directly
// with expected ones.
std::vector<RyObject*> listOf(const RyList<RyObject*>& list)
{
    return std::vector<RyObject*>(list.begin(), list.end());
}

}  // namespace

class RyObjectTest : public RecordFixture {};

TEST_F(RyObjectTest, ConstructingAChildWithAParent)
{
    Log log;
    Labels labels;
    Probe parent(&log, &labels, "P");
    watchTree(&parent, &log, &labels);
    log.clear();

    auto* child = new Probe(&log, &labels, "C", &parent);
    // The child is announced from inside its RyObject constructor: its Probe part has not run,
    // hence "new", and its record is not set yet, hence "no-record". The parent is complete, so
    // its overrides are reached.
    EXPECT_EQ(log, (Log{"P.childAdded new alive no-record", "P.childEvent 3 new", "P.event 3 accepted"}));
    ASSERT_EQ(listOf(parent.children()), (std::vector<RyObject*>{child}));
    EXPECT_EQ(child->parent(), &parent);
    // Once the constructor has returned, the record is in place and lists the child.
    EXPECT_EQ(child->thread(), record());
    EXPECT_EQ(record()->objects().count(child), 1u);
}

TEST_F(RyObjectTest, TreeLifecycle)
{
    struct Case {
        const char* name;
        int children;
        // Acts on a fresh tree. It may delete objects, but if it deletes the parent then
        // expectedChildren must be null.
        std::function<void(Tree&)> act;
        Log expectedLog;
        std::function<std::vector<RyObject*>(Tree&)> expectedChildren;  // null: parent was deleted
    };
    const Case cases[] = {
        {"deleting the parent deletes its children first to last, without childRemoved",
         3,
         [](Tree& t) { delete t.parent; },
         {"P ~", "C1 ~", "C1 destroyed", "C2 ~", "C2 destroyed", "C3 ~", "C3 destroyed", "P destroyed"},
         nullptr},
        {"deleting a child alone detaches it, then it emits destroyed",
         2,
         [](Tree& t) { delete t.children[0]; },
         {"C1 ~", "P.childRemoved C1", "P.childEvent 4 C1", "P.event 4 accepted", "C1 destroyed"},
         [](Tree& t) { return std::vector<RyObject*>{t.children[1]}; }},
        {"addChild twice lists twice; one removeChild removes both with one childRemoved",
         1,
         [](Tree& t) {
             // The constructor already listed the child, so this makes a second entry and sends
             // the added signal and event again.
             t.parent->addChild(t.children[0]);
             EXPECT_EQ(t.parent->children().size(), 2u);
             t.parent->removeChild(t.children[0]);
             // removeChild leaves the child's parent field set, so the destructor reports the
             // removal to P a second time although the list is already empty.
             delete t.children[0];  // its parent field still names P
         },
         {"P.childAdded C1 alive record", "P.childEvent 3 C1", "P.event 3 accepted", "P.childRemoved C1",
          "P.childEvent 4 C1", "P.event 4 accepted", "C1 ~", "P.childRemoved C1", "P.childEvent 4 C1",
          "P.event 4 accepted", "C1 destroyed"},
         [](Tree&) { return std::vector<RyObject*>{}; }},
        {"removeChild of a non-child still emits and delivers",
         1,
         [](Tree& t) {
             // Has no parent, so its own destruction at the end of the lambda adds nothing to the
             // log.
             RyObject stranger;
             t.labels.names[&stranger] = "S";
             t.parent->removeChild(&stranger);
             // The label must go before the stack address can be used again by another object.
             t.labels.names.erase(&stranger);
         },
         {"P.childRemoved S", "P.childEvent 4 S", "P.event 4 accepted"},
         [](Tree& t) { return std::vector<RyObject*>{t.children[0]}; }},
        {"setParent to the same parent moves the child to the end",
         2,
         [](Tree& t) { t.children[0]->setParent(t.parent); },
         {"P.childRemoved C1", "P.childEvent 4 C1", "P.event 4 accepted", "P.childAdded C1 alive record",
          "P.childEvent 3 C1", "P.event 3 accepted", "C1.onParentChanged P"},
         [](Tree& t) { return std::vector<RyObject*>{t.children[1], t.children[0]}; }},
        {"setParent to null detaches",
         1,
         [](Tree& t) {
             // Unlike removeChild this also clears the child's parent field, so the delete below
             // logs no lines for P.
             t.children[0]->setParent(nullptr);
             EXPECT_EQ(t.children[0]->parent(), nullptr);
             delete t.children[0];
         },
         {"P.childRemoved C1", "P.childEvent 4 C1", "P.event 4 accepted", "C1.onParentChanged null", "C1 ~",
          "C1 destroyed"},
         [](Tree&) { return std::vector<RyObject*>{}; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Tree tree(c.children);
        c.act(tree);
        EXPECT_EQ(tree.log, c.expectedLog);
        // With a null function tree.parent is dangling and must be neither read nor deleted again.
        if (c.expectedChildren) {
            EXPECT_EQ(listOf(tree.parent->children()), c.expectedChildren(tree));
            // Comes after the log comparison, because deleting the remaining tree logs more lines.
            delete tree.parent;
        }
    }
}

TEST_F(RyObjectTest, ChildListedTwiceIsDeletedOnce)
{
    Tree tree(1);
    tree.parent->addChild(tree.children[0]);
    ASSERT_EQ(tree.parent->children().size(), 2u);
    tree.log.clear();
    delete tree.parent;
    // With two entries for C1 the parent's destructor must still delete it once; "C1 ~" appearing
    // twice would mean a double delete.
    EXPECT_EQ(tree.log, (Log{"P ~", "C1 ~", "C1 destroyed", "P destroyed"}));
}

TEST_F(RyObjectTest, ChildOutlivingARemovedParentDoesNotTouchIt)
{
    Tree tree(1);
    Probe* child = tree.children[0];
    tree.parent->removeChild(child);  // child->parent() still names P
    // Taken before the delete and used just for the comparison below; it is not dereferenced.
    RyObject* parentAddress = objtest::opaqueCopy<RyObject>(tree.parent);
    delete tree.parent;
    // The parent field is left stale, so code that follows it has to check liveness first.
    EXPECT_EQ(child->parent(), parentAddress);
    tree.log.clear();
    delete child;
    // No line for P: the stale field is recognised as dead. With P still alive, the same field
    // leads to another childRemoved, as the addChild case of TreeLifecycle shows.
    EXPECT_EQ(tree.log, (Log{"C1 ~", "C1 destroyed"}));
}

TEST_F(RyObjectTest, NameProperty)
{
    Log log;
    Labels labels;
    Probe object(&log, &labels, "O");
    // Connects by the signal's name, while the next connection uses the member pointer. Both must
    // see the same change.
    connectToFunctionSlot<RyString>(&object, "ObjectNameChanged",
                                              [&](RyString name) { log.push_back("byName " + name.toStdString()); });
    RyObject::connectLambda(&object, &RyObject::ObjectNameChanged,
                            [&](const RyString& name) { log.push_back("byKey " + name.toStdString()); });

    // A new object's name is already empty, so this is no change and nothing is notified.
    object.setObjectName("");
    EXPECT_TRUE(log.empty());

    object.setObjectName("alpha");
    // The virtual hook runs before the signal, and the slots follow in the order they were
    // connected.
    EXPECT_EQ(log, (Log{"O.onObjectNameChanged alpha", "byName alpha", "byKey alpha"}));
    log.clear();
    object.setObjectName("alpha");
    EXPECT_TRUE(log.empty());

    const RyString next("beta");
    // The registered setter takes the address of a value of the property's type. It has to notify
    // just like setObjectName, as the log below confirms.
    object.propertySetters().at("ObjectName")(&next);
    EXPECT_EQ(object.objectName(), "beta");
    EXPECT_EQ(log, (Log{"O.onObjectNameChanged beta", "byName beta", "byKey beta"}));

    EXPECT_EQ(object.propertyTypes().at("ObjectName"), RyString(ry::plat::typeNameOf<RyString>()));
    EXPECT_EQ(object.propertyOwners().at("ObjectName"), "RyObject");
    // The getter gives an untyped pointer, so the type name registered beside it must match for
    // RyAny to rebuild the value.
    const RyAny value =
        RyAny::fromVoidPtr(object.propertyGetters().at("ObjectName")(), object.propertyTypes().at("ObjectName").toStdString());
    ASSERT_FALSE(value.isEmpty());
    EXPECT_EQ(value.get<RyString>(), "beta");
    // A registered property leaves no copy among the dynamic ones.
    EXPECT_TRUE(object.dynamicProperties().empty());
}

TEST_F(RyObjectTest, PropertyReadsRegisteredThenDynamicValues)
{
    RyObject object;
    object.setObjectName("alpha");
    object.dynamicProperties()["FillCell"] = RyAny(true);
    // A dynamic entry never shadows a registered property of the same name.
    object.dynamicProperties()["ObjectName"] = RyAny(RyString("shadow"));

    EXPECT_TRUE(object.hasProperty("ObjectName"));
    EXPECT_EQ(object.property("ObjectName").get<RyString>(), "alpha");
    EXPECT_TRUE(object.hasProperty("FillCell"));
    EXPECT_TRUE(object.property("FillCell").get<bool>());
    EXPECT_FALSE(object.hasProperty("Missing"));
    // An unknown name yields an empty value instead of an exception.
    EXPECT_TRUE(object.property("Missing").isEmpty());
}

TEST_F(RyObjectTest, SendEventWithoutApplication)
{
    Log log;
    Labels labels;
    Probe object(&log, &labels, "O");

    // Probe takes this for neither a child event nor a deferred delete and logs it as "event
    // other".
    RyEvent other(1000);
    objtest::DeadObject<RyObject> deadObject;
    RyObject* dead = deadObject.get();
    // A null receiver, a null event and a dead receiver are each refused with false.
    EXPECT_FALSE(RyObject::sendEvent(nullptr, &other));
    EXPECT_FALSE(RyObject::sendEvent(&object, nullptr));
    EXPECT_FALSE(RyObject::sendEvent(dead, &other));
    EXPECT_FALSE(RyObject::eventIfAlive(dead, &other));
    EXPECT_FALSE(object.event(nullptr));

    // The direct event(nullptr) call above reached Probe and logged a line, which must not count
    // below.
    log.clear();
    EXPECT_FALSE(RyObject::sendEvent(&object, &other));
    EXPECT_FALSE(other.isAccepted());
    EXPECT_EQ(log, (Log{"O.event other"}));

    // Has to be on the heap, since handling the delete event deletes it.
    auto* doomed = new Probe(&log, &labels, "D");
    bool destroyed = false;
    // Sets a flag instead of logging, so the expected log below has no destroyed line.
    RyObject::connectLambda(doomed, &RyObject::destroyed, [&] { destroyed = true; });
    log.clear();
    RyDeferredDeleteEvent deleteEvent;
    // Reports true even though the receiver is gone on return; a caller must not touch it
    // afterwards.
    EXPECT_TRUE(RyObject::sendEvent(doomed, &deleteEvent));
    EXPECT_TRUE(destroyed);
    EXPECT_FALSE(RyObject::isAlive(doomed));
    EXPECT_EQ(log, (Log{"D.event 2", "D ~"}));
}

namespace {

// Logs the question before it throws or answers, so the log shows which filters were reached. A
// true answer stops the event before later filters and the receiver's event().
class Filter : public RyObject {
public:
    Filter(Log* log, std::string label, bool answer) : log_(log), label_(std::move(label)), answer_(answer) {}
    bool eventFilter(RyObject* /*watched*/, RyEvent* event) override
    {
        log_->push_back(label_ + " asked");
        if (throws) {
            throw std::runtime_error("filter failed");
        }
        return answer_ && event != nullptr;
    }
    bool throws = false;

private:
    Log* log_;
    std::string label_;
    bool answer_;
};

}  // namespace

TEST_F(RyObjectTest, EventFiltersLastInstalledFirst)
{
    Log log;
    Labels labels;
    Probe watched(&log, &labels, "W");
    Filter f1(&log, "F1", false);
    Filter f2(&log, "F2", false);
    watched.installEventFilter(&f1);
    watched.installEventFilter(&f2);
    // A null filter is ignored; the send below asks F2 and F1 alone.
    watched.installEventFilter(nullptr);

    RyEvent other(1000);
    EXPECT_FALSE(RyObject::sendEvent(&watched, &other));
    EXPECT_EQ(log, (Log{"F2 asked", "F1 asked", "W.event other"}));

    log.clear();
    Filter f3(&log, "F3", true);
    watched.removeEventFilter(&f2);
    // Installed last and answering true, so neither F1 nor the receiver is reached.
    watched.installEventFilter(&f3);
    EXPECT_TRUE(RyObject::sendEvent(&watched, &other));
    // Filtering an event makes sendEvent return true but does not mark the event as accepted.
    EXPECT_FALSE(other.isAccepted());
    EXPECT_EQ(log, (Log{"F3 asked"}));

    // A filter that died is skipped.
    log.clear();
    // f3 answers true and would otherwise stop the event before the cases below.
    watched.removeEventFilter(&f3);
    {
        // Would answer true if asked, so the false result below proves that it was skipped.
        auto* gone = new Filter(&log, "gone", true);
        watched.installEventFilter(gone);
        delete gone;
    }
    EXPECT_FALSE(RyObject::sendEvent(&watched, &other));
    EXPECT_EQ(log, (Log{"F1 asked", "W.event other"}));

    // An exception from a filter leaves sendEvent.
    log.clear();
    f1.throws = true;
    EXPECT_THROW(RyObject::sendEvent(&watched, &other), std::runtime_error);
    EXPECT_EQ(log, (Log{"F1 asked"}));
    EXPECT_FALSE(RyObject::applyEventFilters(nullptr, &other));
    // f1 still throws when asked, so a plain false shows that a null event is refused before
    // filters are consulted.
    EXPECT_FALSE(RyObject::applyEventFilters(&watched, nullptr));
}

TEST_F(RyObjectTest, FilterThreadRule)
{
    // A different record object carrying the calling thread's native id: the rule must compare
    // ids, not just record addresses.
    auto sameId = std::make_unique<Thread>(nullptr, "same id", true);
    auto otherId = objtest::recordOfAnotherThread("other id");
    Thread named("never started");  // native id 0, cached below without a map entry

    // Names the record that is current while an object is built, which becomes the object's
    // thread().
    enum class Under { Gone, Test, SameId, OtherId, Named };
    struct Case {
        const char* name;
        Under filter;
        Under watched;
        // Whether the filter may be asked about events of the watched object.
        bool used;
    };
    const Case cases[] = {
        {"no record on either side", Under::Gone, Under::Gone, true},
        {"the same record", Under::Test, Under::Test, true},
        {"two records with one non-zero native id", Under::SameId, Under::Test, true},
        {"two records with different ids", Under::OtherId, Under::Test, false},
        {"a record whose id is 0", Under::Named, Under::Test, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Log log;
        auto build = [&](Under under) {
            if (under == Under::Gone) {
                // "No record": the record the object was made under is destroyed.
                Thread temporary(nullptr, "temporary", true);
                // Declared after the record, so it is undone first. The record is destroyed on
                // return and the finished object is left without one.
                ScopedCurrentRecord scope(&temporary);
                return std::make_unique<Filter>(&log, "F", true);
            }
            Thread* chosen = under == Under::Test     ? record()
                             : under == Under::SameId ? sameId.get()
                             : under == Under::OtherId ? otherId.get()
                                                       : &named;
            // Ends when the lambda returns, so the sends below run under the fixture's record
            // again.
            ScopedCurrentRecord scope(chosen);
            return std::make_unique<Filter>(&log, "F", true);
        };
        auto filter = build(c.filter);
        auto watched = build(c.watched);
        EXPECT_EQ(filter->thread() == nullptr, c.filter == Under::Gone);
        watched->installEventFilter(filter.get());

        RyEvent other(1000);
        EXPECT_EQ(RyObject::sendEvent(watched.get(), &other), c.used);
        EXPECT_EQ(RyObject::applyEventFilter(filter.get(), watched.get(), &other), c.used);
        // Each call that reaches the filter logs one line: sendEvent and applyEventFilter make 2,
        // and a refused filter makes 0. The watched object is a Filter too, but nobody asks it.
        EXPECT_EQ(log.size(), c.used ? 2u : 0u);
    }
}

TEST_F(RyObjectTest, LivenessInsideDestruction)
{
    struct Child : RyObject {
        explicit Child(RyObject* parent, bool* parentAliveSeen) : RyObject(parent), seen(parentAliveSeen) {}
        // Runs inside the parent's destructor, which deletes its children, and records how the
        // parent looks from there.
        ~Child() override { *seen = RyObject::isAlive(parentAtBirth); }
        bool* seen;
        RyObject* parentAtBirth = nullptr;
    };
    // These start with the opposite of the expected results, so code that did not run fails the
    // test instead of passing by chance.
    bool parentAlive = true;
    bool senderAliveInDestroyed = true;
    // A non-null marker that is not dereferenced; it tells a slot that saw null from a slot that
    // did not run.
    RyObject* senderInSlot = reinterpret_cast<RyObject*>(1);
    auto* parent = new RyObject;
    auto* child = new Child(parent, &parentAlive);
    child->parentAtBirth = parent;
    RyObject observer;
    RyObject::connectWithContext(parent, &RyObject::destroyed, &observer, [&] {
        senderAliveInDestroyed = RyObject::isAlive(parent);
        senderInSlot = observer.currentSender();
    });
    delete parent;
    EXPECT_FALSE(parentAlive);
    EXPECT_FALSE(senderAliveInDestroyed);
    // Inside a destroyed slot the sender already counts as dead, so currentSender gives null
    // instead of a half-destroyed object.
    EXPECT_EQ(senderInSlot, nullptr);
}

TEST_F(RyObjectTest, ObjectReplacedAtTheSameAddress)
{
    alignas(RyObject) unsigned char storage[sizeof(RyObject)];
    RyObject* first = new (storage) RyObject;
    // The serial tells apart objects that follow each other at one address, which the pointer
    // cannot do.
    const std::uint64_t firstSerial = first->serial();
    EXPECT_TRUE(RyObject::isAlive(first, firstSerial));
    EXPECT_EQ(RyObject::serialOf(first), firstSerial);
    first->~RyObject();
    EXPECT_FALSE(RyObject::isAlive(first));
    // Zero stands for no live object at this address.
    EXPECT_EQ(RyObject::serialOf(first), 0u);

    RyObject* second = new (storage) RyObject;
    EXPECT_EQ(static_cast<void*>(second), static_cast<void*>(first));
    EXPECT_TRUE(RyObject::isAlive(second));
    // The address is live again, but under another serial, so a holder of the old pair is not
    // fooled by the new object.
    EXPECT_FALSE(RyObject::isAlive(second, firstSerial));
    EXPECT_NE(second->serial(), firstSerial);
    EXPECT_EQ(RyObject::ifAlive(second), second);
    second->~RyObject();
    EXPECT_EQ(RyObject::ifAlive(second), nullptr);
    EXPECT_FALSE(RyObject::isAlive(nullptr));
}

// A thread that found an object alive answers again without the set's lock
// while nothing left it; a destruction on another thread, and a new object
// at the same address, must still show once that thread has been heard of.
TEST_F(RyObjectTest, LivenessSeenOnOneThreadFollowsADestructionOnAnother)
{
    alignas(RyObject) unsigned char storage[sizeof(RyObject)];
    RyObject* first = new (storage) RyObject;
    const std::uint64_t firstSerial = first->serial();
    ASSERT_TRUE(RyObject::isAlive(first, firstSerial));
    // Asked a second time so that this thread may answer from what it remembers, which is the
    // state the destruction below must invalidate.
    ASSERT_TRUE(RyObject::isAlive(first, firstSerial));
    std::uint64_t secondSerial = 0;
    // The join orders the other thread's destruction and construction before the checks that
    // follow.
    std::thread([&] {
        first->~RyObject();
        secondSerial = (new (storage) RyObject)->serial();
    }).join();
    EXPECT_FALSE(RyObject::isAlive(first, firstSerial));
    EXPECT_EQ(RyObject::serialOf(storage), secondSerial);
    EXPECT_TRUE(RyObject::isAlive(storage, secondSerial));
    // The pointer must be laundered, because the object now in the storage was not created through
    // it.
    std::launder(reinterpret_cast<RyObject*>(storage))->~RyObject();
    EXPECT_FALSE(RyObject::isAlive(storage));
}

TEST_F(RyObjectTest, RecordReplacedAtTheSameAddress)
{
    alignas(Thread) unsigned char storage[sizeof(Thread)];
    Thread* first = new (storage) Thread(nullptr, "first", true);
    std::unique_ptr<RyObject> object;
    {
        ScopedCurrentRecord scope(first);
        object = std::make_unique<RyObject>();
    }
    EXPECT_EQ(object->thread(), first);
    first->~Thread();
    // Destroying a record detaches its objects instead of leaving them with a dangling pointer.
    EXPECT_EQ(object->thread(), nullptr);

    Thread* second = new (storage) Thread(nullptr, "second", true);
    EXPECT_EQ(static_cast<void*>(second), static_cast<void*>(first));
    // The new record has the old address but does not adopt the old record's object.
    EXPECT_EQ(object->thread(), nullptr);
    object.reset();
    // The object's destructor must not touch the unrelated record that now occupies the address.
    EXPECT_TRUE(second->objects().empty());
    second->~Thread();
}

TEST_F(RyObjectTest, ObjectWithoutRecordAndRecordObjectSet)
{
    std::unique_ptr<RyObject> orphan;
    {
        Thread temporary(nullptr, "temporary", true);
        // Leaves before the record does, so the record is no longer current when it is destroyed.
        ScopedCurrentRecord scope(&temporary);
        orphan = std::make_unique<RyObject>();
        EXPECT_EQ(orphan->thread(), &temporary);
        EXPECT_EQ(temporary.objects().count(orphan.get()), 1u);
    }
    EXPECT_EQ(orphan->thread(), nullptr);

    auto object = std::make_unique<RyObject>();
    RyObject* raw = object.get();
    EXPECT_EQ(record()->objects().count(raw), 1u);
    // raw is just a lookup key after this; the destructor has to take the object out of its
    // record's set.
    object.reset();
    EXPECT_EQ(record()->objects().count(raw), 0u);
}

namespace {

// Stands in for the calling thread's application: counts deliveries and
// answers `applicationAnswer`.
int applicationDeliveries = 0;
// Kept at namespace scope because the delivery hook is a plain function pointer and cannot capture
// state.
bool applicationAnswer = false;

// The return value says that the event was taken over; the answer for sendEvent goes through
// result.
bool fakeApplicationDelivery(RyObject* /*receiver*/, RyEvent* /*event*/, bool* result)
{
    ++applicationDeliveries;
    *result = applicationAnswer;
    return true;
}

}  // namespace

TEST_F(RyObjectTest, EventsGoThroughTheApplicationWhenThereIsOne)
{
    Log log;
    Labels labels;
    Probe parent(&log, &labels, "P");
    Filter filter(&log, "F", true);
    parent.installEventFilter(&filter);
    // Stays installed until it is replaced, so it is cleared below before the direct delivery is
    // checked.
    RyObjectRuntimeHooks::setApplicationDelivery(&fakeApplicationDelivery);
    applicationDeliveries = 0;

    struct Case {
        const char* name;
        bool answer;
    };
    // The false case matters: a false answer is final and does not fall back to the filter or to
    // event().
    for (const Case& c : {Case{"application answers true", true}, Case{"application answers false", false}}) {
        SCOPED_TRACE(c.name);
        applicationAnswer = c.answer;
        RyEvent other(1000);
        EXPECT_EQ(RyObject::sendEvent(&parent, &other), c.answer);
    }
    // Child events of addChild and removeChild take the same road.
    {
        RyObject child(&parent);
    }
    // Two sends from the loop, one event for adding the child and one for removing it: 2 + 1 + 1 =
    // 4.
    EXPECT_EQ(applicationDeliveries, 4);
    EXPECT_TRUE(log.empty());  // neither the filter nor event() was reached directly

    RyObjectRuntimeHooks::setApplicationDelivery(nullptr);
    RyEvent other(1000);
    EXPECT_TRUE(RyObject::sendEvent(&parent, &other));  // the filter answers now
    EXPECT_EQ(log, (Log{"F asked"}));
}
