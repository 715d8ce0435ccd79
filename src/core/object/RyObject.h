// RyObject: the base class of every framework object.
//
// Each object has a name (the "ObjectName" property) and a small property
// registry; a place in a parent/child tree in which a parent owns and deletes
// its children; synchronous event delivery with per-object event filters;
// a class name and class hierarchy for run-time type tests by name (see
// RyClassName.h); membership in the process-wide live-object set; a thread
// affinity (the record of the thread that created it); and named signals with
// two connection tables, one by signal name and one by signal key.
//
// Threads. An object belongs to the thread that created it: its tree, its
// properties, its filters and its name are not locked and are changed and
// read on that thread only, and it is destroyed there. What any thread may do:
// test liveness (isAlive, serialOf), emit a signal, connect and disconnect
// (the connection tables are behind the object's objectLock), and call
// executeQueuedOnThread.
//
// Liveness. Every object gets a 64-bit serial, unique for the life of the
// process, when it enters the live-object set (construction) and leaves the
// set first thing in its destructor. isAlive(pointer) says only that an object
// lives at that address now; every step that keeps a pointer for later (a
// slot's receiver, an emission's sender, a pending delivery) tests
// (pointer, serial), so a new object built at a dead one's address is never
// mistaken for it.
//
// Signals. A signal is a non-virtual member function whose body is exactly
//     emitSignalByNameAndKey("name", RySignalKey::of(&Class::name), args...);
// which emits by name, then by key (the name is the function's name). The
// by-key emission is left out when a by-name slot deleted the sender. Connections by name are reached only by emissions by name,
// connections by key only by emissions by key. An emission copies the
// matching list under the sender's objectLock and runs it with no lock held,
// so a slot may emit, connect, disconnect or delete objects, its own sender
// included. The signal function's call owns the arguments for the whole
// emission (by name and by key); a slot called at once gets them by const
// reference, so only a callable taking one by value copies it, while a queued
// or blocking delivery keeps a copy of its own. A slot whose receiver has died
// is skipped. Exceptions thrown by a slot run directly (std::bad_function_call
// from an empty callable among them) leave the emission at that point and
// reach the emitting code.
//
// Lock order: an object's objectLock, then the live-object lock (shared),
// then a receiver's senderCountsMutex; the live-object lock is never taken
// while a senderCountsMutex is held, and no slot, filter or handler runs
// under any of them. Thread-record locks (AtomicThread.h) are never taken
// while the live-object lock is held.
//
// The object code reaches threads only through ry::atomic::Thread and loops
// only through RyObjectRuntimeHooks. Nothing here logs.
#pragma once

#include "core/object/ISlotBase.h"
#include "core/object/ITypedSlot.h"
#include "core/object/RyClassName.h"
#include "core/object/RyConnectionType.h"
#include "core/object/RySignalKey.h"
#include "core/object/SlotConnection.h"
#include "core/object/SlotFunction.h"
#include "core/object/SlotFunctionReceiver.h"
#include "core/base/RyMutex.h"
#include "core/base/RyRwLock.h"
#include "core/types/RyAny.h"
#include "core/types/RyList.h"
#include "core/types/RyString.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <type_traits>
#include <utility>
#include <vector>

class RyChildEvent;
class RyEvent;

namespace ry::atomic {
class Thread;
}

namespace ry::detail {
class RyPointerControl;
}

template <typename... Args>
class QueuedSlotCall;

class RyObject {
public:
    // Per receiver: its serial when counted and the number of connections.
    struct TallyEntry {
        std::uint64_t serial = 0;
        int count = 0;
    };
    using SenderTally = std::map<RyObject*, TallyEntry>;

    // Builds the object: enters the live-object set, attaches to `parent`
    // (which may be null; its addChild runs, emitting childAdded and
    // delivering a type-3 event to it), then takes the calling thread's
    // record as its thread (null when the thread has none). "ObjectName" is
    // in the property tables whenever they are read.
    explicit RyObject(RyObject* parent = nullptr);

    // Leaves the live-object set; removes the connections of live senders to
    // this object; deletes each distinct live child once, first to last;
    // detaches from a live parent (childRemoved and a type-4 event on it);
    // leaves its thread; emits "destroyed"; clears its own connections.
    virtual ~RyObject();

