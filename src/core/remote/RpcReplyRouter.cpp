/*
 * Builds and runs the receiving end of one reply channel. The first request for a channel creates
 * a router, connects its queue and enters it in a process-wide map; later requests share that
 * router while someone holds it. A waiter takes an id from nextCallId and registers it with
 * expect; when the reply is drained, deliver_ matches the id, removes the entry and calls the sink
 * with cleaned text. The map has one lock and each router another for its expected calls.
 */
#include "core/remote/RpcReplyRouter.h"

#include "core/platform/thread/ThreadIdentity.h"
#include "core/remote/RingQueue.h"
#include "core/remote/RpcNames.h"

#include <algorithm>
#include <atomic>
#include <string>
#include <utility>

namespace ry::ipc {

namespace {

template <std::uint32_t N>
class ReplyEndpoint final : public RpcReplyRouter::Endpoint {
public:
    using Queue = RingQueue<N, std::uint64_t, bool, RyString, bool>;

    template <typename Deliver>
    ReplyEndpoint(const Registry& registry, const RyString& channel, Deliver deliver) : queue_(registry, channel)
    {
        // The initial drain empties replies left from calls of an earlier
        // router; they find no expected id and are dropped.
        subscription_ = queue_.connect(std::move(deliver), true);
    }
    ~ReplyEndpoint() override { subscription_.stop(); }
    ry::plat::NamedEvent* event() const noexcept override { return queue_.event(); }

private:
    // Declared before the subscription, so the queue is constructed first and destroyed last; the
    // subscription reads from it.
    Queue queue_;
    typename Queue::Subscription subscription_;
};

template <typename Deliver>
std::unique_ptr<RpcReplyRouter::Endpoint> makeEndpoint(const Registry& registry, const RyString& channel,
                                                       Deliver deliver)
{
    // The lambda is instantiated for each supported capacity, but a single switch branch runs, so
    // deliver is moved from just once.
    return detail::withRpcQueueCapacity([&](auto n) -> std::unique_ptr<RpcReplyRouter::Endpoint> {
        return std::make_unique<ReplyEndpoint<decltype(n)::value>>(registry, channel, std::move(deliver));
    });
}

struct RouterMap {
    std::mutex mutex;
    std::map<std::string, std::weak_ptr<RpcReplyRouter>> routers;
};

RouterMap& routerMap()
{
    static RouterMap* map = new RouterMap;  // outlives every static router holder
    return *map;
}

}  // namespace

// fetch_add answers the value before the increment, so the first caller gets 1 and concurrent
// callers get different ids.
std::uint64_t RpcReplyRouter::nextCallId() noexcept
{
    static std::atomic<std::uint64_t> next{1};
    return next.fetch_add(1);
}

std::shared_ptr<RpcReplyRouter> RpcReplyRouter::forChannel(const RyString& domain, const RyString& objectPath,
                                                           const RyString& method)
{
    const auto pid = static_cast<std::int32_t>(ry::plat::currentProcessId());
    const RyString channel = detail::rpcReturnChannelName(method, pid);
    // NUL cannot occur in the registry's texts, so the key is unambiguous.
    const std::string key = domain.toStdString() + '\0' + objectPath.toStdString() + '\0' + channel.toStdString();
    RouterMap& map = routerMap();
    // Held through the whole build, so two threads asking for one channel at once cannot both
    // create a consumer for it.
    std::lock_guard lock(map.mutex);
    // For a new key this inserts an empty weak entry. If the build below throws, that entry counts
    // as expired and a later successful build erases it.
    if (auto live = map.routers[key].lock())
        return live;
    std::shared_ptr<RpcReplyRouter> router(new RpcReplyRouter(domain, objectPath, channel));
    // The callback is kept inside the endpoint, which the router owns. A strong pointer here would
    // form a cycle and the router would never be destroyed.
    std::weak_ptr<RpcReplyRouter> weak = router;
    router->endpoint_ = makeEndpoint(router->registry_, channel,
                                     [weak](std::uint64_t callId, bool ok, RyString text, bool value) {
                                         if (auto self = weak.lock())
                                             self->deliver_(callId, ok, text, value);
                                     });
    map.routers[key] = router;
    // Entries of routers that are gone are dropped as the map is used.
    for (auto it = map.routers.begin(); it != map.routers.end();)
        it = it->second.expired() ? map.routers.erase(it) : std::next(it);
    return router;
}

RpcReplyRouter::RpcReplyRouter(const RyString& domain, const RyString& objectPath, const RyString& channel)
    : channel_(channel), registry_(domain, objectPath)
{
}

RpcReplyRouter::~RpcReplyRouter()
{
    // Members are destroyed in reverse order of declaration, so without this reset expected_ and
    // mutex_ would be gone while the subscription was still connected.
    endpoint_.reset();
}

// Register before sending the request: a reply that arrives first finds no entry and is dropped.
void RpcReplyRouter::expect(std::uint64_t callId, Sink sink)
{
    std::lock_guard lock(mutex_);
    expected_[callId] = std::move(sink);
}

// False also covers a sink that is running or about to run, since deliver_ erases the entry before
// calling it.
bool RpcReplyRouter::forget(std::uint64_t callId)
{
    std::lock_guard lock(mutex_);
    return expected_.erase(callId) != 0;
}

std::size_t RpcReplyRouter::expectedCount() const
{
    std::lock_guard lock(mutex_);
    return expected_.size();
}

void RpcReplyRouter::deliver_(std::uint64_t callId, bool ok, const RyString& text, bool value)
{
    Sink sink;
    {
        std::lock_guard lock(mutex_);
        const auto found = expected_.find(callId);
        if (found == expected_.end())
            return;  // timed out, withdrawn, or a stale reply: dropped
        // Taken out and erased under the lock, so a second reply with the same id finds nothing
        // and the sink runs at most once.
        sink = std::move(found->second);
        expected_.erase(found);
    }
    sink(callId, ok, cleanReplyText(text), value);
}

RyString RpcReplyRouter::cleanReplyText(const RyString& text)
{
    const std::string& in = text.toStdString();
    std::size_t end = std::min(in.size(), kReplyTextLimit);
    if (end < in.size()) {
        // in[end] is the first byte cut off; while it is a continuation byte, the cut would split
        // a character. For a three-byte character at 511 to 513, end goes from 512 to 511 and the
        // whole character is left out.
        while (end > 0 && (static_cast<unsigned char>(in[end]) & 0xC0) == 0x80)
            --end;
    }
    std::string out;
    out.reserve(end);
    for (std::size_t i = 0; i < end; ++i) {
        const auto c = static_cast<unsigned char>(in[i]);
        // Bytes of multi-byte UTF-8 characters are 0x80 or above, so this test cannot hit part of
        // one.
        if (c < 0x20 || c == 0x7F) {
            // Replacement rather than removal keeps the words on either side of a line break or
            // tab apart.
            out.push_back(' ');
        } else if (c == 0xC2 && i + 1 < end && static_cast<unsigned char>(in[i + 1]) >= 0x80 &&
                   static_cast<unsigned char>(in[i + 1]) <= 0x9F) {
            out.push_back(' ');  // U+0080..U+009F, e.g. a terminal's CSI
            ++i;
        } else {
            out.push_back(static_cast<char>(c));
        }
    }
    return RyString(out);
}

}  // namespace ry::ipc
