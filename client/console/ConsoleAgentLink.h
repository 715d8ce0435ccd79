// ConsoleAgentLink: the console's link to the local agent. The 3000 ms probe
// and the proxy browser's two signals find and lose the agent; a binding
// makes the agent proxy (client "HalvoVpnConsole") and the console's "gui"
// object, subscribes to the agent's ten signals and pushes the filter form;
// a loss destroys both and resets what came from the agent. Also the mesh
// transport choice and the shutdown request on "Quit".
//
// The probe builds no proxy: it resolves the agent's object in the registry
// and asks for its process's state. Only a process of this user can be told
// running, so the console binds only to an agent of its own user.
//
// Values of the nine state signals carry the binding's generation and are
// dropped when it is not the current one or the link is unbound, so a value
// that arrives after a loss never rewrites the reset state; "logLine" is
// always appended.
//
// Main thread only. Handlers may run while a call of another handler waits
// (the remote call keeps the loop running), so every call copies the proxy
// first and looks at the binding again after it.
#pragma once

#include "client/console/AgentSignalSubscriptions.h"
#include "client/console/ConsoleSessionState.h"
#include "client/console/HalvoVpnConsoleClient.h"
#include "core/object/RyPointer.h"
#include "core/types/RyString.h"

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <set>

class RyCheckBox;
class RyComboBox;
class RyLabel;
class RyObject;
class RyWidget;

// Process-wide: once set, the console's windows close instead of hiding.
bool consoleQuitting();
void setConsoleQuitting();

class ConsoleAgentLink {
public:
    // Non-owning; any may be null (the step that needs it is skipped).
    struct Widgets {
        RyObject* clientParent = nullptr;  // the main window's central widget
        RyCheckBox* filteringActiveCheck = nullptr;
        // protocol, forward mode, source IP, destination IP, port minimum,
        // port maximum, route all, range mode, allow ranges, block ranges
        std::array<RyWidget*, 10> filterWidgets{};
        RyComboBox* meshTransportCombo = nullptr;
        RyLabel* relayStateLabel = nullptr;
    };
    // The other flows' operations the link runs; empty ones are skipped.
    struct Hooks {
        std::function<void(const RyString&)> appendLogLine;
        std::function<void()> pushFilterSettings;
        std::function<void()> resetFilterForm;
        std::function<void()> refreshHeaderStatus;
        std::function<void()> updateMonitorStatus;
        std::function<void(bool)> setRangeEditingEnabled;
        // The console's ten handlers, called on the main thread.
        std::function<AgentSignalHandlers()> makeHandlers;
        // Ends the main loop; the current application's quit when empty.
        std::function<void()> quit;
    };

    ConsoleAgentLink(ConsoleSessionState& state, AgentSignalSubscriptions& subscriptions, Widgets widgets,
                     Hooks hooks);
    ~ConsoleAgentLink();
    ConsoleAgentLink(const ConsoleAgentLink&) = delete;
    ConsoleAgentLink& operator=(const ConsoleAgentLink&) = delete;

    void probeBackend();
    void connectBackend(const RyString& target);
    void onBackendLost();
    void updateFilteringControls();

    // The proxy browser's handlers; any thread: they post to the link's
    // application. Only the object path is taken.
    void onRemoteAppeared(const RyString& objectPath);
    void onRemoteDisappeared();
    // "Filtering active" toggled.
    void onFilteringActiveToggled(bool checked);

    // Mesh transport.
    RyString transportModeText() const;
    void updateTransportStatus();
    void onMeshTransportChanged();
    void onMeshTransportState(const RyString& mode, bool relayReady);

    // "Quit": asks a live agent to shut down (1500 ms), then ends the loop.
    // A second call while the first waits does nothing.
    void requestBackendShutdown();

    // True while the binding of `generation` is the current one.
    bool bindingCurrent(std::uint64_t generation) const
    {
        return state_.backendConnected && state_.bindingGeneration == generation;
    }

private:
    AgentSignalHandlers guardedHandlers_(std::uint64_t generation);
    void appendLog_(const RyString& line);
    bool processRunning_(std::uint32_t pid) const;

    ConsoleSessionState& state_;
    AgentSignalSubscriptions& subscriptions_;
    Widgets widgets_;
    Hooks hooks_;
    std::set<RyString> bindingFailuresLogged_;
    bool shutdownRequested_ = false;
    // Read by posted browser handlers; cleared when the link goes.
    std::shared_ptr<ConsoleAgentLink*> self_;
};
