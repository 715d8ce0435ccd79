// The signal machinery of RyObject: connecting, delivery planning,
// disconnecting and the receivers' sender counts.

#include "core/object/RyLiveObjectSet.h"
#include "core/object/RyObject.h"
#include "core/object/RyObjectRuntimeHooks.h"
#include "core/base/AtomicThread.h"
#include "core/base/RyMutexLocker.h"

#include <algorithm>
#include <iterator>

using ry::atomic::Thread;

// ---- by-name emissions whose sender died --------------------------------------

namespace {

// Set when a by-name emission ends after one of its slots deleted the sender
// on this thread; read (and cleared) by the by-key emission that the same
// signal function makes next.
thread_local const RyObject* senderLostMarker = nullptr;

}  // namespace

// Pushes this scope's frame onto the calling thread's chain, with `outer` keeping the frame it
// covers. The frame lives inside the scope, so scopes must end on the same thread, in the reverse
// order of their creation.
RyObject::NamedEmissionScope::NamedEmissionScope(const RyObject* sender)
{
    frame_.sender = sender;
    frame_.outer = topNamedEmission_();
    topNamedEmission_() = &frame_;
}

// Pops the frame first, then leaves the sender's address for senderLostInNamedEmission_. The
// object is gone by then, so the address is only ever compared, never followed.
RyObject::NamedEmissionScope::~NamedEmissionScope()
{
    topNamedEmission_() = frame_.outer;
    if (frame_.senderDestroyed) {
        senderLostMarker = frame_.sender;
    }
}

RyObject::NamedEmissionFrame*& RyObject::topNamedEmission_()
{
    thread_local NamedEmissionFrame* top = nullptr;
    return top;
}

// Walks the whole chain, because one sender can be emitting at several depths. If A's slot emits
// from B, whose slot emits from A again and deletes A, the first and third frames are marked and
// B's is not. Frames of other threads are not reached.
void RyObject::markSenderDestroyed_(const RyObject* sender)
{
    for (NamedEmissionFrame* frame = topNamedEmission_(); frame != nullptr; frame = frame->outer) {
        if (frame->sender == sender) {
            frame->senderDestroyed = true;
        }
    }
}

bool RyObject::senderLostInNamedEmission_(const RyObject* sender)
{
    const bool lost = senderLostMarker == sender;
    // Cleared on a mismatch too, so a marker is good for one question and cannot match a later
    // object built at the same address.
    senderLostMarker = nullptr;
    return lost;
}

// ---- connecting -----------------------------------------------------------------

void RyObject::addSlot(const RySignalKey& key, std::unique_ptr<ISlotBase> slot, int type)
{
    // Each table travels with its own counter: keyedSignals_ here, namedSignals_ for names.
    // disconnect stores the table sizes in the same pairs, so they must not be crossed.
    addConnection_(slotsByKey_, keyedSignals_, key, std::move(slot), type);
}

void RyObject::addSlotByName(const RyString& name, std::unique_ptr<ISlotBase> slot, int type)
{
    addConnection_(slotsByName_, namedSignals_, name, std::move(slot), type);
}

namespace {

// Calls change(receiver, count) for each receiver of `tally` that is still the
// object it counted. The receiver is tested and changed under one shared hold
// of the live set, so it cannot be freed in between.
template <typename Change>
void forEachLiveReceiver(const RyObject::SenderTally& tally, Change change)
{
    RyLiveObjectSet& live = RyLiveObjectSet::instance();
    RyLiveObjectSet::SharedHold hold(live);
    for (const auto& [receiver, entry] : tally) {
        // The serial rejects a new object at a reused address. Counts of zero or less are skipped
        // because lowerSenderCount subtracts them: -1 against a stored 2 would give 3.
        if (receiver == nullptr || entry.count <= 0 || !live.aliveLocked(receiver, entry.serial)) {
            continue;
        }
        change(receiver, entry.count);
    }
}

}  // namespace

// Adds one connection to the receiver's count for `sender`; a first connection starts from zero.
// The live set is held before senderCountsMutex_, the order the release functions also use, and a
// receiver already gone is left uncounted.
void RyObject::addSenderCount_(RyObject* sender, RyObject* receiver, std::uint64_t receiverSerial)
{
    RyLiveObjectSet& live = RyLiveObjectSet::instance();
    RyLiveObjectSet::SharedHold hold(live);
    if (!live.aliveLocked(receiver, receiverSerial))
        return;
    RyMutexLocker counts(&receiver->senderCountsMutex_);
    receiver->senderCounts_[sender] += 1;
}

void connectToFunctionSlotInt(RyObject* sender, const RyString& name, std::function<void(int)> callable,
                              RyConnectionType type)
{
    connectToFunctionSlot<int>(sender, name, std::move(callable), type);
}

