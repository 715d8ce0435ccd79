/*
 * Carries an object from its entry into the live set to the last wait in its destructor, with its
 * tree, name, events and properties in between. A tree change updates the child list first, then
 * emits a signal, then delivers an event. Events go through the calling thread's application when
 * it takes them, else through the filters and then to the handler. Signals, filters and handlers
 * may delete objects, which is why liveness is tested again between many of these steps. Tests of
 * a pointer kept for later compare the serial stored beside it where there is one.
 */
#include "core/object/RyObject.h"

#include "core/object/RyChildEvent.h"
#include "core/object/RyEvent.h"
#include "core/object/RyLiveObjectSet.h"
#include "core/object/RyObjectRuntimeHooks.h"
#include "core/base/AtomicThread.h"
#include "core/base/RyLogStream.h"
#include "core/base/RyLogger.h"

#include <thread>
#include <unordered_set>

namespace {

std::uint64_t nextObjectSerial()
{
    // Starts at 1 because serial 0 stands for "no live object". Relaxed order is enough: the
    // numbers must only differ.
    static std::atomic<std::uint64_t> counter{1};
    return counter.fetch_add(1, std::memory_order_relaxed);
}

}  // namespace

// ---- liveness ------------------------------------------------------------------

bool RyObject::isAlive(const void* object)
{
    return serialOf(object) != 0;
}

bool RyObject::isAlive(const void* object, std::uint64_t serial)
{
    // Serial 0 is refused first: serialOf answers 0 for a dead address, so comparing alone would
    // report a dead object as alive.
    return serial != 0 && serialOf(object) == serial;
}

namespace {

// This thread's last sighting of a live object: `serial` was its entry while
// the set's removal count stood at `departures`. Handlers test the object
// they run for again and again; while nothing has left the set since, that
// answer stands without the lock. (An absent object is never remembered: one
// may enter at its address without any removal.)
struct LiveSighting {
    const void* object;
    std::uint64_t serial;
    std::uint64_t departures;
};
// The null object here never matches a query, because serialOf answers null before it looks at the
// sighting.
thread_local LiveSighting lastSighting{nullptr, 0, 0};

}  // namespace

std::uint64_t RyObject::serialOf(const void* object)
{
    if (object == nullptr) {
        return 0;
    }
    RyLiveObjectSet& live = RyLiveObjectSet::instance();
    // Acquire: a removal this thread has heard of (by any synchronisation)
    // is counted in what it reads here.
    if (lastSighting.object == object &&
        lastSighting.departures == live.departures.load(std::memory_order_acquire)) {
        // Example: an object seen with serial 7 at count 3 is answered 7 without the lock while
        // the count stays 3. Once anything leaves, the count is 4 and the set is searched again.
        return lastSighting.serial;
    }
    RyLiveObjectSet::SharedHold hold(live);
    const std::uint64_t serial = live.serialLocked(object);
    if (serial != 0) {
        // Steady under the shared hold: removals take the lock exclusively.
        lastSighting = LiveSighting{object, serial, live.departures.load(std::memory_order_relaxed)};
    }
    return serial;
}

RyObject* RyObject::aliveReceiver(const ISlotBase* slot)
{
    if (slot == nullptr) {
        return nullptr;
    }
    RyObject* receiver = slot->receiver();
    // The answer holds for the moment of the test only; nothing here keeps the receiver alive
    // afterwards.
    if (receiver == nullptr || !isAlive(receiver, slot->receiverSerial())) {
        return nullptr;
    }
    return receiver;
}

// False means the receiver is gone and nothing was written; true means its current sender has been
// set for the coming delivery.
bool RyObject::prepareDelivery_(RyObject* receiver, std::uint64_t receiverSerial, RyObject* sender,
                                std::uint64_t senderSerial)
{
    // One shared hold covers the test and the write: the receiver cannot pass
    // the first step of its destructor meanwhile.
    RyLiveObjectSet& live = RyLiveObjectSet::instance();
    RyLiveObjectSet::SharedHold hold(live);
    if (!live.aliveLocked(receiver, receiverSerial)) {
        return false;
    }
    // A sender that has died is recorded as null, and the delivery still goes ahead.
    RyObject* current = live.aliveLocked(sender, senderSerial) ? sender : nullptr;
    receiver->currentSender_.store(current, std::memory_order_release);
    return true;
}

