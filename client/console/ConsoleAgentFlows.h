// ConsoleAgentFlows: the agent link and the flows over it, built into one
// console scope: the ten signal subscriptions, the link, the session,
// catalogue and monitor flows, the header refresh, the desktop notice and
// the filter push. The lists are the scope's catalogue and users views
// unless the caller gives others.
// install puts their handlers into the scope's handler record (the scope's
// installHandlers step); the flows then live as long as that record.
//
// Main thread only.
#pragma once

#include "client/console/AgentSignalSubscriptions.h"
#include "client/console/ConsoleAgentLink.h"
#include "client/console/ConsoleCatalogFlow.h"
#include "client/console/ConsoleHeaderStatus.h"
#include "client/console/ConsoleLoginFlow.h"
#include "client/console/ConsoleMonitor.h"
#include "client/console/DesktopNotifier.h"

#include <memory>
#include <string>

class ConsoleScope;
class FilterPusher;

class ConsoleAgentFlows {
public:
    // `busAddress` empty: the user's session bus for the notice.
    explicit ConsoleAgentFlows(ConsoleScope& scope, std::string busAddress = {},
                               ConsoleCatalogFlow::Views views = {});
    ~ConsoleAgentFlows();
    ConsoleAgentFlows(const ConsoleAgentFlows&) = delete;
    ConsoleAgentFlows& operator=(const ConsoleAgentFlows&) = delete;

    // Builds the flows for `scope` and installs their handlers.
    static std::shared_ptr<ConsoleAgentFlows> install(ConsoleScope& scope);
    // The same flows' handlers into the scope's record.
    void installHandlers(const std::shared_ptr<ConsoleAgentFlows>& self);
    // The console's ten agent signal handlers.
    AgentSignalHandlers signalHandlers();

    ConsoleScope& scope;
    AgentSignalSubscriptions subscriptions;
    DesktopNotifier notifier;
    ConsoleCatalogFlow catalog;
    ConsoleMonitor monitor;
    ConsoleHeaderStatus header;
    ConsoleLoginFlow login;
    std::unique_ptr<ConsoleAgentLink> link;
    // The filter form's push at every binding and change.
    std::unique_ptr<FilterPusher> filterPusher;

private:
    ConsoleMonitor::Hooks monitorHooks_();
};
