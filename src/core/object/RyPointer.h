// RyPointer<T>: a pointer to an RyObject (or a class derived from it) that
// reads null once the object has been destroyed.
//
// Every RyPointer to one object shares one liveness record,
// ry::detail::RyPointerControl, made the first time a pointer to that object
// is made and cleared by a direct connection to the object's "destroyed"
// signal. A process-wide table maps each tracked address to its record; the
// entry goes when the object is destroyed, so a new object built at the same
// address gets a fresh record while older pointers keep reading null. The
// object keeps its record too, so every later pointer to it is made without
// a lock: the table and the liveness test are paid once per object life.
//
// Threads. Making, copying, assigning and reading a pointer are safe on any
// thread. A read on a thread other than the object's own only tells that the
// object was alive at that instant: it may be destroyed right after. Only the
// thread that owns the object dereferences it; code elsewhere posts to that
// thread and tests the pointer again there.
//
// Ownership. A pointer owns nothing of its object; it shares the record.
#pragma once

#include "core/object/RyObject.h"

#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <utility>

namespace ry::detail {

class RyPointerControl : public std::enable_shared_from_this<RyPointerControl> {
public:
    explicit RyPointerControl(RyObject* object) noexcept : object_(object) {}
    RyPointerControl(const RyPointerControl&) = delete;
    RyPointerControl& operator=(const RyPointerControl&) = delete;

    // The object while it lives, null from its "destroyed" signal on.
    RyObject* object() const noexcept { return object_.load(std::memory_order_acquire); }
    // Makes the record read null for good.
    void clear() noexcept { object_.store(nullptr, std::memory_order_release); }

    // Empty for null; otherwise the one record of `object`, made on first use.
    // For an object already being destroyed (it left the live-object set), a
    // record that reads null and no table entry. Any thread, for an object
    // whose storage is not freed meanwhile.
    static std::shared_ptr<RyPointerControl> forObject(RyObject* object);

    // Removes the table entry of `object`; records already handed out keep
    // their state (and are still cleared when the object is destroyed). The
    // next forObject for a live object makes a second record. Any thread, but
    // not beside a forObject for the same object.
    static void forget(const RyObject* object);

    // The number of addresses in the table (for tests and diagnostics).
    static std::size_t trackedCount();

private:
    std::atomic<RyObject*> object_;
};

}  // namespace ry::detail

template <typename T>
class RyPointer {
public:
    RyPointer() noexcept = default;
    RyPointer(T* object) : control_(ry::detail::RyPointerControl::forObject(object)) {}  // NOLINT: implicit on purpose
    RyPointer(const RyPointer&) = default;
    RyPointer(RyPointer&&) noexcept = default;
    RyPointer& operator=(const RyPointer&) = default;
    RyPointer& operator=(RyPointer&&) noexcept = default;

    // Replaces the record held before with the one of `object`.
    RyPointer& operator=(T* object)
    {
        control_ = ry::detail::RyPointerControl::forObject(object);
        return *this;
    }

    // The object, or null when the pointer is empty or the object is gone.
    // Another thread may read it while the object's destructor runs, when its
    // dynamic type is already a base: only the address is converted here.
#if defined(__GNUC__)
    __attribute__((no_sanitize("vptr")))
#endif
    T* data() const noexcept
    {
        return control_ ? static_cast<T*>(control_->object()) : nullptr;
    }
    T* get() const noexcept { return data(); }
    bool isNull() const noexcept { return data() == nullptr; }
    explicit operator bool() const noexcept { return data() != nullptr; }
    T* operator->() const noexcept { return data(); }
    T& operator*() const noexcept { return *data(); }
    operator T*() const noexcept { return data(); }  // NOLINT: reads like the raw pointer

    // Makes the pointer empty.
    void reset() noexcept { control_.reset(); }

    // The shared record (empty for a null pointer).
    const std::shared_ptr<ry::detail::RyPointerControl>& control() const noexcept { return control_; }

private:
    std::shared_ptr<ry::detail::RyPointerControl> control_;
};

// A callable that calls `function` with its arguments only while `pointer`
// reads non-null and `function` is set; otherwise it does nothing. The
// callable owns a copy of both.
template <typename T, typename... Args>
std::function<void(Args...)> makeGuardedCallback(RyPointer<T> pointer, std::function<void(Args...)> function)
{
    return [pointer = std::move(pointer), function = std::move(function)](Args... args) {
        if (!function || pointer.data() == nullptr) {
            return;
        }
        function(std::forward<Args>(args)...);
    };
}
