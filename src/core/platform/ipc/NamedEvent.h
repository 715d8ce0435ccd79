// A named auto-reset event that any process of the scope may set.
//
// It is a FIFO each holder keeps open read-write and non-blocking. A set writes
// one byte; a consume reads it empty, so several sets before one consume give
// one wake. The bytes live only while somebody holds the FIFO open: a set with
// no holder is lost, as it must be. fd() is the runtime's consumable-event
// handle: readable while set, and the waiter consumes it.
//
// One owner per handle; set() is safe from any thread, consume and waits
// belong to the one watching thread.
#pragma once

#include "core/platform/ipc/NamedObjectFile.h"

namespace ry::plat {

class NamedEvent {
public:
    // Create-or-open; a new event is not set.
    [[nodiscard]] IpcOpenResult open(std::string_view name);

    // Sets the event; true when it is set afterwards (also when it already was).
    bool set() noexcept;
    // Empties the event; true when it was set.
    bool consume() noexcept;
    // Waits up to `timeoutMs` for the event, then consumes it; true when it was
    // set within the time. For callers without an event loop.
    bool waitAndConsume(std::uint32_t timeoutMs) noexcept;

    // Sets the event `name` that this process need not hold: true when some
    // process holds it (the byte was written or it was already set). With no
    // holder nothing happens and no file is created.
    static bool setByName(std::string_view name) noexcept;

    int fd() const noexcept { return file_.fd(); }
    void close() noexcept { file_.close(); }
    bool isOpen() const noexcept { return file_.isOpen(); }

private:
    NamedObjectFile file_;
};

}  // namespace ry::plat
