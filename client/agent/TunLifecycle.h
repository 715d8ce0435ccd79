// TunLifecycle: brings the agent's virtual adapter up and down. It picks the
// adapter's address, prefix, MTU and name, drops duplicate requests, runs the
// blocking work (the adapter, its addresses, DNS and routes) as the worker
// tasks "open-tun" and "close-tun", and reports each step on "tunState".
//
// Generations: every open and every close moves the generation on, and each
// task carries the value after its own step; only a completion of the
// newest generation changes state, so a close issued while an open still
// runs wins (the close task, queued behind the open on the single worker,
// closes what the open created).
//
// Threads: the methods and completions run on the agent's thread; the tasks
// run on the agent's one worker. The three marks are the agent's atomics,
// since the worker and the agent's thread both touch them.
#pragma once

#include "core/types/RyString.h"

#include <atomic>
#include <cstdint>

class AgentContext;

class TunLifecycle {
public:
    struct Marks {
        std::atomic<bool>& creationQueued;
        std::atomic<bool>& transitionInProgress;
        std::atomic<std::uint64_t>& generation;
    };

    TunLifecycle(AgentContext& context, Marks marks);
    TunLifecycle(const TunLifecycle&) = delete;
    TunLifecycle& operator=(const TunLifecycle&) = delete;

    // False only when the open flow refuses an empty address.
    bool createTun();
    // Always true.
    bool closeTun();
    bool openTunAsync(const RyString& address, unsigned prefix, int mtu, bool serverAssigned);
    void onTunOpenFinished(std::uint64_t generation, bool success, const RyString& error, const RyString& status);
    void onTunClosed(std::uint64_t generation, bool wasOpen);

    // Queues "install-full-tunnel" for the open adapter; false without a
    // configurator (logged), with the adapter closed, or when the worker
    // refused the task. A failing install closes the adapter ("CLOSING",
    // then "FAILED"); when an open or close issued after the task moved the
    // generation on, the adapter is closed and that step's own completion
    // reports the state.
    bool installFullTunnel();
    // Queues "remove-full-tunnel"; false when the worker refused it.
    bool removeFullTunnel();

    // The server-assigned MTU when used and set, else "tun/mtu"; 1320 when
    // outside 576..9000, or above 1320 while a UDP relay is configured.
    int effectiveTunMtu() const;
    // "tun/adapter_name", or "RyVPN" when empty.
    RyString adapterName() const;

private:
    struct OpenRequest {
        RyString adapterName;
        RyString address;
        int prefix = 24;
        int mtu = 0;
        std::uint64_t queueLimit = 0;
        RyString gateway;
        RyString dns;
        bool fullVpn = false;
        int metric = 0;
        RyString status;
        std::uint64_t generation = 0;
    };

    void runOpen_(const OpenRequest& request);
    void runClose_(std::uint64_t generation);
    void runFullTunnel_(int metric, std::uint64_t queuedGeneration);

    AgentContext& context_;
    Marks marks_;
    // The status text of the last open that came up ("UP  ..."), for a
    // refused close that leaves the adapter as it is.
    RyString lastUpStatus_;
};
