// ry_agent_standin <domain> [--stats64]: serves the agent's declared surface (its
// object path, its seventeen methods and ten signals, all from the shared
// API header) with scriptable answers, for the callers' tests.
//
// Prints "READY" once serving, then "CALL <method> <args...>" per call (a
// flag as 0 or 1). Commands on standard input, one a line:
//   answer <method> 0|1      the method's later calls answer that (default 1)
//   delay <method> <ms>      its later calls answer after ms, the loop running
//   emit <signal> <args...>  publishes one value: texts as they stand,
//                            numbers and flags in decimal
//   emitline <signal> <text> publishes the rest of the line, blanks kept, as
//                            the one text of "logLine", "authState",
//                            "vpnCatalogState" or "vpnEndpointsState", or
//                            the text of "clientConfigState" (flag false)
// --stats64 declares "stats" as three unsigned 64-bit integers (an agent of another
// build), which a subscriber of the declared types cannot bind to.
// Prints "OK" after each command; ends when standard input closes.
#include "client/common/HalvoAgentApi.h"
#include "core/remote/RyRemoteObject.h"
#include "core/runtime/RyCoreApplication.h"
#include "core/runtime/RyEventLoop.h"

#include <cstdlib>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace api = halvo::api;

namespace {

// The lock keeps whole lines apart when more than one thread writes. The flush is needed because a
// driver waits for each line through a pipe, where buffered output would stay unseen; it also
// means nothing is lost when the process ends through _Exit().
void sayLine(const std::string& line)
{
    static std::mutex mutex;
    std::lock_guard lock(mutex);
    std::cout << line << '\n' << std::flush;
}

// Incoming calls and scripted commands meet here. Each registered handler turns its arguments into
// strings and hands them to serve_(), which looks up the method's entries in answers_ and delays_;
// command() fills those maps, or publishes through emit_() and emitLine_(). The maps have no lock,
// so handlers and commands must stay on one thread.
class AgentStandIn : public RyRemoteObject {
public:
    // The signals can take registry() in the initializer list because the base object is fully
    // built before any member.
    AgentStandIn(const RyString& domain, bool stats64)
        : RyRemoteObject(domain, RyString(api::kAgentNamespace), RyString(api::kAgentName)),
          logLine_(registry(), RyString(api::kLogLineSignal)),
          tunState_(registry(), RyString(api::kTunStateSignal)),
          wsState_(registry(), RyString(api::kWsStateSignal)),
          clientConfigState_(registry(), RyString(api::kClientConfigStateSignal)),
          meshTransportState_(registry(), RyString(api::kMeshTransportStateSignal)),
          assignedNetworkState_(registry(), RyString(api::kAssignedNetworkStateSignal)),
          authState_(registry(), RyString(api::kAuthStateSignal)),
          vpnCatalogState_(registry(), RyString(api::kVpnCatalogStateSignal)),
          vpnEndpointsState_(registry(), RyString(api::kVpnEndpointsStateSignal))
    {
        // Exactly one of the two stats signals is created, both under the same name, and emit_()
        // relies on that: when stats_ is null it uses stats64_ without a check.
        if (stats64)
            stats64_ = std::make_unique<Stats64Signal>(registry(), RyString(api::kStatsSignal));
        else
            stats_ = std::make_unique<api::StatsSignal>(registry(), RyString(api::kStatsSignal));
        for (const api::MethodSpec& method : api::kMethods) {
            // Each handler keeps its own copy of the name, as it runs long after this loop has
            // ended.
            const std::string name(method.name);
            const RyString key(method.name);
            switch (method.shape) {
            case api::MethodShape::None:
                registerRemoteMethod(key, MethodHandler0([this, name] { return serve_(name, {}); }), true);
                break;
            case api::MethodShape::OneText:
                registerRemoteMethod(key, MethodHandler1([this, name](RyString a) {
                    return serve_(name, {a.toStdString()});
                }), true);
                break;
            case api::MethodShape::TwoTexts:
                registerRemoteMethod(key, MethodHandler2([this, name](RyString a, RyString b) {
                    return serve_(name, {a.toStdString(), b.toStdString()});
                }), true);
                break;
            case api::MethodShape::ThreeTexts:
                registerRemoteMethod(key, MethodHandler3([this, name](RyString a, RyString b, RyString c) {
                    return serve_(name, {a.toStdString(), b.toStdString(), c.toStdString()});
                }), true);
                break;
            case api::MethodShape::TextsFlag:
                registerRemoteMethod(key, MethodHandlerFlag([this, name](RyString a, RyString b, bool f) {
                    // The flag becomes text so that serve_() can log every shape alike, for
                    // example "CALL <method> a b 1".
                    return serve_(name, {a.toStdString(), b.toStdString(), f ? "1" : "0"});
                }), true);
                break;
            }
        }
    }

