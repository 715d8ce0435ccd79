#include "support/net/TcpSegments.h"

#include <cstddef>

// The kernel's own structure: the C library's copy stops before the segment
// counters (and the two headers cannot share a translation unit).
#include <linux/tcp.h>
#include <netinet/in.h>
#include <sys/socket.h>

namespace ry::test {

std::int64_t tcpDataSegmentsReceived(int fd)
{
    tcp_info info{};
    socklen_t size = sizeof info;
    if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &size) != 0 ||
        size < offsetof(tcp_info, tcpi_data_segs_in) + sizeof info.tcpi_data_segs_in)
        return -1;
    return info.tcpi_data_segs_in;
}

}  // namespace ry::test
