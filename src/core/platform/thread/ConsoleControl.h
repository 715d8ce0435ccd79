// The console-control chain: what the process does on an interrupt, quit,
// hang-up or termination request.
//
// The first registration installs handlers for SIGINT, SIGQUIT, SIGHUP and
// SIGTERM that only write the signal number to a private pipe, and starts one
// control thread that reads it, maps the signal to a control type (SIGINT 0,
// SIGQUIT 1, SIGHUP 2, SIGTERM 6) and runs the chain. When no handler answers
// true, the control thread restores the default action and raises the signal
// again, so the process ends as it would have without the chain.
//
// Handlers run on the control thread, never in signal context: they may take
// locks and log. Registering is safe from any thread; a handler may be added
// more than once and is never removed, and it must stay callable for the
// life of the process.
#pragma once

namespace ry::plat {

// A handler answers true when it took the event (no earlier one runs).
using ConsoleControlHandler = bool (*)(int controlType);

inline constexpr int kConsoleCtrlC = 0;
inline constexpr int kConsoleCtrlBreak = 1;
inline constexpr int kConsoleClose = 2;
inline constexpr int kConsoleLogoff = 5;
inline constexpr int kConsoleShutdown = 6;

// Appends `handler` to the chain (null is ignored). The first call installs
// the signal handlers and starts the control thread; when either fails the
// handler is still kept (dispatchConsoleControl reaches it) and false is
// answered.
bool addConsoleControlHandler(ConsoleControlHandler handler);

// Runs the chain for `controlType` on the calling thread: handlers
// last-registered first, stopping at the first that answers true. Answers
// whether one did. The control thread calls this for every signal; tests call
// it directly.
bool dispatchConsoleControl(int controlType);

// The control type of a signal number; -1 for signals outside the chain.
int consoleControlTypeOfSignal(int signalNumber) noexcept;

}  // namespace ry::plat