    RyObject(const RyObject&) = delete;
    RyObject& operator=(const RyObject&) = delete;

    // ---- virtual operations ------------------------------------------------

    // Called by setObjectName with the new name before "ObjectNameChanged" is
    // emitted. Empty here.
    virtual void onObjectNameChanged(const RyString& newName);

    // Type 2 deletes this object and answers true (nothing of the object may
    // be touched afterwards); types 3 and 4 go to childEvent, are marked
    // accepted and answer true; anything else, and null, answers false.
    virtual bool event(RyEvent* event);

    // Answers false here; a filter object overrides it to take events sent
    // to the objects it watches.
    virtual bool eventFilter(RyObject* watched, RyEvent* event);

    // Type 3 calls onChildAdded with the event's child, type 4 onChildRemoved;
    // nothing otherwise or for null.
    virtual void childEvent(RyChildEvent* event);

    // "RyObject" and {"RyObject"}; subclasses use RY_OBJECT_CLASS.
    virtual RyString className() const;
    virtual RyList<RyString> classHierarchy() const;

    // Appends `child` to children() (no check for null or duplicates), emits
    // childAdded(child) and, while this object is alive, delivers a type-3
    // RyChildEvent to it (through the calling thread's application when it
    // has one, else this object's filters, then event()).
    virtual void addChild(RyObject* child);

    // Erases every occurrence of `child` from children() (order of the others
    // kept; nothing happens to the list when it is absent), emits
    // childRemoved(child) and delivers a type-4 event as addChild does. The
    // child's parent() is not changed.
    virtual void removeChild(RyObject* child);

    // Empty hooks.
    virtual void onChildAdded(RyObject* child);
    virtual void onChildRemoved(RyObject* child);
    virtual void onParentChanged(RyObject* newParent);

    // ---- tree ---------------------------------------------------------------

    // Calls the current parent's removeChild (when it is still alive), stores
    // `newParent`, calls its addChild (when not null), then onParentChanged.
    // Setting the same parent again moves this object to the end of the
    // parent's children, with both signals and both events.
    void setParent(RyObject* newParent);

    RyObject* parent() const noexcept { return parent_; }
    const RyList<RyObject*>& children() const noexcept { return children_; }

    // ---- name property ------------------------------------------------------

    const RyString& objectName() const noexcept { return objectName_; }

    // Does nothing when `name` equals the current name (same bytes);
    // otherwise stores it, calls onObjectNameChanged, then emits
    // ObjectNameChanged(name).
    void setObjectName(const RyString& name);

    // The property tables. propertyGetters()[name]() answers the address of
    // the current value, whose type name (ry::plat::typeNameOf spelling, the
    // one RyAny records) is propertyTypes()[name], so
    // RyAny::fromVoidPtr(getter(), type) reads the property.
    const std::map<RyString, std::function<void(const void*)>>& propertySetters() const
    {
        ensureObjectNameProperty_();
        return propertySetters_;
    }
    const std::map<RyString, std::function<const void*()>>& propertyGetters() const
    {
        ensureObjectNameProperty_();
        return propertyGetters_;
    }
    const std::map<RyString, RyString>& propertyTypes() const
    {
        ensureObjectNameProperty_();
        return propertyTypes_;
    }
    const std::map<RyString, RyString>& propertyOwners() const
    {
        ensureObjectNameProperty_();
        return propertyOwners_;
    }
    const std::map<RyString, RyAny>& dynamicProperties() const noexcept { return dynamicProperties_; }
    std::map<RyString, RyAny>& dynamicProperties() noexcept { return dynamicProperties_; }

    // The registered property's value read through its getter, else the
    // dynamic property's value, else an empty value and, unless warnings of
    // "ry.core.object.ryobject" are off, the warning "Property not found:
    // <name>" (function "RyObject::property").
    RyAny property(const RyString& name) const;
    // Whether `name` is a registered or a dynamic property; never logs.
    bool hasProperty(const RyString& name) const;
    // Sets a registered property through its set path (compare, store,
    // hook, signal). A value of another type is converted to the registered
    // one through RyAny's conversions first. An unknown name, or a value
    // that cannot be converted, answers false, changes nothing and logs the
    // warning "Property type mismatch: <name>" in "ry.core.object.ryobject".
    bool setProperty(const RyString& name, const RyAny& value);

