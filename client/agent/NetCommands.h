// NetCommands: the argument vectors of every command the network
// configurator runs, as pure functions, so the exact commands can be checked
// without running anything.
//
// Programs are absolute paths in the system folders. Arguments are given
// already checked: addresses in canonical dotted form, names that are the
// kernel's own, numbers in decimal. Every route this system adds carries the
// protocol tag kRouteProtocol, and a delete repeats its add's selectors with
// the tag, so a delete can only remove a route of ours. Nothing here goes
// through a shell.
#pragma once

#include "core/types/RyString.h"

#include <string>
#include <vector>

struct NetCommand {
    std::string program;
    std::vector<std::string> arguments;

    // Program and arguments joined by single blanks, for the log.
    RyString text() const;
};

class NetCommands {
public:
    // A private routing protocol number, outside those the kernel and
    // iproute2 assign.
    static constexpr int kRouteProtocol = 250;
    static constexpr const char* kIp = "/usr/sbin/ip";
    static constexpr const char* kNft = "/usr/sbin/nft";
    static constexpr const char* kResolvectl = "/usr/bin/resolvectl";

    // ip -4 route add <destination> [via <via>] [dev <device>] [metric <m>] proto 250;
    // an empty via or device is left out, a negative metric too.
    static NetCommand routeAdd(const RyString& destination, const RyString& via, const RyString& device, int metric);
    // The same selectors with "del".
    static NetCommand routeDelete(const RyString& destination, const RyString& via, const RyString& device,
                                  int metric);
    // ip -4 route flush proto 250: every route this system added.
    static NetCommand routeFlush();

    // resolvectl dns <device> <server>
    static NetCommand setDns(const RyString& device, const RyString& server);

    // nft add table ip halvo
    static NetCommand firewallAddTable();
    // nft add chain ip halvo forward "{ type filter hook forward priority 0 ; policy accept ; }"
    static NetCommand firewallAddChain();
    // nft add rule ip halvo forward ip saddr <source> ip daddr <destination> accept comment "\"<name>\""
    static NetCommand firewallAddRule(const RyString& source, const RyString& destination, const RyString& name);
    // nft -j -a list chain ip halvo forward
    static NetCommand firewallListChain();
    // nft delete rule ip halvo forward handle <handle>
    static NetCommand firewallDeleteRule(long long handle);
    // nft list table ip halvo
    static NetCommand firewallListTable();
    // nft delete table ip halvo
    static NetCommand firewallDeleteTable();
    // nft -j list ruleset
    static NetCommand firewallListRuleset();
};
