// The one consumer of a remote method's reply channel in this process.
//
// Replies come back on one channel per (domain, object, method, calling
// process), whatever the client name, so two clients of one method in one
// process share it. Each endpoint on it would have its own read cursor and
// drain (and drop) the other's replies; a router owns the process's only
// consumer and hands each reply to whoever expects its call id. Call ids come
// from one process-wide counter (from 1, never reset), so an id names one call
// of the process and a reply cannot reach the wrong waiter.
//
// forChannel answers the live router of a channel or builds one; the map
// holds routers weakly, so a channel's router lives as long as its last
// holder. A router is built on, and delivers replies on, the thread that
// first asked for it (its loop when it has an application, otherwise through
// ry::ipc::detail::LoopPoller::pollAll): holders on that thread are called on
// it. A reply's text comes from another process, so sinks get it cleaned
// (cleanReplyText). expect and forget may run on any thread. A reply sink
// runs without the router's lock held, so it may call expect or forget, but
// it must not drop the last holder of the router (the drain that runs it is
// still reading the queue): a waiter that may end its client hands the
// wake-up to its loop. forChannel throws the endpoint errors of RingQueue
// ("CreateMutex failed", "CreateEvent failed", the mapping errors) with
// nothing registered.
#pragma once

#include "core/platform/ipc/NamedEvent.h"
#include "core/remote/Registry.h"
#include "core/types/RyString.h"

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>

namespace ry::ipc {

class RpcReplyRouter : public std::enable_shared_from_this<RpcReplyRouter> {
public:
    // One reply: call id, ok, text, value (the reply record's fields).
    using Sink = std::function<void(std::uint64_t callId, bool ok, const RyString& text, bool value)>;

    // The router of method's reply channel for (domain, objectPath) and this
    // process, under the queue capacity now in force (10, 25, 50, 100, 200 or
    // 500; any other value counts as 100).
    static std::shared_ptr<RpcReplyRouter> forChannel(const RyString& domain, const RyString& objectPath,
                                                      const RyString& method);
    // The next call id of the process (1, 2, ...; atomic).
    static std::uint64_t nextCallId() noexcept;

    ~RpcReplyRouter();
    RpcReplyRouter(const RpcReplyRouter&) = delete;
    RpcReplyRouter& operator=(const RpcReplyRouter&) = delete;

    // The reply with callId goes to sink once; replaces an earlier sink of
    // the same id.
    void expect(std::uint64_t callId, Sink sink);
    // Withdraws callId: true when it was still expected (no reply came).
    bool forget(std::uint64_t callId);
    // The number of call ids still expected.
    std::size_t expectedCount() const;

    const RyString& channelName() const noexcept { return channel_; }

    // A reply text made fit for a log line and an error text: at most
    // kReplyTextLimit bytes, cut before a UTF-8 sequence rather than inside
    // it, with each control character (C0, DEL, C1) replaced by one space.
    static constexpr std::size_t kReplyTextLimit = 512;
    static RyString cleanReplyText(const RyString& text);

    // The endpoint and subscription of one capacity, behind one face.
    class Endpoint {
    public:
        virtual ~Endpoint() = default;
        virtual ry::plat::NamedEvent* event() const noexcept = 0;
    };

    // The reply queue's "_evt" event: a caller without a loop waits on it
    // between polls. Null only while the router is being built.
    ry::plat::NamedEvent* replyEvent() const noexcept { return endpoint_ ? endpoint_->event() : nullptr; }

private:
    RpcReplyRouter(const RyString& domain, const RyString& objectPath, const RyString& channel);
    void deliver_(std::uint64_t callId, bool ok, const RyString& text, bool value);

    // Fixed at construction.
    const RyString channel_;
    const Registry registry_;
    // Built once right after construction, on the owning thread; released by
    // the destructor, which stops the subscription before the sinks go.
    std::unique_ptr<Endpoint> endpoint_;

    // Guarded by mutex_.
    mutable std::mutex mutex_;
    std::map<std::uint64_t, Sink> expected_;
};

}  // namespace ry::ipc