// ---- delivery ---------------------------------------------------------------------

RyObject::Emitter RyObject::emitter_() const
{
    Emitter emitter;
    emitter.sender = const_cast<RyObject*>(this);
    // Taken together with the address, so planDelivery_ can later tell whether the sender is still
    // this object after an earlier slot may have deleted it.
    emitter.senderSerial = liveSerial_.load(std::memory_order_acquire);
    emitter.own = ThreadRef{threadRecord_, threadSerial_};
    return emitter;
}

// Finds the thread an automatic connection compares with: the sender's own while it is alive,
// otherwise the calling one. It works from the copies in `emitter`, so the sender itself is not
// touched.
void RyObject::resolveEmitterThread_(Emitter& emitter)
{
    if (emitter.threadResolved) {
        return;
    }
    // Set before the lookups, so even a failed resolution is not repeated for the next slot of the
    // same emission.
    emitter.threadResolved = true;
    const Thread::Snapshot own = Thread::inspect(emitter.own.record, emitter.own.serial);
    if (own.alive) {
        emitter.thread = emitter.own;
        emitter.nativeId = own.nativeId;
        return;
    }
    Thread* current = Thread::currentThread();
    const Thread::Snapshot seen = Thread::inspect(current);
    if (seen.alive) {
        emitter.thread = ThreadRef{current, seen.serial};
        emitter.nativeId = seen.nativeId;
    }
}

// Chooses how one slot is called. It answers false only when a non-null receiver is no longer the
// object that was connected; otherwise the plan has a route. Cases that need no thread lookup for
// the receiver are settled under the live-set hold, the rest by the thread's state afterwards.
bool RyObject::planDelivery_(Emitter& emitter, int type, RyObject* receiver, std::uint64_t receiverSerial,
                             Plan* plan)
{
    const auto kind = static_cast<RyConnectionType>(type);
    // `type` arrives as a plain int, so any value other than the three explicit kinds is handled
    // as automatic.
    const bool automatic =
        kind != RyConnectionType::Direct && kind != RyConnectionType::Queued && kind != RyConnectionType::Blocking;
    ThreadRef receiverThread;
    if (receiver != nullptr) {
        if (automatic) {
            // Done before the hold below is taken, which keeps the thread lookups out of the time
            // the live set is locked.
            resolveEmitterThread_(emitter);
        }
        // Test and read under one shared hold: the receiver cannot be freed
        // between the two.
        RyLiveObjectSet& live = RyLiveObjectSet::instance();
        RyLiveObjectSet::SharedHold hold(live);
        if (!live.aliveLocked(receiver, receiverSerial)) {
            return false;
        }
        receiverThread = receiver->threadRef_();
        // A receiver without a thread, or on the emitter's own, is called
        // now whatever the thread table says (see below), so it is prepared
        // in this hold instead of a second one.
        const bool sameThread = receiverThread.record == emitter.thread.record &&
                                receiverThread.serial == emitter.thread.serial;
        if (kind == RyConnectionType::Direct ||
            (automatic && (receiverThread.record == nullptr || receiverThread.serial == 0 || sameThread))) {
            // An earlier slot may have deleted the sender; the receiver then gets null as its
            // current sender instead of a dangling pointer.
            RyObject* current = live.aliveLocked(emitter.sender, emitter.senderSerial) ? emitter.sender : nullptr;
            receiver->currentSender_.store(current, std::memory_order_release);
            plan->route = Route::Now;
            // Tells the caller that currentSender_ is already stored. This is the only path in
            // this function that stores it.
            plan->prepared = true;
            return true;
        }
    }
    const Thread::Snapshot seen = Thread::inspect(receiverThread.record, receiverThread.serial);
    // A finished thread becomes a null target. Queued and blocking deliveries keep their route
    // with that null target, while an automatic one falls back to a call now.
    plan->target = seen.alive ? receiverThread.record : nullptr;

    switch (kind) {
    case RyConnectionType::Direct:
        plan->route = Route::Now;
        return true;
    case RyConnectionType::Queued:
        plan->route = Route::Queue;
        return true;
    case RyConnectionType::Blocking:
        plan->route = Route::Block;
        return true;
    default:
        break;
    }
    // Auto compares against the sender's thread affinity, not against the
    // thread that happens to emit.
    if (plan->target == nullptr) {
        plan->route = Route::Now;
        return true;
    }
    resolveEmitterThread_(emitter);
    // The serial is compared as well as the record, so a record reused for another thread does not
    // pass for the emitter's.
    const bool sameRecord = plan->target == emitter.thread.record && seen.serial == emitter.thread.serial;
    // Two records may stand for one native thread. With ids 41 and 41 the slot is called now; with
    // 0 and 0 it is queued, since zero means no match.
    const bool sameNativeThread =
        emitter.thread.record != nullptr && seen.nativeId != 0 && seen.nativeId == emitter.nativeId;
    plan->route = (sameRecord || sameNativeThread) ? Route::Now : Route::Queue;
    return true;
}