    // ---- thread affinity ----------------------------------------------------

    // The record of the thread that created this object while that record is
    // alive (the same record, not a new one at its address); else null.
    ry::atomic::Thread* thread() const;

    // ---- liveness -----------------------------------------------------------

    // True when an object lives at `object` now; false for null. One shared
    // hold of the live-object lock.
    static bool isAlive(const void* object);
    // True when the object living at `object` has serial `serial`.
    static bool isAlive(const void* object, std::uint64_t serial);
    // The serial of the object living at `object`, 0 when none does.
    static std::uint64_t serialOf(const void* object);

    // This object's serial (fixed at construction).
    std::uint64_t serial() const noexcept { return serial_; }

    // `object` when alive, else null.
    template <typename T>
    static T* ifAlive(T* object)
    {
        return isAlive(object) ? object : nullptr;
    }

    // The slot's receiver when it has one and that receiver (by address and
    // the serial recorded in the slot) is alive; else null.
    static RyObject* aliveReceiver(const ISlotBase* slot);

    // ---- events -------------------------------------------------------------

    // False when either is null or the receiver is dead. With an application
    // on the calling thread, its answer. Otherwise true when one of the
    // receiver's filters takes the event, else the receiver's event() while
    // it is still alive, else false. Exceptions from filters and handlers
    // reach the caller.
    static bool sendEvent(RyObject* receiver, RyEvent* event);

    // Offers `event` to the filters of `watched`, last installed first;
    // skips null and dead filters, every filter once `watched` has died, and
    // filters on another thread (both have live records that differ and do
    // not carry one non-zero native thread id). True as soon as one answers
    // true; false otherwise and when either argument is null or `watched` is
    // dead. Does not change `accepted`.
    static bool applyEventFilters(RyObject* watched, RyEvent* event);

    // One filter: false when any argument is null, either object is dead or
    // the thread rule above rejects the pair; else filter->eventFilter().
    static bool applyEventFilter(RyObject* filter, RyObject* watched, RyEvent* event);

    // object->event(event) when the object is alive and the event not null;
    // else false.
    static bool eventIfAlive(RyObject* object, RyEvent* event);

    // Appends `filter` to this object's filters (asked last installed first).
    void installEventFilter(RyObject* filter);
    // Removes every entry of `filter`.
    void removeEventFilter(RyObject* filter);
    const RyList<RyObject*>& eventFilters() const noexcept { return eventFilters_; }

    // ---- signals ------------------------------------------------------------

    // After the object left the live-object set and its thread.
    void destroyed();
    void childAdded(RyObject* child);
    void childRemoved(RyObject* child);
    void ObjectNameChanged(const RyString& name);

    // One emission to the by-key (emitSignal) or by-name (emitSignalByName)
    // connections of this object, owning its arguments. See the header
    // comment.
    template <typename... Args>
    void emitSignal(const RySignalKey& key, Args... args);
    template <typename... Args>
    void emitSignalByName(const RyString& name, Args... args);

    // The body of every signal: emitSignalByName(name, args...), then, unless
    // one of its slots deleted this object on this thread,
    // emitSignal(key, args...), both over the same arguments (slots see them
    // const). Nothing of a deleted sender is touched.
    template <typename... Args>
    void emitSignalByNameAndKey(const RyString& name, const RySignalKey& key, Args... args);
    // The same for a signal function's literal name: the name's text is made
    // only when by-name connections exist.
    template <typename... Args>
    void emitSignalByNameAndKey(const char* name, const RySignalKey& key, Args... args);

    // Delivers one emission of this object to the copied `connections`.
    template <typename... Args>
    void invokeSlots(std::vector<SlotConnection> connections, Args... args);

    // The sender of the last delivery to this object (null when that sender
    // was no longer alive); never reset.
    RyObject* currentSender() const noexcept { return currentSender_.load(std::memory_order_acquire); }

    // ---- connecting ---------------------------------------------------------

    // Appends a connection of `slot` (ownership taken; null is kept as an
    // inert entry) to the list of `key` / `name`, and counts it in the
    // receiver's senderCounts when the receiver is alive.
    void addSlot(const RySignalKey& key, std::unique_ptr<ISlotBase> slot, int type);
    void addSlotByName(const RyString& name, std::unique_ptr<ISlotBase> slot, int type);