bool RyObject::pinIfAlive_(RyObject* object)
{
    RyLiveObjectSet& live = RyLiveObjectSet::instance();
    RyLiveObjectSet::SharedHold hold(live);
    if (live.serialLocked(object) == 0) {
        return false;
    }
    // Raised while the shared hold keeps the object from leaving the set, so the destructor's
    // final wait is sure to see it. Each success needs one unpin_, or that wait never ends.
    object->pins_.fetch_add(1, std::memory_order_acq_rel);
    return true;
}

// ---- construction and destruction --------------------------------------------

RyObject::RyObject(RyObject* parent)
{
    {
        // This scope must close before the steps below: serialOf and addChild take the same lock,
        // which is not re-entrant, and thread-record locks may not be taken under it.
        RyLiveObjectSet& live = RyLiveObjectSet::instance();
        RyRwLock::WriteLocker hold(&live.lock);
        serial_ = nextObjectSerial();
        live.enterLocked(this, serial_);
    }

    // Attach as setParent does; onParentChanged is not called, the object is
    // still a plain RyObject here.
    parent_ = parent;
    // A null parent gives 0. Otherwise the serial lets setParent and the destructor tell this
    // parent from a later object at its address.
    parentSerial_ = serialOf(parent);
    if (parent != nullptr) {
        // Slots of childAdded see an object whose thread() is still null, as the thread is set
        // further down.
        parent->addChild(this);
    }

    ry::atomic::Thread* record = ry::atomic::Thread::currentThread();
    if (record == nullptr) {
        record = ry::atomic::Thread::fallbackCoreThread();
    }
    threadSerial_ = ry::atomic::Thread::attachObjectIfAlive(record, this);
    // On 0 the object joined no record, so threadRecord_ stays null and thread() answers null.
    if (threadSerial_ != 0) {
        threadRecord_ = record;
    }
}

// The order matters. Leaving the set first makes new liveness tests and pins fail. Children,
// parent and thread follow, then destroyed is emitted while the connection tables still exist, and
// only then are they cleared. Derived parts are already gone, so virtual calls on this object
// reach RyObject's own versions.
RyObject::~RyObject()
{
    {
        RyLiveObjectSet& live = RyLiveObjectSet::instance();
        RyRwLock::WriteLocker hold(&live.lock);
        live.leaveLocked(this);
    }
    markSenderDestroyed_(this);

    disconnectReceiver();

    // A child listed twice, or one that another child's destructor already
    // deleted, must not be deleted again: only children still alive as the
    // object that was listed are deleted, each once.
    std::vector<std::pair<RyObject*, std::uint64_t>> ownedChildren;
    ownedChildren.reserve(children_.size());
    {
        std::unordered_set<RyObject*> seen;
        for (RyObject* child : children_) {
            if (child != nullptr && seen.insert(child).second) {
                // For a list of A, B, A this yields A and B. A child that is already dead gets
                // serial 0, which isAlive refuses below.
                ownedChildren.emplace_back(child, serialOf(child));
            }
        }
    }
    // Emptied before the first delete, so code run by a child's destructor finds no half-deleted
    // list here.
    children_.clear();
    for (const auto& [child, childSerial] : ownedChildren) {
        if (!isAlive(child, childSerial)) {
            continue;
        }
        // Without a stored parent the child's destructor skips its detaching step. A child whose
        // parent is another object keeps it, and takes itself off that parent's list while dying.
        if (child->parent_ == this) {
            child->parent_ = nullptr;
        }
        delete child;
    }

    if (parent_ != nullptr) {
        RyObject* oldParent = parent_;
        // Cleared before removeChild runs, so slots of childRemoved already find parent() null.
        parent_ = nullptr;
        if (isAlive(oldParent, parentSerial_)) {
            oldParent->removeChild(this);
        }
    }

    if (threadRecord_ != nullptr &&
        ry::atomic::Thread::detachObjectIfAlive(threadRecord_, threadSerial_, this)) {
        threadRecord_ = nullptr;
    }

    destroyed();
    disconnectAll();

    // Threads that found this object alive before it left the set may still
    // be inside its connection tables (see disconnectReceiver).
    while (pins_.load(std::memory_order_acquire) != 0) {
        // The acquire load pairs with the decrement in unpin_, so the other threads' work on the
        // tables is finished before the members are freed.
        std::this_thread::yield();
    }
}

// ---- virtual operations ------------------------------------------------------

void RyObject::onObjectNameChanged(const RyString& /*newName*/) {}