void RyObject::executeQueuedOnThread(Thread* target, std::function<void()> callable)
{
    if (!callable) {
        return;
    }
    RyObjectRuntimeHooks::queue(target, std::move(callable));
}

void RyObject::deleteLater()
{
    RyObjectRuntimeHooks::deleteLater(this);
}

void RyObject::executeBlockingOnThread(Thread* target, std::function<void()> callable)
{
    Thread* reference = thread();
    if (reference == nullptr) {
        // An object without a thread counts the calling thread as its own, so a blocking call
        // aimed at that thread runs inline rather than waiting for itself.
        reference = Thread::currentThread();
    }
    executeBlockingWithReference_(target, reference, std::move(callable));
}

void RyObject::executeBlockingWithReference_(Thread* target, Thread* reference, std::function<void()> callable)
{
    const Thread::Snapshot seen = Thread::inspect(target);
    // Runs inline on the calling thread when the target is missing, finished or not running, since
    // nothing there could take the callable, and when it is the reference thread, which would wait
    // for itself.
    bool runNow = target == nullptr || !seen.alive || !seen.running || target == reference;
    if (!runNow && reference != nullptr) {
        const std::uint32_t referenceId = Thread::inspect(reference).nativeId;
        runNow = seen.nativeId != 0 && seen.nativeId == referenceId;
    }
    if (runNow) {
        callable();
        return;
    }
    RyObjectRuntimeHooks::block(target, reference, std::move(callable));
}

// ---- disconnecting ----------------------------------------------------------------

void RyObject::disconnect(RyObject* sender, RyObject* receiver)
{
    if (sender == nullptr) {
        return;
    }
    // Removed slots are freed after the lock is released: a slot's callable
    // may own objects whose destructors disconnect from this sender.
    std::vector<SlotConnection> removed;
    std::uint64_t receiverSerial = 0;
    int removedCount = 0;
    {
        RyRwLock::WriteLocker hold(&sender->objectLock_);
        // Read before the connections go, so that the later release can recognise the receiver and
        // miss a new object at its address.
        receiverSerial = serialOf(receiver);
        auto matches = [receiver](const SlotConnection& connection) {
            return connection.slot != nullptr && connection.slot->receiver() == receiver;
        };
        // Counted first: the removed entries get their room at once.
        std::size_t total = 0;
        auto tally = [&](const auto& table) {
            for (const auto& [key, list] : table)
                total += static_cast<std::size_t>(std::count_if(list->begin(), list->end(), matches));
        };
        tally(sender->slotsByName_);
        tally(sender->slotsByKey_);
        if (total == 0)
            return;
        removed.reserve(total);
        auto sweep = [&](auto& table) {
            for (auto it = table.begin(); it != table.end();) {
                // An emission may still walk this list: the entries are
                // copied out, and a new list takes the old one's place.
                const std::vector<SlotConnection>& list = *it->second;
                const auto matching = static_cast<std::size_t>(std::count_if(list.begin(), list.end(), matches));
                if (matching == 0) {
                    ++it;
                    continue;
                }
                std::vector<SlotConnection> kept;
                kept.reserve(list.size() - matching);
                for (const SlotConnection& connection : list) {
                    if (matches(connection)) {
                        // The copy shares the slot, so dropping the old list below does not
                        // destroy the callable while objectLock_ is held.
                        removed.push_back(connection);
                        ++removedCount;
                    } else {
                        kept.push_back(connection);
                    }
                }
                if (kept.empty()) {
                    // A signal without connections loses its entry, so the table size stays the
                    // number of connected signals, which is what the counters store.
                    it = table.erase(it);
                } else {
                    // With three connections and one match, a new list of two is installed, while
                    // an emission holding the old list still walks all three. `list` may dangle
                    // from here on.
                    it->second = std::make_shared<std::vector<SlotConnection>>(std::move(kept));
                    ++it;
                }
            }
        };
        sweep(sender->slotsByName_);
        sweep(sender->slotsByKey_);
        sender->namedSignals_.store(static_cast<std::uint32_t>(sender->slotsByName_.size()), std::memory_order_relaxed);
        sender->keyedSignals_.store(static_cast<std::uint32_t>(sender->slotsByKey_.size()), std::memory_order_relaxed);
    }
    // The receiver's count is lowered once by the whole number removed, after objectLock_ is
    // released.
    if (receiverSerial != 0 && removedCount > 0)
        releaseSenderCount_(sender, receiver, receiverSerial, removedCount);
}

