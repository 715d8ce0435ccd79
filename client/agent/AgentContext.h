// AgentContext: what the agent's helper classes may use of the agent.
//
// HalvoVpnAgent implements it; tests fake it. Everything here is for the
// agent's thread, except postLogToThread and invokeInObjectThread (any
// thread) and runAsync's task, which runs on the agent's one worker.
#pragma once

#include "core/types/RyString.h"

#include <functional>

struct AgentSettings;
class AgentPlaneHooks;
class INetworkConfigurator;
class RyTun;

class AgentContext {
public:
    virtual ~AgentContext();

    // One agent log line ("HH:MM:SS  text"): the "logLine" signal and, while
    // file logging is on, the log file. Agent thread.
    virtual void appendLog(const RyString& text) = 0;
    // appendLog from any thread; dropped once the agent is gone.
    virtual void postLogToThread(const RyString& text) = 0;
    // Runs `work` on the agent's thread (at once when already there); dropped
    // once the agent is gone. Any thread.
    virtual void invokeInObjectThread(std::function<void()> work) = 0;
    // Queues `task` on the agent's one worker; tasks run one at a time in
    // queue order. False when the task was not taken (shutting down, or the
    // worker refused it): it is then destroyed unrun and nothing is logged.
    virtual bool runAsync(const RyString& name, std::function<void()> task) = 0;

    virtual const AgentSettings& settings() const = 0;
    virtual RyTun& adapter() = 0;
    // Null while the agent holds none.
    virtual INetworkConfigurator* configurator() = 0;
    virtual AgentPlaneHooks& hooks() = 0;
    // Publishes "tunState".
    virtual void publishTunState(bool open, const RyString& text) = 0;
    // The adapter is to open in the offload mode (the mesh's packet threads
    // run); read on the worker that opens it.
    virtual bool adapterOffloadWanted() const { return false; }
    // Brings the system-sleep block in line with the adapter state.
    virtual void updateSleepBlock() = 0;

    // ---- adapter lifecycle ----------------------------------------------------
    // The network the control service assigned; empty address when none.
    struct AssignedNetwork {
        RyString address;
        RyString gateway;
        int prefix = 0;
        int mtu = 0;
    };
    virtual AssignedNetwork assignedNetwork() const = 0;
    // Removes what the configurator installed and closes the adapter; on the
    // worker while a task runs, else on the agent's thread.
    virtual void teardownNetwork() = 0;
    // Brings the site routes in line with the open adapter. Agent thread.
    virtual bool applySiteRoutes() = 0;
    // The same, also when the routes were applied to this adapter already
    // (an adapter kept for a new request has them checked again).
    virtual bool reapplySiteRoutes() { return applySiteRoutes(); }
};
