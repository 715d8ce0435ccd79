// ry::ipc::detail::RemoteCallDelivery: one decoded remote call, posted to the
// serving object's thread. It owns copies of every value; when it runs it
// calls the receiver's serveRemoteCall while the alive token is set, and does
// nothing (no reply) otherwise. Receiver is RyRemoteObject (a template
// parameter only to keep the headers apart).
#pragma once

#include "core/remote/AliveToken.h"
#include "core/types/RyString.h"

#include <cstdint>
#include <functional>
#include <tuple>
#include <utility>

namespace ry::ipc::detail {

template <typename Receiver, typename... A>
class RemoteCallDelivery {
public:
    RemoteCallDelivery(Receiver* receiver, AliveToken token, std::function<bool(A...)> handler, RyString method,
                       std::uint64_t callId, std::uint32_t callerPid, RyString client, A... args)
        : receiver_(receiver),
          token_(std::move(token)),
          handler_(std::move(handler)),
          method_(std::move(method)),
          callId_(callId),
          callerPid_(callerPid),
          client_(std::move(client)),
          args_(std::move(args)...)
    {
    }

    void operator()() const
    {
        if (!isAlive(token_)) {
            return;
        }
        std::apply(
            [this](const A&... args) {
                receiver_->serveRemoteCall(handler_, method_, callId_, callerPid_, client_, A(args)...);
            },
            args_);
    }

private:
    Receiver* receiver_;
    AliveToken token_;
    std::function<bool(A...)> handler_;
    RyString method_;
    std::uint64_t callId_;
    std::uint32_t callerPid_;
    RyString client_;
    std::tuple<A...> args_;
};

}  // namespace ry::ipc::detail
