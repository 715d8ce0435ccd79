// The receive-side counter window of a Mesh V2 session: frames may arrive
// out of order within the last 64 counters, each counter once; counter 0 and
// anything older are refused.
//
// `highest` is the highest counter accepted so far (0: none yet) and
// `window` a bitmap whose bit k marks counter highest - k as seen. Both
// belong to the session state and are touched only by its owner's thread.
//
// The receive path asks frameCounterAcceptable before opening a frame, so a
// frame it would refuse costs no decryption, and calls acceptFrameCounter
// only after the frame's seal opened, so a forged frame never moves the
// window.
#pragma once

#include "core/types/RyString.h"

#include <cstdint>

// The replay test; on acceptance records the counter in the two words.
bool acceptFrameCounter(std::uint64_t& highest, std::uint64_t& window, std::uint64_t counter);

// What acceptFrameCounter would answer, without changing anything.
bool frameCounterAcceptable(std::uint64_t highest, std::uint64_t window, std::uint64_t counter);

// The log line of a frame the window refused; the peer id is taken from the
// frame, so it passes through meshRemoteLogText.
RyString meshV2ReplayDropLogText(const RyString& peerClientId);
