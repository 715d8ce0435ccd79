/*
 * Tracks the domains this process has entered and the tokens of their apps heartbeats, so that
 * exit or a console-control event can withdraw it from all of them. Registering a domain or
 * starting its heartbeat first installs the exit hooks, and both hooks end in
 * cleanupRegisteredApps. One mutex guards the names and the token map, while the heartbeat tasks
 * share the tokens themselves.
 */
#include "core/remote/ProcessCleanup.h"

#include "core/platform/thread/ConsoleControl.h"
#include "core/remote/AppsRegistryTable.h"

#include <cstdlib>
#include <vector>

namespace ry::ipc::detail {

std::mutex& registryNotifierState()
{
    static std::mutex* state = new std::mutex();
    return *state;
}

std::set<RyString>& ipcRegisteredNames()
{
    static auto* names = new std::set<RyString>();
    return *names;
}

std::map<RyString, HeartbeatToken>& registeredAppsState()
{
    static auto* tokens = new std::map<RyString, HeartbeatToken>();
    return *tokens;
}

void installProcessCleanup()
{
    static std::once_flag once;
    std::call_once(once, [] {
        (void)std::atexit(&exitCleanup);
        (void)ry::plat::addConsoleControlHandler(&processCleanupHandler);
    });
}

bool processCleanupHandler(int controlType)
{
    switch (controlType) {
    case ry::plat::kConsoleCtrlC:
    case ry::plat::kConsoleCtrlBreak:
    case ry::plat::kConsoleClose:
    case ry::plat::kConsoleLogoff:
    case ry::plat::kConsoleShutdown:
        cleanupRegisteredApps(true);
        break;
    default:
        break;
    }
    return false;
}

void exitCleanup()
{
    cleanupRegisteredApps(true);
}

void cleanupRegisteredApps(bool atExit)
{
    // Copied so that the table is called without the notifier mutex: appsHeartbeatWanted takes
    // that mutex too, and holding it while waiting for the table could deadlock with a tick that
    // holds the table. The names stay registered, so a second run tries each domain again.
    std::vector<RyString> names;
    {
        std::lock_guard<std::mutex> hold(registryNotifierState());
        names.assign(ipcRegisteredNames().begin(), ipcRegisteredNames().end());
        // Stopped before the removals: a tick that starts afterwards sees its
        // token clear under the table's mutex and adds nothing back.
        for (auto& entry : registeredAppsState()) {
            if (entry.second) {
                entry.second->store(false, std::memory_order_release);
            }
        }
    }
    for (const RyString& name : names) {
        if (atExit) {
            AppsRegistryTable::tryRemoveProcess(name);
        } else {
            AppsRegistryTable::removeProcess(RyString(name));
        }
    }
}

bool appsHeartbeatWanted(const RyString& domain)
{
    std::lock_guard<std::mutex> hold(registryNotifierState());
    const auto found = registeredAppsState().find(domain);
    // Only a token that is present and cleared counts as stopped; a domain that was remembered but
    // has no heartbeat must not look stopped.
    return found == registeredAppsState().end() || !found->second || found->second->load(std::memory_order_acquire);
}

void rememberRegisteredApp(const RyString& domain)
{
    installProcessCleanup();
    std::lock_guard<std::mutex> hold(registryNotifierState());
    ipcRegisteredNames().insert(domain);
}

void startAppHeartbeat(const RyString& domain)
{
    installProcessCleanup();
    // Comes before the early return below, because a heartbeat whose token is still true may be
    // waiting for a thread with an application to take it over.
    adoptHomelessHeartbeats();
    // Held across the check and the start, so two concurrent callers cannot both start a heartbeat
    // for the domain.
    std::lock_guard<std::mutex> hold(registryNotifierState());
    auto& tokens = registeredAppsState();
    const auto found = tokens.find(domain);
    if (found != tokens.end() && found->second && found->second->load(std::memory_order_acquire)) {
        return;
    }
    HeartbeatToken token = startHeartbeatTask(1000, [domain] { AppsRegistryTable::heartbeat(domain); });
    // A null token is not stored, so the next call tries again; a new one replaces a cleared
    // token, whose own task still ends by the old one.
    if (token) {
        tokens[domain] = token;
    }
}

void stopAppHeartbeat(const RyString& domain)
{
    std::lock_guard<std::mutex> hold(registryNotifierState());
    ipcRegisteredNames().erase(domain);
    const auto found = registeredAppsState().find(domain);
    if (found != registeredAppsState().end() && found->second) {
        // Cleared rather than erased, since appsHeartbeatWanted answers true for a domain without
        // a token.
        found->second->store(false, std::memory_order_release);
    }
}

}  // namespace ry::ipc::detail
