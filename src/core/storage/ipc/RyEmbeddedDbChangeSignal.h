// RyEmbeddedDbChangeSignal: a store's change announcements as an IPC signal,
// for readers in other processes: signal "manifest" of the registry
// ("ry.embeddeddb", the store's root folder), payload (lastSequence,
// manifestId).
//
// Give factory() to RyEmbeddedDbOptions::changeSink (with
// changeNotifications set); the store makes the signal at open and frees it
// at close. The store layer itself knows nothing of IPC.
#pragma once

#include "core/remote/Registry.h"
#include "core/remote/Signal.h"
#include "core/storage/embeddeddb/RyEmbeddedDbChangeSink.h"

#include <cstdint>

class RyEmbeddedDbChangeSignal final : public RyEmbeddedDbChangeSink {
public:
    using Signal = ry::ipc::Signal<std::uint64_t, std::uint64_t>;

    static constexpr const char* kDomain = "ry.embeddeddb";
    static constexpr const char* kSignalName = "manifest";

    // The signal on the registry (`domain`, `object`); throws as the
    // registry and the signal do when their names cannot be had.
    RyEmbeddedDbChangeSignal(const RyString& domain, const RyString& object);

    // Makes the signal of the store at its root, on kDomain.
    static RyEmbeddedDbChangeSinkFactory factory();

    void announce(std::uint64_t lastSequence, std::uint64_t manifestId) override;

private:
    ry::ipc::Registry registry_;
    Signal signal_;
};