// Counts the connections per live receiver, then empties both tables by swapping them into locals.
// Those locals are destroyed at the end of the function, so slot destructors run without
// objectLock_ and after the receivers' counts are lowered.
void RyObject::disconnectAll()
{
    SenderTally tally;
    std::map<RyString, SlotConnectionList> byName;
    std::map<RySignalKey, SlotConnectionList> byKey;
    {
        RyRwLock::WriteLocker hold(&objectLock_);
        if (!slotsByName_.empty() || !slotsByKey_.empty()) {
            {
                RyLiveObjectSet& live = RyLiveObjectSet::instance();
                RyLiveObjectSet::SharedHold liveHold(live);
                auto count = [&](const auto& table) {
                    for (const auto& [key, list] : table) {
                        for (const SlotConnection& connection : *list) {
                            if (connection.slot == nullptr) {
                                continue;
                            }
                            RyObject* receiver = connection.slot->receiver();
                            const std::uint64_t serial = connection.slot->receiverSerial();
                            if (receiver != nullptr && live.aliveLocked(receiver, serial)) {
                                TallyEntry& entry = tally[receiver];
                                entry.serial = serial;
                                // Three connections to one receiver, spread over both tables, give
                                // a single entry with count 3, so its mutex is taken once.
                                entry.count += 1;
                            }
                        }
                    }
                };
                count(slotsByName_);
                count(slotsByKey_);
            }
            byName.swap(slotsByName_);
            byKey.swap(slotsByKey_);
            namedSignals_.store(0, std::memory_order_relaxed);
            keyedSignals_.store(0, std::memory_order_relaxed);
        }
    }
    releaseSenderCounts(this, tally);
}

namespace {

// Lowers or drops one entry; the caller holds the receiver's senderCountsMutex_. From 3, releasing
// 2 leaves 1, and releasing 3 or more erases the entry. A missing entry is normal after
// disconnectReceiver has cleared the map.
void lowerSenderCount(std::map<RyObject*, int>& counts, RyObject* sender, int count)
{
    const auto it = counts.find(sender);
    if (it == counts.end()) {
        return;
    }
    if (count < it->second) {
        it->second -= count;
    } else {
        counts.erase(it);
    }
}

}  // namespace

void RyObject::releaseSenderCounts(RyObject* sender, const SenderTally& tally)
{
    if (sender == nullptr || tally.empty()) {
        return;
    }
    forEachLiveReceiver(tally, [sender](RyObject* receiver, int count) {
        RyMutexLocker counts(&receiver->senderCountsMutex_);
        lowerSenderCount(receiver->senderCounts_, sender, count);
    });
}

void RyObject::releaseSenderCount_(RyObject* sender, RyObject* receiver, std::uint64_t receiverSerial, int count)
{
    RyLiveObjectSet& live = RyLiveObjectSet::instance();
    RyLiveObjectSet::SharedHold hold(live);
    if (receiver == nullptr || !live.aliveLocked(receiver, receiverSerial)) {
        return;
    }
    RyMutexLocker counts(&receiver->senderCountsMutex_);
    lowerSenderCount(receiver->senderCounts_, sender, count);
}

// Copies the senders and clears the map before disconnecting, because disconnect ends in
// releaseSenderCount_, which locks this same mutex. That release then finds no entry and changes
// nothing.
void RyObject::disconnectReceiver()
{
    std::vector<RyObject*> senders;
    {
        RyMutexLocker hold(&senderCountsMutex_);
        senders.reserve(senderCounts_.size());
        for (const auto& [sender, count] : senderCounts_) {
            senders.push_back(sender);
        }
        senderCounts_.clear();
    }
    for (RyObject* sender : senders) {
        // A sender found alive is pinned: its destructor waits until this
        // thread is out of its tables, even if it starts meanwhile.
        if (!pinIfAlive_(sender)) {
            continue;
        }
        struct Unpin {
            RyObject* object;
            // Runs at the end of each round, even if disconnect throws; a pin left behind would
            // keep the sender's destructor waiting.
            ~Unpin() { object->unpin_(); }
        } unpin{sender};
        disconnect(sender, this);
    }
}

std::map<RyObject*, int> RyObject::senderCounts() const
{
    RyMutexLocker hold(&senderCountsMutex_);
    return senderCounts_;
}

// Counts connections, not signals, over both tables under the read lock. A null `receiver` counts
// the slots that have no receiver.
std::size_t RyObject::connectionCountTo(const RyObject* receiver) const
{
    RyRwLock::ReadLocker hold(&objectLock_);
    std::size_t count = 0;
    auto add = [&](const auto& table) {
        for (const auto& [key, list] : table) {
            for (const SlotConnection& connection : *list) {
                if (connection.slot != nullptr && connection.slot->receiver() == receiver) {
                    ++count;
                }
            }
        }
    };
    add(slotsByName_);
    add(slotsByKey_);
    return count;
}
