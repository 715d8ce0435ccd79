#include "client/agent/mesh/MeshDatagramSocket.h"

#include <gtest/gtest.h>

// The one-thread path and the packet threads must agree on which send
// failures leave the socket usable: the numbers are the ones a real
// RyUdpSocket reports (the socket table's, ENOMEM passed through as 12).
TEST(MeshDatagramSocketTest, TransientSendErrorTable)
{
    struct Row {
        const char* name;
        int error;
        bool transient;
    };
    const Row rows[] = {
        {"would block", 10035, true},
        {"no buffer space", 10055, true},
        {"out of memory (ENOMEM as the socket table passes it)", 12, true},
        {"success", 0, false},
        {"reset", 10054, false},
        {"not connected", 10057, false},
        {"host unreachable", 10065, false},
        {"message too long", 10040, false},
        {"the file table's out-of-memory number", 8, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(isTransientSendError(row.error), row.transient);
    }
}