bool RyObject::event(RyEvent* event)
{
    if (event == nullptr) {
        return false;
    }
    switch (event->type()) {
    case RyEvent::DeferredDelete:
        delete this;
        return true;
    case RyEvent::ChildAdded:
    case RyEvent::ChildRemoved:
        // A type 3 or 4 event of another class casts to null, which childEvent ignores, yet it is
        // still accepted and answered true. Only the event is touched after this call, so a hook
        // may delete the object.
        childEvent(dynamic_cast<RyChildEvent*>(event));
        event->setAccepted(true);
        return true;
    default:
        return false;
    }
}

bool RyObject::eventFilter(RyObject* /*watched*/, RyEvent* /*event*/)
{
    return false;
}

void RyObject::childEvent(RyChildEvent* event)
{
    if (event == nullptr) {
        return;
    }
    if (event->type() == RyEvent::ChildAdded) {
        onChildAdded(event->child());
    } else if (event->type() == RyEvent::ChildRemoved) {
        onChildRemoved(event->child());
    }
}

RyString RyObject::className() const
{
    return classNameText<RyObject>();
}

RyList<RyString> RyObject::classHierarchy() const
{
    // Ends the chain built by classHierarchyOf: a class C deriving directly from RyObject gets {C,
    // RyObject}.
    return RyList<RyString>{classNameText<RyObject>()};
}

void RyObject::addChild(RyObject* child)
{
    children_.append(child);
    childAdded(child);
    RyChildEvent event(RyEvent::ChildAdded, child);
    // Static and given only the address, because the signal above may have destroyed this object.
    deliverOwnEvent_(this, &event);
}

void RyObject::removeChild(RyObject* child)
{
    // In place: a parent of many children (a server and its sessions) pays
    // one scan per removal, not a copy of the whole list.
    for (std::size_t i = children_.size(); i-- > 0;) {
        if (children_[i] == child) {
            // Walking from the back keeps the indexes still to visit valid: [A, B, A] loses index
            // 2, then index 0, and leaves [B]. A forward walk would step over the entry that
            // slides into the gap.
            children_.removeAt(i);
        }
    }
    // Emitted even when the list did not hold the child.
    childRemoved(child);
    RyChildEvent event(RyEvent::ChildRemoved, child);
    deliverOwnEvent_(this, &event);
}

void RyObject::onChildAdded(RyObject* /*child*/) {}

void RyObject::onChildRemoved(RyObject* /*child*/) {}

void RyObject::onParentChanged(RyObject* /*newParent*/) {}

// ---- tree ----------------------------------------------------------------------

void RyObject::setParent(RyObject* newParent)
{
    // The parent's signals run slots, which may delete this object.
    const std::uint64_t self = serial_;
    if (parent_ != nullptr && isAlive(parent_, parentSerial_)) {
        parent_->removeChild(this);
        // Uses the serial copied to the stack, since reading serial_ would touch freed memory if a
        // slot deleted the object.
        if (!isAlive(this, self)) {
            return;
        }
    }
    // Until here parent() still answers the old parent; slots run by the new parent's addChild see
    // the new one.
    parent_ = newParent;
    parentSerial_ = serialOf(newParent);
    if (newParent != nullptr) {
        newParent->addChild(this);
        if (!isAlive(this, self)) {
            return;
        }
    }
    onParentChanged(newParent);
}

// ---- name property ---------------------------------------------------------------

void RyObject::registerObjectNameProperty()
{
    const RyString key("ObjectName");
    // The pointer is cast unchecked, so a caller must pass a RyString, as setProperty does by
    // comparing type names first.
    propertySetters_[key] = [this](const void* value) {
        setObjectName(*static_cast<const RyString*>(value));
    };
    propertyGetters_[key] = [this]() -> const void* { return &objectName_; };
    propertyTypes_[key] = RyString(ry::plat::typeNameOf<RyString>());
    // The qualified call records RyObject as owner even on a derived object, whose virtual
    // className() answers its own name.
    propertyOwners_[key] = RyObject::className();
}

void RyObject::setObjectName(const RyString& name)
{
    if (name == objectName_) {
        // Also ends recursion: a slot that sets the same name again stops here.
        return;
    }
    // The copy keeps the text steady while the hook and the slots run, even if they rename the
    // object or change the caller's string.
    const RyString newName = name;
    objectName_ = newName;
    onObjectNameChanged(newName);
    ObjectNameChanged(newName);
}

// ---- thread affinity ------------------------------------------------------------

ry::atomic::Thread* RyObject::thread() const
{
    return ry::atomic::Thread::isAlive(threadRecord_, threadSerial_) ? threadRecord_ : nullptr;
}

