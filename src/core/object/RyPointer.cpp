#include "core/object/RyPointer.h"

#include "core/base/RyMutex.h"
#include "core/base/RyMutexLocker.h"

#include <cstdint>
#include <map>

namespace ry::detail {

namespace {

struct Entry {
    std::uint64_t serial = 0;
    std::shared_ptr<RyPointerControl> control;
};

// A framework mutex, so the watchdog never pre-empts a fiber holding it. The
// table and its mutex are never freed: objects destroyed during static
// destruction still reach them.
struct ControlTable {
    RyMutex mutex{0};
    std::map<const void*, Entry> entries;
};

ControlTable& table()
{
    static ControlTable* const instance = new ControlTable;
    return *instance;
}

// Removes the entry of `address` when it still belongs to the object with
// `serial`.
void removeEntry(const void* address, std::uint64_t serial)
{
    ControlTable& t = table();
    RyMutexLocker locker(&t.mutex);
    const auto it = t.entries.find(address);
    if (it != t.entries.end() && it->second.serial == serial) {
        t.entries.erase(it);
    }
}

}  // namespace

std::shared_ptr<RyPointerControl> RyPointerControl::forObject(RyObject* object)
{
    if (object == nullptr) {
        return {};
    }
    // Published once the record is in the table and kept by the object, so
    // the record outlives this read for as long as the object's storage.
    if (RyPointerControl* kept = object->pointerControl_.load(std::memory_order_acquire)) {
        return kept->shared_from_this();
    }
    const std::uint64_t serial = RyObject::serialOf(object);
    std::shared_ptr<RyPointerControl> control;
    {
        ControlTable& t = table();
        RyMutexLocker locker(&t.mutex);
        const auto it = t.entries.find(object);
        if (it != t.entries.end()) {
            if (it->second.serial == serial || serial == 0) {
                // The same object, or that object in its destructor: its hook
                // has yet to run and clears the record.
                return it->second.control;
            }
            // An entry left by an earlier object at this address whose hook
            // was disconnected: it can only read a freed object.
            it->second.control->clear();
            t.entries.erase(it);
        }
        if (serial == 0) {
            control = std::make_shared<RyPointerControl>(nullptr);
            return control;
        }
        control = std::make_shared<RyPointerControl>(object);
        t.entries.emplace(object, Entry{serial, control});
        object->pointerControlHold_ = control;
        object->pointerControl_.store(control.get(), std::memory_order_release);
    }

    std::weak_ptr<RyPointerControl> weak = control;
    const void* address = object;
    RyObject::connectLambda(
        object, &RyObject::destroyed,
        [weak, address, serial]() {
            if (const std::shared_ptr<RyPointerControl> strong = weak.lock()) {
                strong->clear();
            }
            removeEntry(address, serial);
        },
        RyConnectionType::Direct);

    // Destruction may have begun before the hook was connected, in which case
    // "destroyed" may already have been emitted and the hook never runs.
    if (!RyObject::isAlive(object, serial)) {
        control->clear();
        removeEntry(address, serial);
    }
    return control;
}

void RyPointerControl::forget(const RyObject* object)
{
    if (object == nullptr) {
        return;
    }
    ControlTable& t = table();
    RyMutexLocker locker(&t.mutex);
    t.entries.erase(object);
    // The record stays held by the object (pointers made before still read
    // it); the next forObject makes and publishes a second one.
    object->pointerControl_.store(nullptr, std::memory_order_release);
}

std::size_t RyPointerControl::trackedCount()
{
    ControlTable& t = table();
    RyMutexLocker locker(&t.mutex);
    return t.entries.size();
}

}  // namespace ry::detail
