// RyEvent: a synchronous event delivered to one object.
//
// An event is a plain value owned by whoever built it (events sent with
// RyObject::sendEvent usually live on the sender's stack). Not locked: one
// event is delivered on one thread at a time.
//
// Type codes used by the object model: 2 deferred delete (RyDeferredDeleteEvent),
// 3 child added and 4 child removed (RyChildEvent). Other event classes use
// other codes; RyObject::event answers false to them.
#pragma once

#include <cstdint>
#include <memory>

class RyEvent {
public:
    static constexpr std::int32_t DeferredDelete = 2;
    static constexpr std::int32_t ChildAdded = 3;
    static constexpr std::int32_t ChildRemoved = 4;

    // `flag` is kept and copied by clone(); the framework gives it no meaning.
    // accepted and inDispatch start false.
    explicit RyEvent(std::int32_t type, bool flag = false);
    virtual ~RyEvent();

    // A new heap copy of the same class with all fields, accepted included.
    virtual std::unique_ptr<RyEvent> clone() const;

    std::int32_t type() const noexcept { return type_; }

    bool isAccepted() const noexcept { return accepted_; }
    void setAccepted(bool accepted) noexcept { accepted_ = accepted; }

    bool flag() const noexcept { return flag_; }

    // Set by the application while it delivers the event.
    bool inDispatch() const noexcept { return inDispatch_; }
    void setInDispatch(bool inDispatch) noexcept { inDispatch_ = inDispatch; }

protected:
    RyEvent(const RyEvent&) = default;
    RyEvent& operator=(const RyEvent&) = default;

private:
    std::int32_t type_;
    bool accepted_ = false;
    bool flag_;
    bool inDispatch_ = false;
};
