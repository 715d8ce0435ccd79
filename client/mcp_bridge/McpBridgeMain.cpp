/*
 * Hands the command line to runMcpBridge and returns its exit code.
 */
#include "client/mcp_bridge/McpBridgeEntry.h"

int main(int argc, char** argv)
{
    return runMcpBridge(argc, argv);
}
