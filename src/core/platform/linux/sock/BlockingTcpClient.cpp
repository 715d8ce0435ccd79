/*
 * Blocking TCP client: connect() resolves the host, tries the addresses in the resolver's order
 * and keeps the first socket that connects, and sendAll() writes to it until the data is out. A
 * failed send closes the connection, so connect() has to succeed again before the next one. A
 * vanished peer must not end the process through SIGPIPE: sends pass MSG_NOSIGNAL, and
 * startSocketLayerOnce() ignores the signal process-wide.
 */
#include "core/platform/sock/BlockingTcpClient.h"

#include <cerrno>
#include <csignal>
#include <mutex>
#include <netdb.h>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <sys/types.h>

namespace ry::plat {

namespace {

struct AddrInfoList {
    addrinfo* head = nullptr;
    ~AddrInfoList()
    {
        if (head != nullptr)
            ::freeaddrinfo(head);
    }
};

// A connect interrupted by a signal goes on in the background; waiting for
// its outcome means polling for writability, which a blocking client avoids by
// re-issuing connect until it answers something other than EINTR/EALREADY.
bool connectBlocking(int fd, const sockaddr* addr, socklen_t len)
{
    for (;;) {
        if (::connect(fd, addr, len) == 0)
            return true;
        // The attempt begun by an interrupted call has completed in the meantime.
        if (errno == EISCONN)
            return true;
        if (errno != EINTR && errno != EALREADY)
            return false;
    }
}

}  // namespace

bool BlockingTcpClient::connect(const char* host, std::uint16_t port)
{
    close();
    if (host == nullptr || *host == '\0')
        return false;

    addrinfo hints{};
    // Both IPv4 and IPv6 addresses are wanted.
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    const std::string service = std::to_string(port);
    AddrInfoList list;
    if (::getaddrinfo(host, service.c_str(), &hints, &list.head) != 0)
        return false;

    for (const addrinfo* ai = list.head; ai != nullptr; ai = ai->ai_next) {
        UniqueFd fd(::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol));
        if (!fd.valid())
            continue;
        if (connectBlocking(fd.get(), ai->ai_addr, ai->ai_addrlen)) {
            fd_ = std::move(fd);
            return true;
        }
    }
    return false;
}

bool BlockingTcpClient::sendAll(std::string_view data)
{
    if (!fd_.valid())
        return false;
    const char* p = data.data();
    std::size_t left = data.size();
    while (left > 0) {
        // send may take only a part: if it takes 600 of 1000 bytes, p moves on by 600 and the next
        // pass offers the other 400.
        const ssize_t n = ::send(fd_.get(), p, left, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            close();
            return false;
        }
        p += n;
        left -= static_cast<std::size_t>(n);
    }
    return true;
}

void startSocketLayerOnce()
{
    static std::once_flag once;
    std::call_once(once, [] { ::signal(SIGPIPE, SIG_IGN); });
}

}  // namespace ry::plat