    // `callable` (taking the signal's arguments) as a slot without receiver:
    // never skipped or removed because an object died; Auto always delivers
    // it at once. A null sender connects nothing.
    template <typename Sender, typename Class, typename... SignalArgs, typename Callable>
    static void connectLambda(Sender* sender, void (Class::*signal)(SignalArgs...), Callable&& callable,
                              RyConnectionType type = RyConnectionType::Auto);

    // `method` called on `receiver` with the signal's arguments.
    template <typename Sender, typename Class, typename... SignalArgs, typename Receiver, typename RClass,
              typename... MethodArgs>
    static void connectReceiver(Sender* sender, void (Class::*signal)(SignalArgs...), Receiver* receiver,
                                void (RClass::*method)(MethodArgs...),
                                RyConnectionType type = RyConnectionType::Auto);

    // `callable` with `context` as receiver: the context decides liveness,
    // thread and automatic removal; the callable is not passed the context.
    template <typename Sender, typename Class, typename... SignalArgs, typename Context, typename Callable>
    static void connectWithContext(Sender* sender, void (Class::*signal)(SignalArgs...), Context* context,
                                   Callable&& callable, RyConnectionType type = RyConnectionType::Auto);

    // ---- disconnecting ------------------------------------------------------

    // Removes from both tables of `sender` every connection whose slot's
    // receiver is `receiver`, and lowers the receiver's count when it is
    // alive. Nothing when `sender` is null.
    static void disconnect(RyObject* sender, RyObject* receiver);

    // Removes every connection of this object's signals and lowers the counts
    // of the live receivers.
    void disconnectAll();

    // Removes this object, as receiver, from every live sender that still
    // lists it. Used by the destructor.
    void disconnectReceiver();

    // Lowers, for each live receiver of `tally`, its count for `sender`
    // (erasing the entry when it reaches 0).
    static void releaseSenderCounts(RyObject* sender, const SenderTally& tally);

    // A copy of senderCounts: per sender, the connections from it whose slot
    // names this object as receiver.
    std::map<RyObject*, int> senderCounts() const;

    // The number of this object's connections (both tables) whose slot's
    // receiver is `receiver`.
    std::size_t connectionCountTo(const RyObject* receiver) const;

    // ---- cross-thread execution ---------------------------------------------

    // Posts `callable` to `target`'s thread; an empty callable does nothing.
    // Does not use any object.
    static void executeQueuedOnThread(ry::atomic::Thread* target, std::function<void()> callable);

    // Deletes this object later on its own thread's loop (through a
    // RyDeferredDeleteEvent), or through the calling thread's or the fallback
    // thread's loop when its own thread is gone; at once when no loop exists.
    // Any thread; calling it twice deletes the object once. The object stays
    // usable until then.
    void deleteLater();

protected:
    // Runs `callable` on `target`'s thread and returns once it has run (or has
    // been dropped). It runs at once on the calling thread when the target is
    // null, dead or not running, or is this object's thread (its live record,
    // else the calling thread's record), or shares a non-zero native id with
    // it; an empty callable run at once throws std::bad_function_call.
    void executeBlockingOnThread(ry::atomic::Thread* target, std::function<void()> callable);

    // Enters property `name` of type T, declared by class Owner, in the four
    // tables: the setter runs `setter` (the property's set path) with the
    // new value, the getter answers `member`'s address, the type is T's
    // variant name and the owner Owner's class name as className spells it
    // ("RyWidget"). A second registration of the name replaces all four.
    // Answers true, for the member's registration flag.
    template <typename Owner, typename T, typename Setter>
    bool registerProperty(const RyString& name, T* member, Setter setter)
    {
        ensureObjectNameProperty_();
        propertySetters_[name] = [setter](const void* value) { setter(*static_cast<const T*>(value)); };
        propertyGetters_[name] = [member]() -> const void* { return member; };
        propertyTypes_[name] = RyString(ry::plat::typeNameOf<T>());
        propertyOwners_[name] = propertyOwnerName_(ry::plat::typeNameOf<Owner>());
        return true;
    }

