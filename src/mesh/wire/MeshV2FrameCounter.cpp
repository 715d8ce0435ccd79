/*
 * Decides whether a frame counter is new and records it once accepted. The recording function runs
 * the read-only test first, so both give the same answer and a refusal changes neither word.
 */
#include "mesh/wire/MeshV2FrameCounter.h"

#include "mesh/wire/MeshLogText.h"

namespace {

constexpr std::uint64_t kWindowSize = 64;

}  // namespace

bool frameCounterAcceptable(std::uint64_t highest, std::uint64_t window, std::uint64_t counter)
{
    if (counter == 0)
        return false;
    if (highest == 0 || counter > highest)
        return true;
    const std::uint64_t age = highest - counter;
    // Also keeps the shift below 64, beyond which it would be undefined.
    if (age >= kWindowSize)
        return false;
    return (window & (std::uint64_t{1} << age)) == 0;
}

bool acceptFrameCounter(std::uint64_t& highest, std::uint64_t& window, std::uint64_t counter)
{
    if (!frameCounterAcceptable(highest, window, counter))
        return false;
    if (highest == 0) {
        highest = counter;
        window = 1;
        return true;
    }
    if (counter > highest) {
        const std::uint64_t distance = counter - highest;
        // With highest 10 and window 1, counter 12 shifts by 2 and gives binary 101: 12 at bit 0,
        // 10 at bit 2.
        window = distance < kWindowSize ? window << distance : 0;
        window |= 1;
        highest = counter;
        return true;
    }
    window |= std::uint64_t{1} << (highest - counter);
    return true;
}

RyString meshV2ReplayDropLogText(const RyString& peerClientId)
{
    return RyString("Mesh V2 dropped frame from peer ") + meshRemoteLogText(peerClientId)
        + " due to replay/sequence window validation";
}