bool RyObject::bindToCallingThread_()
{
    ry::atomic::Thread* record = ry::atomic::Thread::currentThread();
    if (record == nullptr) {
        return false;
    }
    if (record == threadRecord_ && ry::atomic::Thread::isAlive(record, threadSerial_)) {
        return true;
    }
    // Thread-record locks are never taken under the live-object lock: join
    // the new record first, switch under the lock, then leave the old one.
    const std::uint64_t serial = ry::atomic::Thread::attachObjectIfAlive(record, this);
    if (serial == 0) {
        return false;
    }
    ry::atomic::Thread* const previous = threadRecord_;
    const std::uint64_t previousSerial = threadSerial_;
    {
        RyLiveObjectSet& live = RyLiveObjectSet::instance();
        RyRwLock::WriteLocker hold(&live.lock);
        // Record and serial change under one exclusive hold, so a reader with a shared hold never
        // pairs the new record with the old serial.
        threadRecord_ = record;
        threadSerial_ = serial;
    }
    if (previous != nullptr) {
        (void)ry::atomic::Thread::detachObjectIfAlive(previous, previousSerial, this);
    }
    return true;
}

// ---- events -----------------------------------------------------------------------

void RyObject::deliverOwnEvent_(RyObject* target, RyEvent* event)
{
    // A slot of the signal emitted just before may have deleted `target`.
    if (!isAlive(target)) {
        return;
    }
    bool result = false;
    // True means the delivery has been made; going on to the filters would handle the event twice.
    // The outcome in result is not needed, as callers get no answer.
    if (RyObjectRuntimeHooks::deliverThroughApplication(target, event, &result)) {
        return;
    }
    if (applyEventFilters(target, event)) {
        return;
    }
    // A filter may delete the target and still answer false.
    if (isAlive(target)) {
        target->event(event);
    }
}

bool RyObject::sendEvent(RyObject* receiver, RyEvent* event)
{
    if (receiver == nullptr || event == nullptr || !isAlive(receiver)) {
        return false;
    }
    bool result = false;
    // The return value says whether an application made the delivery, while result carries the
    // outcome of that delivery.
    if (RyObjectRuntimeHooks::deliverThroughApplication(receiver, event, &result)) {
        return result;
    }
    if (applyEventFilters(receiver, event)) {
        return true;
    }
    return isAlive(receiver) ? receiver->event(event) : false;
}

bool RyObject::threadRuleAllows_(const RyObject* filter, const RyObject* watched)
{
    const ThreadRef f = filter->threadRef_();
    const ThreadRef w = watched->threadRef_();
    const ry::atomic::Thread::Snapshot fs = ry::atomic::Thread::inspect(f.record, f.serial);
    const ry::atomic::Thread::Snapshot ws = ry::atomic::Thread::inspect(w.record, w.serial);
    // Only two live records can lead to a refusal; an object whose thread is gone or was never set
    // passes.
    if (!fs.alive || !ws.alive || f.record == w.record) {
        return true;
    }
    // Two records can share one native thread: ids 12 and 12 pass, 12 and 13 do not, and 0 with 0
    // fails because 0 never counts as a match.
    return fs.nativeId != 0 && fs.nativeId == ws.nativeId;
}

bool RyObject::applyEventFilters(RyObject* watched, RyEvent* event)
{
    if (watched == nullptr || event == nullptr || !isAlive(watched)) {
        return false;
    }
    // A filter may install or remove filters, or delete the watched object.
    const RyList<RyObject*> filters = watched->eventFilters_;
    // With three filters this visits 2, 1, 0; an empty list ends at once, before the unsigned
    // index is used.
    for (std::size_t i = filters.size(); i-- > 0;) {
        RyObject* filter = filters[i];
        // Tested anew on each round because an earlier filter may have deleted either object. A
        // filter removed meanwhile but still alive is asked all the same, since the copy lists it.
        if (filter == nullptr || !isAlive(filter) || !isAlive(watched)) {
            continue;
        }
        if (!threadRuleAllows_(filter, watched)) {
            continue;
        }
        if (filter->eventFilter(watched, event)) {
            return true;
        }
    }
    return false;
}

bool RyObject::applyEventFilter(RyObject* filter, RyObject* watched, RyEvent* event)
{
    if (filter == nullptr || watched == nullptr || event == nullptr) {
        return false;
    }
    // Liveness comes before the thread rule, which reads members of both objects.
    if (!isAlive(filter) || !isAlive(watched) || !threadRuleAllows_(filter, watched)) {
        return false;
    }
    return filter->eventFilter(watched, event);
}

