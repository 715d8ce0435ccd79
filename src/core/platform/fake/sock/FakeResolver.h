// A resolver answering scripted address lists per name, for tests.
//
// script() gives a name its addresses (in the order they are to be tried),
// fail() a resolver number; any other name answers 11001 (unknown name).
// Every answer carries the asked port; a family hint other than Unspecified
// keeps only the addresses of that family (none left: 11001). A null host is
// looked up as "". ScopedFakeResolver makes one current for its lifetime.
// Scripting is not synchronised with resolve(): script first, then resolve
// from any thread.
#pragma once

#include "core/platform/sock/Resolver.h"

#include <atomic>
#include <map>
#include <string>
#include <vector>

namespace ry::plat::sock {

class FakeResolver : public Resolver {
public:
    static constexpr int kUnknownName = 11001;

    // Literals ("127.0.0.1", "::1"); an entry that is not one becomes an
    // address of no family, which socket creation refuses.
    void script(const std::string& name, const std::vector<std::string>& literals)
    {
        std::vector<SocketAddress> list;
        for (const std::string& literal : literals) {
            auto address = SocketAddress::fromText(literal, 0);
            if (!address) {
                // Zeroed storage of an IPv4 address's length: family 0.
                SocketAddress none;
                none.setLength(16);
                address = none;
            }
            list.push_back(*address);
        }
        answers_[name] = Answer{0, std::move(list)};
    }

    void fail(const std::string& name, int resolverNumber) { answers_[name] = Answer{resolverNumber, {}}; }

    int calls() const noexcept { return calls_.load(); }

    ResolveResult resolve(const char* host, std::uint16_t port, const ResolveHints& hints) override
    {
        ++calls_;
        ResolveResult out;
        const auto it = answers_.find(host != nullptr ? host : "");
        if (it == answers_.end()) {
            out.error = kUnknownName;
            return out;
        }
        if (it->second.error != 0) {
            out.error = it->second.error;
            return out;
        }
        for (SocketAddress address : it->second.addresses) {
            if (hints.family != Family::Unspecified && address.family() != hints.family)
                continue;
            address.setPort(port);
            out.addresses.push_back(address);
        }
        if (out.addresses.empty())
            out.error = kUnknownName;
        return out;
    }

private:
    struct Answer {
        int error = 0;
        std::vector<SocketAddress> addresses;
    };
    std::map<std::string, Answer> answers_;
    std::atomic<int> calls_{0};
};

// Installs a FakeResolver as the current resolver; restores the previous one.
class ScopedFakeResolver : public FakeResolver {
public:
    ScopedFakeResolver() : previous_(Resolver::TEST_install(this)) {}
    ~ScopedFakeResolver() override { Resolver::TEST_install(previous_); }
    ScopedFakeResolver(const ScopedFakeResolver&) = delete;
    ScopedFakeResolver& operator=(const ScopedFakeResolver&) = delete;

private:
    Resolver* previous_;
};

}  // namespace ry::plat::sock
