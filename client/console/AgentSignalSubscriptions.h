// AgentSignalSubscriptions: the ten live subscriptions to the agent's
// signals, one slot per signal. A binding replaces all ten at once; losing
// the agent leaves them in place (their values are dropped by the console's
// handlers), the next binding or the owner's end stops them.
//
// Owned by the console's long-lived scope; main thread only.
#pragma once

#include <cstddef>
#include <memory>
#include <vector>

class AgentSignalSubscriptions {
public:
    // One signal's endpoint and its subscription, type-erased.
    class Slot {
    public:
        virtual ~Slot() = default;
    };
    using Slots = std::vector<std::unique_ptr<Slot>>;

    AgentSignalSubscriptions();
    ~AgentSignalSubscriptions();
    AgentSignalSubscriptions(const AgentSignalSubscriptions&) = delete;
    AgentSignalSubscriptions& operator=(const AgentSignalSubscriptions&) = delete;

    // Ends the previous subscriptions, then keeps `slots`.
    void replace(Slots slots);
    void clear();
    // How many slots hold a subscription (0 or 10).
    std::size_t size() const noexcept { return slots_.size(); }

private:
    Slots slots_;
};
