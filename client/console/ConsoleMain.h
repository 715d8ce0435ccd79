// The console program's assembly: runConsoleApplication, the program's body,
// the assembly it runs before the loop, and the helpers the assembly and its
// tests share. The records the window builders and the flows use (ConsoleUi,
// ConsoleScope) are in ConsoleUi.h.
//
// Threads: the GUI thread only.
#pragma once

#include "client/console/ConsoleUi.h"

#include <vector>

// The program's body: builds the console into a scope of its own, runs the
// event loop and returns its exit code. Throws what construction throws
// (no display: std::runtime_error "No platform integration available").
int runConsoleApplication(int argc, char** argv);

// The assembly without the loop (steps up to the tray shot), for
// runConsoleApplication and tests.
void assembleConsole(ConsoleScope& scope, int argc, const char* const* argv);

// The form of the "Filtering" tab back to its defaults; each setter changes
// and signals only on a difference. Absent widgets are skipped.
void resetFilterForm(const ConsoleUi& ui);

// The scope's connections in order (sender, signal, handler name).
const std::vector<ConsoleConnection>& consoleConnectionTable(const ConsoleScope& scope);
