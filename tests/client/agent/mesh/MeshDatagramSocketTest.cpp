#include "client/agent/mesh/MeshDatagramSocket.h"

#include <gtest/gtest.h>

// The one-thread path and the packet threads must agree on which send
// failures leave the socket usable: a real RyUdpSocket reports the socket
// table's numbers (ENOMEM passed through as 12), the packet threads hand out
// of memory over as the system number 8.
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
        {"out of memory as the packet threads hand it over", 8, true},
        {"an unrelated system number", 2, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(isTransientSendError(row.error), row.transient);
    }
}