    // For an object made on a thread that had no record then (it took the
    // fallback core thread): makes the calling thread's record its thread,
    // leaving the old record's object set. Only on the thread that made the
    // object and before another thread uses it: thread() is read unlocked.
    // False, nothing changed, when the calling thread has no record.
    bool bindToCallingThread_();

private:
    template <typename...>
    friend class QueuedSlotCall;

    struct ThreadRef {
        ry::atomic::Thread* record = nullptr;
        std::uint64_t serial = 0;
    };

    // What an emission takes from its sender before the first delivery. The
    // sender's thread is looked up in the thread table only for the first
    // slot whose route depends on it (resolveEmitterThread_); slots without
    // a receiver never need it.
    struct Emitter {
        ThreadRef own;  // the sender's thread fields as the emission began
        bool threadResolved = false;
        ThreadRef thread;  // valid once threadResolved
        std::uint32_t nativeId = 0;
        RyObject* sender = nullptr;
        std::uint64_t senderSerial = 0;  // 0 when the sender was not alive
    };

    enum class Route { Now, Queue, Block };

    struct Plan {
        Route route = Route::Now;
        ry::atomic::Thread* target = nullptr;
        // Route::Now with the receiver's current sender already set in the
        // same hold that found it alive: invoke the slot directly.
        bool prepared = false;
    };

    // One frame per running by-name emission on this thread, so that a slot
    // deleting the sender stops the by-key emission that follows it.
    struct NamedEmissionFrame {
        const RyObject* sender = nullptr;
        bool senderDestroyed = false;
        NamedEmissionFrame* outer = nullptr;
    };

    class NamedEmissionScope {
    public:
        explicit NamedEmissionScope(const RyObject* sender);
        ~NamedEmissionScope();
        NamedEmissionScope(const NamedEmissionScope&) = delete;
        NamedEmissionScope& operator=(const NamedEmissionScope&) = delete;

    private:
        NamedEmissionFrame frame_;
    };

    // A shared hold of a connection table's lock for one emission's look-up:
    // a framework lock level like any other, but kept out of the per-thread
    // hold table, which only unlock() consults.
    class TableReadHold {
    public:
        explicit TableReadHold(RyRwLock& lock) : lock_(lock) { lock_.lockSharedRaw(); }
        ~TableReadHold() { lock_.unlockSharedRaw(); }
        TableReadHold(const TableReadHold&) = delete;
        TableReadHold& operator=(const TableReadHold&) = delete;

    private:
        RyRwLock& lock_;
    };

    void registerObjectNameProperty();
    // "ObjectName" enters the four tables the first time anything reads or
    // changes them: most objects never look, and the entry cost four
    // table nodes and their texts at every construction.
    void ensureObjectNameProperty_() const
    {
        if (!objectNamePropertyRegistered_) {
            objectNamePropertyRegistered_ = true;
            const_cast<RyObject*>(this)->registerObjectNameProperty();
        }
    }
    static RyString propertyOwnerName_(const std::string& typeName);
    static void deliverOwnEvent_(RyObject* target, RyEvent* event);
    ThreadRef threadRef_() const { return ThreadRef{threadRecord_, threadSerial_}; }
    static bool threadRuleAllows_(const RyObject* filter, const RyObject* watched);

    Emitter emitter_() const;
    static void resolveEmitterThread_(Emitter& emitter);
    static bool planDelivery_(Emitter& emitter, int type, RyObject* receiver, std::uint64_t receiverSerial,
                              Plan* plan);
    static bool prepareDelivery_(RyObject* receiver, std::uint64_t receiverSerial, RyObject* sender,
                                 std::uint64_t senderSerial);
    static void executeBlockingWithReference_(ry::atomic::Thread* target, ry::atomic::Thread* reference,
                                              std::function<void()> callable);
    static void addSenderCount_(RyObject* sender, RyObject* receiver, std::uint64_t receiverSerial);
    static void releaseSenderCount_(RyObject* sender, RyObject* receiver, std::uint64_t receiverSerial, int count);
    static NamedEmissionFrame*& topNamedEmission_();
    static bool senderLostInNamedEmission_(const RyObject* sender);
    static void markSenderDestroyed_(const RyObject* sender);
    void unpin_() noexcept { pins_.fetch_sub(1, std::memory_order_acq_rel); }
    static bool pinIfAlive_(RyObject* object);

