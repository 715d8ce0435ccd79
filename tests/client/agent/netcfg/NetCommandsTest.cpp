/*
 * Checks the program and the argument vector that each command builder produces, without running a
 * command. Comparing vectors instead of joined text catches a wrong split between arguments, which
 * a joined line would hide.
 */
#include "client/agent/NetCommands.h"

#include <gtest/gtest.h>

TEST(NetCommandsTest, ArgumentVectorTable)
{
    struct Row {
        const char* name;
        NetCommand command;
        std::vector<std::string> arguments;
    };
    // An empty gateway leaves out "via" and an empty device leaves out "dev", each together with
    // its value. The route commands all carry "proto 250", the tag by which a flush selects the
    // routes to remove. nft joins its arguments and parses the result itself, so the quotes around
    // a rule comment must be part of the argument, or the comment would end at its first space.
    const Row rows[] = {
        {"add with every selector", NetCommands::routeAdd("10.1.0.0/16", "198.18.0.254", "RyVPN", 5),
         {"-4", "route", "add", "10.1.0.0/16", "via", "198.18.0.254", "dev", "RyVPN", "metric", "5", "proto", "250"}},
        {"on-link add", NetCommands::routeAdd("224.0.0.0/4", "", "RyVPN", 1),
         {"-4", "route", "add", "224.0.0.0/4", "dev", "RyVPN", "metric", "1", "proto", "250"}},
        {"add without a device", NetCommands::routeAdd("0.0.0.0/1", "198.18.0.254", "", 10),
         {"-4", "route", "add", "0.0.0.0/1", "via", "198.18.0.254", "metric", "10", "proto", "250"}},
        {"delete keeps the tag", NetCommands::routeDelete("255.255.255.255/32", "", "RyVPN", 1),
         {"-4", "route", "del", "255.255.255.255/32", "dev", "RyVPN", "metric", "1", "proto", "250"}},
        {"flush", NetCommands::routeFlush(), {"-4", "route", "flush", "proto", "250"}},
        {"dns", NetCommands::setDns("RyVPN", "198.18.0.53"), {"dns", "RyVPN", "198.18.0.53"}},
        {"table", NetCommands::firewallAddTable(), {"add", "table", "ip", "halvo"}},
        {"chain is one argument", NetCommands::firewallAddChain(),
         {"add", "chain", "ip", "halvo", "forward", "{ type filter hook forward priority 0 ; policy accept ; }"}},
        {"rule comment carries its quotes",
         NetCommands::firewallAddRule("198.18.0.0/24", "198.18.2.0/24", "Halvo Mesh Gateway 198.18.2.0/24 mesh-in"),
         {"add", "rule", "ip", "halvo", "forward", "ip", "saddr", "198.18.0.0/24", "ip", "daddr", "198.18.2.0/24",
          "accept", "comment", "\"Halvo Mesh Gateway 198.18.2.0/24 mesh-in\""}},
        {"list chain with handles", NetCommands::firewallListChain(),
         {"-j", "-a", "list", "chain", "ip", "halvo", "forward"}},
        {"delete rule", NetCommands::firewallDeleteRule(42),
         {"delete", "rule", "ip", "halvo", "forward", "handle", "42"}},
        {"list table", NetCommands::firewallListTable(), {"list", "table", "ip", "halvo"}},
        {"delete table", NetCommands::firewallDeleteTable(), {"delete", "table", "ip", "halvo"}},
        {"ruleset", NetCommands::firewallListRuleset(), {"-j", "list", "ruleset"}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(row.command.arguments, row.arguments);
        // An absolute path means the program is not looked up through PATH.
        EXPECT_EQ(row.command.program.front(), '/');
    }
    // A negative metric leaves out "metric" and its value, while the tag stays. text() joins the
    // program and its arguments with single spaces.
    EXPECT_EQ(NetCommands::routeAdd("a", "", "", -1).text(), "/usr/sbin/ip -4 route add a proto 250");
    EXPECT_EQ(NetCommands::setDns("RyVPN", "198.18.0.53").program, "/usr/bin/resolvectl");
    EXPECT_EQ(NetCommands::firewallAddTable().program, "/usr/sbin/nft");
}