    // One command line; runs on the object's thread.
    void command(const std::string& line)
    {
        std::istringstream in(line);
        std::string word, name;
        in >> word >> name;
        std::vector<std::string> rest;
        for (std::string part; in >> part;)
            rest.push_back(part);
        if (word == "emitline") {
            // The text is cut from the raw line because stream extraction would swallow its
            // blanks. Only the one separator after the name is dropped: in "emitline logLine  a"
            // the name ends at 16, so the text starts at 17 and is " a". A line ending right after
            // the name gives an empty text.
            const std::size_t at = line.find(name) + name.size();
            const std::string text = at < line.size() ? line.substr(at + 1) : std::string();
            if (!emitLine_(name, text))
                return sayLine("ERROR " + line);
            return sayLine("OK");
        }
        // The name isn't checked against the declared methods, so "answer none 1" just stores an
        // entry and yields an OK. StandInAgent::calls() uses that to collect the CALL lines
        // printed before it. Any value other than "1" means false.
        if (word == "answer" && rest.size() == 1)
            answers_[name] = rest[0] == "1";
        else if (word == "delay" && rest.size() == 1)
            delays_[name] = std::atoi(rest[0].c_str());
        else if (word == "emit" && !emit_(name, rest))
            return sayLine("ERROR " + line);
        else if (word != "emit" && word != "answer" && word != "delay")
            return sayLine("ERROR " + line);
        sayLine("OK");
    }

private:
    // The call is logged before the delay, so a driver can see that it has arrived while its
    // answer is still pending.
    bool serve_(const std::string& name, const std::vector<std::string>& args)
    {
        std::string line = "CALL " + name;
        for (const std::string& arg : args)
            line += " " + arg;
        sayLine(line);
        // A nested loop is used instead of a sleep so that other work on this thread goes on
        // during the wait. A delay of 0, or text that atoi() reads as 0, answers at once.
        if (const auto delay = delays_.find(name); delay != delays_.end() && delay->second > 0) {
            RyEventLoop loop;
            loop.exec(delay->second);
        }
        // Looked up only after the wait, so an "answer" command handled in the nested loop also
        // decides this call. A method with no entry answers true.
        const auto answer = answers_.find(name);
        return answer == answers_.end() || answer->second;
    }

