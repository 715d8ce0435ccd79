// Segments a TCP socket received, as the kernel counts them.
#pragma once

#include <cstdint>

namespace ry::test {

// Segments carrying data that arrived on the connected socket `fd` so far
// (pure acknowledgements not counted); -1 when the kernel does not say.
std::int64_t tcpDataSegmentsReceived(int fd);

}  // namespace ry::test
