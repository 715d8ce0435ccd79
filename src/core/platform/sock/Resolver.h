// Name resolution for sockets.
//
// resolve() blocks the calling thread for as long as the system resolver
// takes; callers accept that. It answers the addresses in the resolver's
// order, or the resolver's error as the framework's number (11001 for an
// unknown name, the error table's other resolver numbers otherwise).
//
// Resolver::current() is what the framework's sockets use: the system
// resolver unless a test installed another. Installing is not synchronised
// with running resolutions; tests install before the sockets run. A resolver
// may be used from several threads at once.
#pragma once

#include "core/platform/sock/SocketAddress.h"

#include <cstdint>
#include <vector>

namespace ry::plat::sock {

struct ResolveHints {
    Family family = Family::Unspecified;  // Unspecified: any family
    SocketType type = SocketType::Stream;  // Stream asks for TCP, Datagram for UDP
    bool passive = false;                  // with a null host: the wildcard addresses
};

struct [[nodiscard]] ResolveResult {
    int error = 0;  // 0, or the resolver number
    std::vector<SocketAddress> addresses;
};

class Resolver {
public:
    virtual ~Resolver() = default;

    // `host` may be null (only meaningful with passive); the port is the
    // service, in decimal. No flags beyond the passive one.
    virtual ResolveResult resolve(const char* host, std::uint16_t port, const ResolveHints& hints) = 0;

    // getaddrinfo; lives for the whole process.
    static Resolver& system();
    static Resolver& current();
    // Makes `resolver` current (null: the system's) and answers the previous
    // one (null when that was the system's); the caller keeps ownership and
    // restores the previous one afterwards.
    static Resolver* TEST_install(Resolver* resolver);
};

// Forwards to another resolver (the system's by default); tests override
// only what they change.
class ForwardingResolver : public Resolver {
public:
    explicit ForwardingResolver(Resolver& target = Resolver::system()) : target_(target) {}
    ResolveResult resolve(const char* host, std::uint16_t port, const ResolveHints& hints) override
    {
        return target_.resolve(host, port, hints);
    }

private:
    Resolver& target_;
};

}  // namespace ry::plat::sock