    // The emissions over borrowed arguments; Args is always given explicitly.
    template <typename... Args>
    void emitByKey_(const RySignalKey& key, const std::type_identity_t<Args>&... args);
    template <typename... Args>
    void emitByName_(const RyString& name, const std::type_identity_t<Args>&... args);
    template <typename... Args>
    void deliver_(const std::vector<SlotConnection>& connections, const std::type_identity_t<Args>&... args);

    template <typename Table, typename Key>
    void addConnection_(Table& table, std::atomic<std::uint32_t>& signals, const Key& key,
                        std::unique_ptr<ISlotBase> slot, int type);

    // Filled with "ObjectName" on first use (ensureObjectNameProperty_).
    mutable std::map<RyString, std::function<void(const void*)>> propertySetters_;
    mutable std::map<RyString, std::function<const void*()>> propertyGetters_;
    mutable std::map<RyString, RyString> propertyTypes_;
    mutable std::map<RyString, RyString> propertyOwners_;
    std::map<RyString, RyAny> dynamicProperties_;
    RyList<RyObject*> eventFilters_;
    RyString objectName_;
    mutable bool objectNamePropertyRegistered_ = false;  // owner thread, as the tables
    RyObject* parent_ = nullptr;
    RyList<RyObject*> children_;

    mutable RyRwLock objectLock_{0};
    std::map<RyString, SlotConnectionList> slotsByName_;     // guarded by objectLock_
    std::map<RySignalKey, SlotConnectionList> slotsByKey_;   // guarded by objectLock_
    // The two tables' sizes, stored under objectLock_ whenever they change:
    // an emission to a table with no signal in it ends without the lock.
    // (A connection made meanwhile on another thread is missed exactly as if
    // the emission had taken the lock first.)
    std::atomic<std::uint32_t> namedSignals_{0};
    std::atomic<std::uint32_t> keyedSignals_{0};

    mutable RyMutex senderCountsMutex_{0};
    std::map<RyObject*, int> senderCounts_;  // guarded by senderCountsMutex_

    // Written by deliveries, possibly from several threads.
    std::atomic<RyObject*> currentSender_{nullptr};

    // Fixed at construction (or moved by bindToCallingThread_, under the
    // live-object lock); cleared in the destructor after the object left the
    // live-object set, so readers holding the live-object lock see a stable
    // value.
    ry::atomic::Thread* threadRecord_ = nullptr;
    std::uint64_t threadSerial_ = 0;

    std::uint64_t serial_ = 0;        // assigned when entering the live-object set
    // serial_ while the object is in the live-object set, 0 once it left;
    // written under that set's exclusive lock (RyLiveObjectSet), read by the
    // object's own emissions without it.
    friend class RyLiveObjectSet;
    std::atomic<std::uint64_t> liveSerial_{0};
    std::uint64_t parentSerial_ = 0;  // serial of parent_ when it was stored

    // Other threads that found this object alive and still touch its
    // connection tables; the destructor waits for them before freeing.
    std::atomic<int> pins_{0};

    // This object's RyPointer record once one was made (RyPointer.cpp):
    // the hold is written under the pointer table's mutex, the published
    // address read by any thread without it.
    friend class ry::detail::RyPointerControl;
    std::shared_ptr<ry::detail::RyPointerControl> pointerControlHold_;
    mutable std::atomic<ry::detail::RyPointerControl*> pointerControl_{nullptr};
};

// A name-based connection of `callable` (a slot without receiver) to the
// signal named `name` of `sender`. Args is empty unless given explicitly.
template <typename... Args>
void connectToFunctionSlot(RyObject* sender, const RyString& name,
                           std::type_identity_t<std::function<void(const Args&...)>> callable,
                           RyConnectionType type = RyConnectionType::Auto)
{
    if (sender == nullptr) {
        return;
    }
    sender->addSlotByName(name, std::make_unique<SlotFunction<Args...>>(std::move(callable)),
                          static_cast<int>(type));
}

// The one-int form ("readyReadStdOut", "readyReadStdErr", "processTerminated").
void connectToFunctionSlotInt(RyObject* sender, const RyString& name, std::function<void(int)> callable,
                              RyConnectionType type = RyConnectionType::Auto);

