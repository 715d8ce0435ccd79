/*
 * Turns a host and port into socket addresses through getaddrinfo. Callers get a resolver from
 * current(), which gives the installed one if there is one and the system's otherwise.
 */
#include "core/platform/sock/Resolver.h"

#include "core/platform/handle/ErrorNumbers.h"

#include <atomic>
#include <netdb.h>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>

namespace ry::plat::sock {

namespace {

class SystemResolver final : public Resolver {
public:
    ResolveResult resolve(const char* host, std::uint16_t port, const ResolveHints& hints) override
    {
        addrinfo want{};
        want.ai_family = static_cast<int>(hints.family);
        // Without a socket type, getaddrinfo would list the same address once for each type.
        want.ai_socktype = hints.type == SocketType::Stream ? SOCK_STREAM : SOCK_DGRAM;
        want.ai_protocol = hints.type == SocketType::Stream ? IPPROTO_TCP : IPPROTO_UDP;
        // With AI_PASSIVE a null host stands for the wildcard address, to bind to, instead of
        // loopback.
        want.ai_flags = hints.passive ? AI_PASSIVE : 0;
        const std::string service = std::to_string(port);

        ResolveResult out;
        addrinfo* list = nullptr;
        const int rc = ::getaddrinfo(host, service.c_str(), &want, &list);
        if (rc != 0) {
            // getaddrinfo returns its own EAI_ codes rather than errno values, hence the separate
            // translation.
            out.error = resolverErrorNumber(rc);
            return out;
        }
        for (const addrinfo* ai = list; ai != nullptr; ai = ai->ai_next)
            out.addresses.push_back(SocketAddress::fromNative(ai->ai_addr, ai->ai_addrlen));
        ::freeaddrinfo(list);
        return out;
    }
};

std::atomic<Resolver*> installed{nullptr};

}  // namespace

Resolver& Resolver::system()
{
    static SystemResolver resolver;
    return resolver;
}

Resolver& Resolver::current()
{
    Resolver* r = installed.load(std::memory_order_acquire);
    return r != nullptr ? *r : system();
}

// Returns the previous resolver so that it can be put back; null restores the system's.
Resolver* Resolver::TEST_install(Resolver* resolver)
{
    return installed.exchange(resolver, std::memory_order_acq_rel);
}

}  // namespace ry::plat::sock
