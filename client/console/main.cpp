// HalvoVpnConsole: the desktop console of the local VPN agent.
#include "client/console/ConsoleCrashReports.h"
#include "client/console/ConsoleMain.h"

int main(int argc, char** argv)
{
    return runConsoleEntry(argc, argv, runConsoleApplication);
}