#include "core/object/QueuedSlotCall.h"

// ---- template definitions ---------------------------------------------------

template <typename... Args>
void RyObject::emitSignal(const RySignalKey& key, Args... args)
{
    emitByKey_<Args...>(key, args...);
}

template <typename... Args>
void RyObject::emitSignalByName(const RyString& name, Args... args)
{
    emitByName_<Args...>(name, args...);
}

template <typename... Args>
void RyObject::emitSignalByNameAndKey(const RyString& name, const RySignalKey& key, Args... args)
{
    emitByName_<Args...>(name, args...);
    // `this` may be gone now: only its address is compared.
    if (senderLostInNamedEmission_(this)) {
        return;
    }
    emitByKey_<Args...>(key, args...);
}

template <typename... Args>
void RyObject::emitSignalByNameAndKey(const char* name, const RySignalKey& key, Args... args)
{
    if (namedSignals_.load(std::memory_order_relaxed) != 0) {
        emitByName_<Args...>(RyString(name), args...);
        // `this` may be gone now: only its address is compared.
        if (senderLostInNamedEmission_(this)) {
            return;
        }
    } else {
        // What the by-name emission does before it finds no connection.
        (void)senderLostInNamedEmission_(this);
    }
    emitByKey_<Args...>(key, args...);
}

template <typename... Args>
void RyObject::invokeSlots(std::vector<SlotConnection> connections, Args... args)
{
    deliver_<Args...>(connections, args...);
}

template <typename... Args>
void RyObject::emitByKey_(const RySignalKey& key, const std::type_identity_t<Args>&... args)
{
    if (keyedSignals_.load(std::memory_order_relaxed) == 0) {
        return;
    }
    SlotConnectionList connections;
    {
        TableReadHold hold(objectLock_);
        const auto it = slotsByKey_.find(key);
        if (it == slotsByKey_.end()) {
            return;
        }
        connections = it->second;
    }
    if (connections) {
        deliver_<Args...>(*connections, args...);
    }
}

template <typename... Args>
void RyObject::emitByName_(const RyString& name, const std::type_identity_t<Args>&... args)
{
    (void)senderLostInNamedEmission_(this);
    if (namedSignals_.load(std::memory_order_relaxed) == 0) {
        return;
    }
    SlotConnectionList connections;
    {
        TableReadHold hold(objectLock_);
        const auto it = slotsByName_.find(name);
        if (it == slotsByName_.end()) {
            return;
        }
        connections = it->second;
    }
    if (!connections) {
        return;
    }
    NamedEmissionScope scope(this);
    deliver_<Args...>(*connections, args...);
}

template <typename... Args>
void RyObject::deliver_(const std::vector<SlotConnection>& connections, const std::type_identity_t<Args>&... args)
{
    // Everything needed from the sender is taken now: a slot may delete it.
    // `connections` holds every slot's owner until the loop ends.
    Emitter emitter = emitter_();
    for (const SlotConnection& connection : connections) {
        ITypedSlot<Args...>* typed = ITypedSlot<Args...>::over(connection.slot);
        RyObject* receiver = typed != nullptr ? typed->receiver() : nullptr;
        const std::uint64_t receiverSerial = receiver != nullptr ? typed->receiverSerial() : 0;
        if (receiver == nullptr && connection.type != static_cast<int>(RyConnectionType::Queued) &&
            connection.type != static_cast<int>(RyConnectionType::Blocking)) {
            // No receiver, so no thread to route to: what planDelivery_
            // answers for it, without the call.
            if (typed != nullptr) {
                typed->invoke(args...);
            }
            continue;
        }
        Plan plan;
        if (!planDelivery_(emitter, connection.type, receiver, receiverSerial, &plan)) {
            continue;
        }
        switch (plan.route) {
        case Route::Now:
            // Without a receiver there is nothing to prepare.
            if (plan.prepared || receiver == nullptr) {
                if (typed != nullptr) {
                    typed->invoke(args...);
                }
            } else {
                QueuedSlotCall<Args...>::deliver(connection.slot, receiver, receiverSerial, emitter.sender,
                                                 emitter.senderSerial, args...);
            }
            break;
        case Route::Queue:
            executeQueuedOnThread(plan.target,
                                  QueuedSlotCall<Args...>(connection.slot, connection.owner, receiver,
                                                          receiverSerial, emitter.sender, emitter.senderSerial,
                                                          args...));
            break;
        case Route::Block:
            resolveEmitterThread_(emitter);
            executeBlockingWithReference_(plan.target, emitter.thread.record,
                                          QueuedSlotCall<Args...>(connection.slot, connection.owner, receiver,
                                                                  receiverSerial, emitter.sender,
                                                                  emitter.senderSerial, args...));
            break;
        }
    }
}

