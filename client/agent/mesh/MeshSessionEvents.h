// MeshSessionEvents: what the session machine tells the data path. The data
// path implements it; the machine holds a pointer it does not own (null: no
// one listens). Called on the agent's thread, from inside the machine's
// handlers, after the session record is in its new state.
#pragma once

#include "core/types/RyString.h"

class MeshSessionEvents {
public:
    virtual ~MeshSessionEvents() = default;

    // The peer's session became established (data may flow): the packets
    // waiting in its record are to be sent now, in order.
    virtual void sessionEstablished(const RyString& peerClientId) = 0;
};