bool RyObject::eventIfAlive(RyObject* object, RyEvent* event)
{
    // Covers a null object too, for which isAlive answers false.
    if (event == nullptr || !isAlive(object)) {
        return false;
    }
    return object->event(event);
}

void RyObject::installEventFilter(RyObject* filter)
{
    // Takes null and repeats as they come: null is skipped at delivery, and a filter installed
    // twice is asked twice until it takes the event.
    eventFilters_.append(filter);
}

void RyObject::removeEventFilter(RyObject* filter)
{
    RyList<RyObject*> kept;
    for (RyObject* entry : eventFilters_) {
        if (entry != filter) {
            kept.append(entry);
        }
    }
    // Replacing the list does not disturb an applyEventFilters in progress, which walks its own
    // copy.
    eventFilters_ = std::move(kept);
}

// ---- signals of RyObject ------------------------------------------------------------

void RyObject::destroyed()
{
    emitSignalByNameAndKey("destroyed", RySignalKey::of(&RyObject::destroyed));
}

void RyObject::childAdded(RyObject* child)
{
    emitSignalByNameAndKey("childAdded", RySignalKey::of(&RyObject::childAdded), child);
}

void RyObject::childRemoved(RyObject* child)
{
    emitSignalByNameAndKey("childRemoved", RySignalKey::of(&RyObject::childRemoved), child);
}

void RyObject::ObjectNameChanged(const RyString& name)
{
    // The argument type is deduced as RyString, so the emission holds its own copy of the name.
    emitSignalByNameAndKey("ObjectNameChanged", RySignalKey::of(&RyObject::ObjectNameChanged), name);
}

namespace {

constexpr const char* kRyObjectCategory = "ry.core.object.ryobject";

void warnAs(const char* function, const std::string& text)
{
    if (!RyLogger::instance().isEnabled(kRyObjectCategory, RyLogLevel::Warning)) {
        return;
    }
    // The entry names the calling property function, while file and line are those of this helper.
    RyLogStream(RyLogContext{__FILE__, __LINE__, function, RyLogLevel::Warning, kRyObjectCategory}) << text;
}

}  // namespace

RyAny RyObject::property(const RyString& name) const
{
    ensureObjectNameProperty_();
    ensureMetaTypesRegistered();
    const auto getter = propertyGetters_.find(name);
    // An empty std::function would throw when called, so such a getter is passed over and the
    // dynamic properties are tried.
    if (getter != propertyGetters_.end() && getter->second) {
        const auto type = propertyTypes_.find(name);
        if (type != propertyTypes_.end())
            return RyAny::fromVoidPtr(getter->second(), type->second.toStdString());
    }
    const auto dynamic = dynamicProperties_.find(name);
    if (dynamic != dynamicProperties_.end()) {
        // Reached only when no registered value was read, so a registered property hides a dynamic
        // one of the same name.
        return dynamic->second;
    }
    warnAs("RyObject::property", "Property not found: " + name.toStdString());
    return RyAny();
}

bool RyObject::setProperty(const RyString& name, const RyAny& value)
{
    ensureObjectNameProperty_();
    const auto setter = propertySetters_.find(name);
    const auto type = propertyTypes_.find(name);
    // Dynamic properties are not consulted: a name found only there ends in the warning below, as
    // does an empty value.
    if (setter != propertySetters_.end() && setter->second && type != propertyTypes_.end() && !value.isEmpty()) {
        const std::string target = type->second.toStdString();
        if (value.typeName() == target) {
            setter->second(value.data());
            return true;
        }
        if (value.canConvertTo(target)) {
            const RyAny converted = value.convert(target);
            // The setter casts its pointer unchecked, so the converted value must carry exactly
            // the registered type name and hold data; otherwise control falls through to the
            // warning.
            if (converted.typeName() == target && converted.data() != nullptr) {
                setter->second(converted.data());
                return true;
            }
        }
    }
    warnAs("RyObject::setProperty", "Property type mismatch: " + name.toStdString());
    return false;
}

RyString RyObject::propertyOwnerName_(const std::string& typeName)
{
    // Called by registerProperty: "class RyWidget" becomes "RyWidget", matching what className()
    // answers.
    return classNameFromTypeName(typeName);
}

bool RyObject::hasProperty(const RyString& name) const
{
    ensureObjectNameProperty_();
    // True does not promise that setProperty will work, since that reaches registered properties
    // only.
    return propertyGetters_.count(name) != 0 || dynamicProperties_.count(name) != 0;
}
