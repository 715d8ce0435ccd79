// How a connection delivers a signal to its slot.
//
// Stored in a connection as a plain int: any value other than 1, 2 and 3 is
// treated as Auto.
#pragma once

enum class RyConnectionType : int {
    // Directly when the receiver has no live thread record or lives on the
    // emitter's thread (same record, or both records carry one non-zero native
    // thread id); otherwise queued to the receiver's thread.
    Auto = 0,
    // The slot runs inside the emitting call, on the emitting thread.
    Direct = 1,
    // The delivery is handed to the receiver's thread and runs there later.
    Queued = 2,
    // The delivery runs on the receiver's thread while the emitter waits.
    Blocking = 3,
};