    // Missing arguments are read as empty text or 0 and surplus ones are ignored, so a short
    // command still publishes. False, from an unknown name or from publish(), makes command()
    // print ERROR.
    bool emit_(const std::string& name, const std::vector<std::string>& a)
    {
        auto text = [&](std::size_t i) { return RyString(i < a.size() ? a[i] : std::string()); };
        auto number = [&](std::size_t i) { return static_cast<std::int32_t>(i < a.size() ? std::atoi(a[i].c_str()) : 0); };
        if (name == api::kLogLineSignal)
            return logLine_.publish(text(0));
        // The wide variant still parses through a 32-bit signed number before widening, so 5 stays
        // 5 but -1 arrives as 18446744073709551615.
        if (name == api::kStatsSignal)
            return stats_ ? stats_->publish(number(0), number(1), number(2))
                          : stats64_->publish(static_cast<std::uint64_t>(number(0)), static_cast<std::uint64_t>(number(1)),
                                              static_cast<std::uint64_t>(number(2)));
        // Any non-zero number counts as true: "emit tunState 1 up" publishes true and "up".
        if (name == api::kTunStateSignal)
            return tunState_.publish(number(0) != 0, text(1));
        if (name == api::kWsStateSignal)
            return wsState_.publish(number(0), text(1));
        if (name == api::kClientConfigStateSignal)
            return clientConfigState_.publish(text(0), number(1) != 0);
        if (name == api::kMeshTransportStateSignal)
            return meshTransportState_.publish(text(0), number(1) != 0);
        if (name == api::kAssignedNetworkStateSignal)
            return assignedNetworkState_.publish(text(0), text(1), text(2));
        if (name == api::kAuthStateSignal)
            return authState_.publish(text(0));
        if (name == api::kVpnCatalogStateSignal)
            return vpnCatalogState_.publish(text(0));
        if (name == api::kVpnEndpointsStateSignal)
            return vpnEndpointsState_.publish(text(0));
        return false;
    }

    // Handles only signals that one text can fill, with the flag of the client configuration fixed
    // to false; every other name returns false and so ends in ERROR.
    bool emitLine_(const std::string& name, const std::string& text)
    {
        const RyString value(text);
        if (name == api::kLogLineSignal)
            return logLine_.publish(value);
        if (name == api::kAuthStateSignal)
            return authState_.publish(value);
        if (name == api::kVpnCatalogStateSignal)
            return vpnCatalogState_.publish(value);
        if (name == api::kVpnEndpointsStateSignal)
            return vpnEndpointsState_.publish(value);
        if (name == api::kClientConfigStateSignal)
            return clientConfigState_.publish(value, false);
        return false;
    }

    using Stats64Signal = ry::ipc::Signal<std::uint64_t, std::uint64_t, std::uint64_t>;
    // No entry means the default: the answer is true, and it comes without delay.
    std::map<std::string, bool> answers_;
    std::map<std::string, int> delays_;
    api::LogLineSignal logLine_;
    std::unique_ptr<api::StatsSignal> stats_;
    std::unique_ptr<Stats64Signal> stats64_;
    api::TunStateSignal tunState_;
    api::WsStateSignal wsState_;
    api::ClientConfigStateSignal clientConfigState_;
    api::MeshTransportStateSignal meshTransportState_;
    api::AssignedNetworkStateSignal assignedNetworkState_;
    api::AuthStateSignal authState_;
    api::VpnCatalogStateSignal vpnCatalogState_;
    api::VpnEndpointsStateSignal vpnEndpointsState_;
};

}  // namespace

int main(int argc, char** argv)
{
    // A third argument other than --stats64 leaves this false and so falls into the usage exit
    // below.
    const bool stats64 = argc == 3 && std::string(argv[2]) == "--stats64";
    if (argc != 2 && !stats64) {
        std::cerr << "usage: ry_agent_standin <domain> [--stats64]\n";
        return 2;
    }
    RyCoreApplication app(argc, argv);
    // Declared after app, so it is destroyed before it.
    AgentStandIn standIn{RyString(argv[1]), stats64};
    // getline() blocks, so reading has its own thread, and each line is posted to the loop to run
    // there. The line is captured by copy because the next read overwrites it.
    std::thread([&app, &standIn] {
        std::string line;
        while (std::getline(std::cin, line))
            app.postCallable([&standIn, line] { standIn.command(line); });
        // Ends the process at once, without destructors, while the main thread is still in its
        // loop; commands posted but not yet run are dropped.
        std::_Exit(0);
    }).detach();
    // Printed once the constructor has registered every method and before exec() starts on queued
    // commands, so READY precedes any OK.
    sayLine("READY");
    return app.exec();
}
