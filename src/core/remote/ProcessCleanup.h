// The process clean-up of the shared domains table: at normal exit and on a
// console-control event (interrupt, quit, hang-up, termination) the process
// takes itself out of every domain it entered and stops its apps heartbeats.
//
// installProcessCleanup (once per process; a concurrent first caller waits)
// registers exitCleanup with atexit and processCleanupHandler on the
// platform's console-control chain. The handler runs on the control thread,
// never in signal context, and answers false for every type, so the chain
// goes on to earlier handlers (an application's own handler answers true and
// keeps the process alive; with none, the chain re-raises the signal and the
// process dies of it, after this clean-up).
//
// The state (registered domains, apps heartbeat tokens, their mutex) is
// allocated once and never freed, so the clean-up still works while static
// objects are destroyed. The clean-up only try-locks the table, so a peer
// that hangs holding the mutex cannot block this process's exit; such a
// domain is left for pruning. It may run more than once. Safe on any thread.
#pragma once

#include "core/remote/HeartbeatTask.h"
#include "core/types/RyString.h"

#include <cstdint>
#include <map>
#include <mutex>
#include <set>

namespace ry::ipc::detail {

std::mutex& registryNotifierState();
// Both guarded by registryNotifierState().
std::set<RyString>& ipcRegisteredNames();
std::map<RyString, HeartbeatToken>& registeredAppsState();

void installProcessCleanup();
// Control types 0, 1, 2, 5 and 6 run the clean-up; every type answers false.
bool processCleanupHandler(int controlType);
void exitCleanup();
// Clears every apps heartbeat token, then removes the process from every
// registered domain (try-lock when `atExit`, else waiting for the mutex).
void cleanupRegisteredApps(bool atExit);

// False once the domain's apps heartbeat was stopped (by the clean-up); a
// domain without a heartbeat token answers true.
bool appsHeartbeatWanted(const RyString& domain);

// Installs the clean-up, then adds `domain` to the registered set.
void rememberRegisteredApp(const RyString& domain);
// Installs the clean-up, then starts the domain's apps heartbeat unless one
// runs.
void startAppHeartbeat(const RyString& domain);
// Stops the domain's apps heartbeat (its token is kept, cleared, so a tick
// already under way adds nothing back) and takes the domain out of the
// registered set; the caller then removes the process from the table.
void stopAppHeartbeat(const RyString& domain);

}  // namespace ry::ipc::detail
