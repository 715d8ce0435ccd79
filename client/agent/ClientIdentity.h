// ClientIdentity: the id the agent presents to the coordination service.
//
// An id is "node-" + the machine name made safe + "-" + 12 lower-case
// hexadecimal digits (ry::ipc::randomHexId, drawn from the system's random
// generator). Pure functions; safe on any thread.
#pragma once

#include "core/types/RyString.h"

class ClientIdentity {
public:
    static constexpr std::size_t kMaxHostBytes = 40;

    // The machine name lower-cased (ASCII), every byte other than a letter,
    // a digit, '-' or '_' turned into '-', "node" when empty, cut to 40 bytes.
    static RyString hostPart(const RyString& machineName);
    // A fresh id for ry::ipc::localMachineName().
    static RyString generate();
    // The platform text the agent reports.
    static RyString platformName();
    static RyString agentVersion();
};
