#include "core/storage/ipc/RyEmbeddedDbChangeSignal.h"

#include <memory>

RyEmbeddedDbChangeSignal::RyEmbeddedDbChangeSignal(const RyString& domain, const RyString& object)
    : registry_(domain, object), signal_(registry_, RyString(kSignalName))
{
}

RyEmbeddedDbChangeSinkFactory RyEmbeddedDbChangeSignal::factory()
{
    return [](const RyString& root) -> std::unique_ptr<RyEmbeddedDbChangeSink> {
        return std::make_unique<RyEmbeddedDbChangeSignal>(RyString(kDomain), root);
    };
}

void RyEmbeddedDbChangeSignal::announce(std::uint64_t lastSequence, std::uint64_t manifestId)
{
    // A publish that does not fit or finds the slot busy is lost; the next
    // commit's counter is greater.
    (void)signal_.publish(lastSequence, manifestId);
}
