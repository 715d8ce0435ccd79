/*
 * Builds the ip, nft and resolvectl argument lists from values the callers have already checked,
 * and runs none of them. Route adds and deletes go through one helper, so both spell the same
 * selectors in the same order. The firewall commands go through another that fixes the program,
 * and they share one table and one chain name. No state is kept, so calls may come in any order.
 */
#include "client/agent/NetCommands.h"

namespace {

constexpr const char* kTable = "halvo";
constexpr const char* kChain = "forward";

NetCommand route(const char* action, const RyString& destination, const RyString& via, const RyString& device,
                 int metric)
{
    NetCommand command{NetCommands::kIp, {"-4", "route", action, destination.toStdString()}};
    if (!via.isEmpty()) {
        command.arguments.push_back("via");
        command.arguments.push_back(via.toStdString());
    }
    if (!device.isEmpty()) {
        command.arguments.push_back("dev");
        command.arguments.push_back(device.toStdString());
    }
    if (metric >= 0) {
        command.arguments.push_back("metric");
        command.arguments.push_back(std::to_string(metric));
    }
    command.arguments.push_back("proto");
    command.arguments.push_back(std::to_string(NetCommands::kRouteProtocol));
    return command;
}

NetCommand nft(std::vector<std::string> arguments)
{
    return NetCommand{NetCommands::kNft, std::move(arguments)};
}

}  // namespace

// For reading only: an argument that holds blanks is not quoted, so the line cannot be split back
// into its arguments.
RyString NetCommand::text() const
{
    std::string line = program;
    for (const std::string& argument : arguments) {
        line += ' ';
        line += argument;
    }
    return RyString(std::move(line));
}

NetCommand NetCommands::routeAdd(const RyString& destination, const RyString& via, const RyString& device, int metric)
{
    return route("add", destination, via, device, metric);
}

NetCommand NetCommands::routeDelete(const RyString& destination, const RyString& via, const RyString& device,
                                    int metric)
{
    return route("del", destination, via, device, metric);
}

NetCommand NetCommands::routeFlush()
{
    return NetCommand{kIp, {"-4", "route", "flush", "proto", std::to_string(kRouteProtocol)}};
}

NetCommand NetCommands::setDns(const RyString& device, const RyString& server)
{
    return NetCommand{kResolvectl, {"dns", device.toStdString(), server.toStdString()}};
}

NetCommand NetCommands::firewallAddTable()
{
    return nft({"add", "table", "ip", kTable});
}

NetCommand NetCommands::firewallAddChain()
{
    // One argument: nft joins its arguments and parses the whole line.
    return nft({"add", "chain", "ip", kTable, kChain, "{ type filter hook forward priority 0 ; policy accept ; }"});
}

NetCommand NetCommands::firewallAddRule(const RyString& source, const RyString& destination, const RyString& name)
{
    // The quotes are part of the argument: nft parses the joined line, and a
    // bare comment with blanks in it is a syntax error there.
    return nft({"add", "rule", "ip", kTable, kChain, "ip", "saddr", source.toStdString(), "ip", "daddr",
                destination.toStdString(), "accept", "comment", "\"" + name.toStdString() + "\""});
}

NetCommand NetCommands::firewallListChain()
{
    // -a makes nft include each rule's handle, the number firewallDeleteRule needs; -j gives JSON
    // that can be parsed.
    return nft({"-j", "-a", "list", "chain", "ip", kTable, kChain});
}

NetCommand NetCommands::firewallDeleteRule(long long handle)
{
    return nft({"delete", "rule", "ip", kTable, kChain, "handle", std::to_string(handle)});
}

NetCommand NetCommands::firewallListTable()
{
    return nft({"list", "table", "ip", kTable});
}

NetCommand NetCommands::firewallDeleteTable()
{
    return nft({"delete", "table", "ip", kTable});
}

NetCommand NetCommands::firewallListRuleset()
{
    return nft({"-j", "list", "ruleset"});
}
