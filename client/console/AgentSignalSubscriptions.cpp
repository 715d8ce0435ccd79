/*
 * Owns the current set of signal slots; replacing it destroys the old slots before the new ones
 * are stored.
 */
#include "client/console/AgentSignalSubscriptions.h"

#include <utility>

AgentSignalSubscriptions::AgentSignalSubscriptions() = default;
AgentSignalSubscriptions::~AgentSignalSubscriptions() = default;

void AgentSignalSubscriptions::replace(Slots slots)
{
    slots_.clear();
    slots_ = std::move(slots);
}

void AgentSignalSubscriptions::clear()
{
    slots_.clear();
}