template <typename Table, typename Key>
void RyObject::addConnection_(Table& table, std::atomic<std::uint32_t>& signals, const Key& key,
                              std::unique_ptr<ISlotBase> slot, int type)
{
    // One slot has at most one receiver: counted without a tally table.
    RyObject* counted = nullptr;
    std::uint64_t countedSerial = 0;
    {
        RyRwLock::WriteLocker hold(&objectLock_);
        std::shared_ptr<ISlotBase> owner(std::move(slot));
        ISlotBase* raw = owner.get();
        if (raw != nullptr) {
            RyObject* receiver = raw->receiver();
            if (receiver != nullptr && isAlive(receiver, raw->receiverSerial())) {
                counted = receiver;
                countedSerial = raw->receiverSerial();
            }
        }
        editableSlotConnections(table[key]).push_back(SlotConnection{raw, std::move(owner), type});
        signals.store(static_cast<std::uint32_t>(table.size()), std::memory_order_relaxed);
    }
    if (counted != nullptr)
        addSenderCount_(this, counted, countedSerial);
}

template <typename Sender, typename Class, typename... SignalArgs, typename Callable>
void RyObject::connectLambda(Sender* sender, void (Class::*signal)(SignalArgs...), Callable&& callable,
                             RyConnectionType type)
{
    static_assert(std::is_base_of_v<Class, Sender>, "the signal must belong to the sender's class");
    if (sender == nullptr) {
        return;
    }
    using Slot = SlotFunction<std::remove_cvref_t<SignalArgs>...>;
    std::function<void(const std::remove_cvref_t<SignalArgs>&...)> function(std::forward<Callable>(callable));
    static_cast<RyObject*>(sender)->addSlot(RySignalKey::of(signal), std::make_unique<Slot>(std::move(function)),
                                            static_cast<int>(type));
}

template <typename Sender, typename Class, typename... SignalArgs, typename Receiver, typename RClass,
          typename... MethodArgs>
void RyObject::connectReceiver(Sender* sender, void (Class::*signal)(SignalArgs...), Receiver* receiver,
                               void (RClass::*method)(MethodArgs...), RyConnectionType type)
{
    static_assert(std::is_base_of_v<Class, Sender>, "the signal must belong to the sender's class");
    static_assert(std::is_base_of_v<RClass, Receiver>, "the method must belong to the receiver's class");
    if (sender == nullptr) {
        return;
    }
    using Slot = SlotMethodReceiver<Receiver, void (RClass::*)(MethodArgs...), std::remove_cvref_t<SignalArgs>...>;
    static_cast<RyObject*>(sender)->addSlot(RySignalKey::of(signal), std::make_unique<Slot>(receiver, method),
                                            static_cast<int>(type));
}

template <typename Sender, typename Class, typename... SignalArgs, typename Context, typename Callable>
void RyObject::connectWithContext(Sender* sender, void (Class::*signal)(SignalArgs...), Context* context,
                                  Callable&& callable, RyConnectionType type)
{
    static_assert(std::is_base_of_v<Class, Sender>, "the signal must belong to the sender's class");
    static_assert(std::is_base_of_v<RyObject, Context>, "the context must be an RyObject");
    if (sender == nullptr) {
        return;
    }
    using Slot = SlotFunctionReceiver<Context, std::remove_cvref_t<SignalArgs>...>;
    std::function<void(const std::remove_cvref_t<SignalArgs>&...)> function(std::forward<Callable>(callable));
    static_cast<RyObject*>(sender)->addSlot(RySignalKey::of(signal),
                                            std::make_unique<Slot>(context, std::move(function)),
                                            static_cast<int>(type));
}
