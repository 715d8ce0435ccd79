/*
 * Passes the command line to RyLaunchEntry::run, whose result becomes the exit code.
 */
#include "tools/RyNode/RyLaunch/RyLaunchEntry.h"

int main(int argc, char** argv)
{
    return RyLaunchEntry::run(argc, argv);
}
