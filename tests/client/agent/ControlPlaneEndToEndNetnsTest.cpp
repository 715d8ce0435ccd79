// The whole road into a VPN with the agent program, inside the network
// namespace ry_netns_run made for this suite: signed in against the fake
// coordination service on 127.0.0.1, switched on as the console does it,
// authenticated on the wss channel, the TUN up with the assigned address,
// back after a dropped channel, reopened on an address change, taken down
// when switched off, signed out. Nothing leaves the namespace.
#include "core/platform/proc/ChildSpawn.h"
#include "core/platform/proc/CommandRunner.h"
#include "core/remote/Registry.h"
#include "core/remote/RegistryListing.h"
#include "core/remote/Signal.h"
#include "core/types/RyJsonArray.h"
#include "core/types/RyJsonDocument.h"
#include "core/types/RyJsonObject.h"
#include "support/ipc/IpcPeer.h"
#include "support/ipc/IpcTestSupport.h"
#include "support/loop/LoopFixture.h"
#include "support/net/PeerProcess.h"
#include "support/netns/NetnsTestGuard.h"
#include "support/tls/TlsTestSupport.h"
#include "tests/client/agent/AgentTestSupport.h"
#include "tests/client/agent/support/AgentProcess.h"
#include "tests/core/remote/RemoteReplySupport.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace proc = ry::plat::proc;

namespace {

// Five minutes for the whole run of the loop, shared by all steps and not granted to each.
constexpr std::chrono::milliseconds kRoadLimit{300000};
// Used in the agent's configuration, in the device path of the service's routes and in the calls
// that switch the VPN. All three must name the same device, or the agent's requests miss their
// routes.
constexpr const char* kClientId = "node-e2e-1";
// The device token's text ends with this one, so a search for the session token also finds a file
// that holds only the device token.
constexpr const char* kSessionToken = "tok-1-e2e";
constexpr const char* kDeviceToken = "dev-tok-1-e2e";

// The agent program's configuration for the road: the test CA for every TLS
// peer, the log in its home.
std::string roadAgentConfig(const std::string& caFile)
{
    // Logging to a file must be on, because both tests read the log after the agent has exited.
    // "@HOME@" stays as it is in this text, since the home directory is not known in this
    // function.
    RyJsonObject config;
    config["ws/ca_file"] = RyString(caFile);
    config["client/id"] = RyString(kClientId);
    config["tun/dns"] = RyString();
    config["log/to_file"] = true;
    config["log/file_path"] = RyString("@HOME@/agent.log");
    return RyJsonDocument(config).toJson(1).toStdString();
}

// The agent program in a mkdtemp home, with the test CA for every TLS peer.
class RoadAgent : public agenttest::AgentProcess {
public:
    // The CA file is handed over twice, as ws/ca_file in the configuration and as RY_SSL_CA_FILE
    // in the environment.
    RoadAgent(const RyString& domain, const std::string& caFile)
        : AgentProcess(domain, roadAgentConfig(caFile), "ry_road_", {"RY_SSL_CA_FILE=" + caFile})
    {
    }
    // Files under the home holding `needle`, the credential volts left out.
    std::vector<std::string> filesHolding(const std::string& needle) const
    {
        std::vector<std::string> out;
        for (const auto& entry : std::filesystem::recursive_directory_iterator(home())) {
            // Directories and other entries that are not regular files are skipped before any
            // attempt to open them.
            if (!entry.is_regular_file() || entry.path().extension() == ".volt")
                continue;
            std::ifstream in(entry.path(), std::ios::binary);
            std::ostringstream text;
            text << in.rdbuf();
            if (text.str().find(needle) != std::string::npos)
                out.push_back(entry.path().string());
        }
        return out;
    }
};

// The fake service's lines, collected while the loop runs.
class ServiceLines {
public:
    // Keeps only a reference, so the service process must outlive this object. From here on all
    // lines should be read through it, because a line read elsewhere would be missing from the
    // record.
    explicit ServiceLines(ry::test::PeerProcess& service) : service_(service) {}
    // Takes in what has already arrived and stops at the first empty result. The short read limit
    // of 3 keeps the loop from being held up when there is nothing to read.
    void poll()
    {
        for (;;) {
            const std::string line = service_.readLine(3);
            if (line.empty())
                return;
            seen_.push_back(line);
        }
    }
    // Polls first, so lines that have already arrived fall before the mark and cannot be mistaken
    // for an answer to the next action.
    std::size_t mark()
    {
        poll();
        return seen_.size();
    }
    // The first line from `from` on that starts with `prefix` and holds
    // each of `parts`, waited for.
    std::string waitStarting(const std::string& prefix, std::size_t from = 0,
                             const std::vector<std::string>& parts = {})
    {
        std::string found;
        const bool ok = agenttest::spinUntil(
            [&] {
                poll();
                // Each round searches again from the start position and removes nothing. Two waits
                // with the same mark may therefore find their lines in either order, or even the
                // same line.
                for (std::size_t i = from; i < seen_.size(); ++i) {
                    bool all = seen_[i].rfind(prefix, 0) == 0;
                    for (const std::string& part : parts)
                        all = all && seen_[i].find(part) != std::string::npos;
                    if (all) {
                        found = seen_[i];
                        return true;
                    }
                }
                return false;
            },
            prefix.c_str());
        // A timeout is recorded as a failure but does not stop the caller, which receives an empty
        // string and has to cope with it.
        EXPECT_TRUE(ok) << "with " << parts.size() << " parts";
        return found;
    }
    // Counts what has arrived by now and does not wait, so a count of 0 says nothing about lines
    // still to come.
    std::size_t countStarting(const std::string& prefix, std::size_t from = 0)
    {
        poll();
        std::size_t n = 0;
        for (std::size_t i = from; i < seen_.size(); ++i)
            n += seen_[i].rfind(prefix, 0) == 0 ? 1 : 0;
        return n;
    }
    bool script(const std::string& line)
    {
        // Marked before the command is written, so that the confirmation of an earlier command
        // with the same verb is not taken for this one.
        const std::size_t from = mark();
        if (!service_.writeLine(line))
            return false;
        // "WSAUTH accept {...}" gives "WSAUTH". A command without a space, such as "WSDROP", is
        // used whole, because find() then returns npos.
        const std::string verb = line.substr(0, line.find(' '));
        return !waitStarting("SCRIPTED " + verb, from).empty();
    }

private:
    ry::test::PeerProcess& service_;
    // Lines are only ever appended, so a position returned by mark() stays valid for the whole
    // test.
    std::vector<std::string> seen_;
};

// Every value a signal delivered, as one text per delivery.
class SignalTrail {
public:
    void add(std::string text) { values_->push_back(std::move(text)); }
    // Hands out shared ownership, so a signal callback that holds the pointer keeps the list alive
    // by itself.
    std::shared_ptr<std::vector<std::string>> values() const { return values_; }
    std::size_t mark() const { return values_->size(); }
    // Compares the full text, unlike the prefix search in ServiceLines, so expected values must
    // match down to trailing blanks.
    bool seen(const std::string& text, std::size_t from = 0) const
    {
        for (std::size_t i = from; i < values_->size(); ++i)
            if ((*values_)[i] == text)
                return true;
        return false;
    }
    ::testing::AssertionResult reaches(const std::string& text, std::size_t from = 0) const
    {
        ::testing::AssertionResult r = agenttest::spinUntil([&] { return seen(text, from); }, text.c_str());
        // On a timeout the values that did arrive are listed, which shows how far the agent got.
        if (!r) {
            for (const std::string& v : *values_)
                r << "\n  seen: " << v;
        }
        return r;
    }

private:
    std::shared_ptr<std::vector<std::string>> values_ = std::make_shared<std::vector<std::string>>();
};

// The agent's state signals, followed as the console subscribes to them.
class RoadWatch {
public:
    explicit RoadWatch(const RyString& domain)
        : registry_(domain, RyString("tunvpn/HalvoVpnAgent")), auth_(registry_, RyString("authState")),
          ws_(registry_, RyString("wsState")), tun_(registry_, RyString("tunState")),
          assigned_(registry_, RyString("assignedNetworkState")), catalog_(registry_, RyString("vpnCatalogState"))
    {
        catalogSub_ = catalog_.connect(
            [v = catalogErrors.values()](RyString text) {
                v->push_back(RyJsonDocument::fromJson(text).object().at("error").toString().toStdString());
            },
            true);
        authSub_ = auth_.connect(
            [v = authStates.values()](RyString text) {
                // Status and workspace id are joined by a blank, as in "ready ws-1". With an empty
                // workspace id the blank remains, which is why the sign-out is awaited as
                // "logged_out " with a space at the end.
                const RyJsonObject o = RyJsonDocument::fromJson(text).object();
                v->push_back(o.at("status").toString().toStdString() + " " +
                             o.at("workspaceId").toString().toStdString());
            },
            true);
        wsSub_ = ws_.connect(
            [v = wsStates.values()](std::int32_t state, RyString text) {
                v->push_back(std::to_string(state) + " " + text.toStdString());
            },
            true);
        tunSub_ = tun_.connect(
            [v = tunStates.values()](bool open, RyString text) {
                // The flag comes first as 1 or 0, so an open adapter reads "1 UP ..." and a closed
                // one "0 closed".
                v->push_back(std::string(open ? "1 " : "0 ") + text.toStdString());
            },
            true);
        assignedSub_ = assigned_.connect(
            [v = assignedStates.values()](RyString ip, RyString subnet, RyString gateway) {
                v->push_back(ip.toStdString() + "|" + subnet.toStdString() + "|" + gateway.toStdString());
            },
            true);
    }
    // Declared before the signals and subscriptions, so the trails are ready when the constructor
    // body connects them and are destroyed last.
    SignalTrail authStates, wsStates, tunStates, assignedStates, catalogErrors;

private:
    // The signals are built from the registry, so it has to be declared before them. Each
    // subscription stands after its signal and is therefore destroyed before it.
    ry::ipc::Registry registry_;
    ry::ipc::Signal<RyString> auth_;
    ry::ipc::Signal<std::int32_t, RyString> ws_;
    ry::ipc::Signal<bool, RyString> tun_;
    ry::ipc::Signal<RyString, RyString, RyString> assigned_;
    ry::ipc::Signal<RyString>::Subscription authSub_;
    ry::ipc::Signal<std::int32_t, RyString>::Subscription wsSub_;
    ry::ipc::Signal<bool, RyString>::Subscription tunSub_;
    ry::ipc::Signal<RyString, RyString, RyString>::Subscription assignedSub_;
    ry::ipc::Signal<RyString> catalog_;
    ry::ipc::Signal<RyString>::Subscription catalogSub_;
};

// `more` begins with the method name, followed by its arguments, and must not be empty. The reply
// is returned as one line for the caller to compare.
std::string callRoadAgent(const RyString& domain, std::uint64_t id, const std::vector<std::string>& more)
{
    std::vector<std::string> args{"call", domain.toStdString(), "tunvpn/HalvoVpnAgent"};
    args.insert(args.end(), more.begin(), more.end());
    // The id belongs directly after the method name, at index 4: {"loginUser", url, ...} with id 1
    // becomes call, domain, object, loginUser, 1, url and so on. This works only after `more` has
    // been appended.
    args.insert(args.begin() + 4, std::to_string(id));
    ry::test::IpcPeer peer(args);
    // Returned as a text that matches no expected reply, so the comparison in the test fails and
    // shows the reason.
    if (!peer.started())
        return "not started";
    const std::string line = peer.readLine();
    peer.finish();
    return line;
}

// Looks for the registry entry of loginUser, the first method the tests call. A call made before
// the agent has registered it would have no receiver.
bool roadAgentListening(const RyString& domain)
{
    for (const RyJsonValue& row : ry::ipc::listRegistryEntries(domain)) {
        if (row.toObject().at("signal").toString() == RyString("__rpc__|100|loginUser"))
            return true;
    }
    return false;
}

// A link listed a moment ago may be gone by the next call (the adapter is
// reopened): only `mustSucceed` calls count a failure.
RyJsonArray roadIpJson(const std::vector<std::string>& arguments, bool mustSucceed = true)
{
    const proc::CommandResult result = proc::CommandRunner::host().run("/usr/sbin/ip", arguments);
    if (result.exitCode != 0) {
        // Adds a failure only when the call had to succeed; otherwise the expectation holds and
        // the error is passed over.
        EXPECT_FALSE(mustSucceed) << result.output;
        // An empty array lets the callers' loops run zero times, so a vanished link simply yields
        // no addresses.
        return RyJsonArray();
    }
    return RyJsonDocument::fromJson(RyString(result.output)).array();
}

// "<index> <address>/<prefix>" per IPv4 address of the links aliased "RyVPN".
std::vector<std::string> roadAdapters()
{
    std::vector<std::string> out;
    for (const RyJsonValue& link : roadIpJson({"-j", "link", "show"})) {
        const RyJsonObject l = link.toObject();
        if (l.at("ifalias").toString() != RyString("RyVPN"))
            continue;
        const std::string name = l.at("ifname").toString().toStdString();
        const std::string index = std::to_string(l.at("ifindex").toInt());
        // Passes false, since the link may have disappeared between the listing and this query.
        for (const RyJsonValue& entry : roadIpJson({"-j", "-4", "addr", "show", "dev", name}, false)) {
            for (const RyJsonValue& info : entry.toObject().at("addr_info").toArray()) {
                const RyJsonObject a = info.toObject();
                out.push_back(index + " " + a.at("local").toString().toStdString() + "/" +
                              std::to_string(a.at("prefixlen").toInt()));
            }
        }
    }
    return out;
}

// The JSON of a "WS <text>" line.
RyJsonObject wsMessage(const std::string& line)
{
    // The 3 is the length of "WS ". The size check covers the empty string that a timed-out wait
    // returns, for which substr(3) would throw; the checks on the members then fail normally.
    return line.size() > 3 ? RyJsonDocument::fromJson(RyString(line.substr(3))).object() : RyJsonObject();
}

// Only the address varies. Two replies thus differ in nothing else, and a reopened adapter in step
// 5 can be put down to the new address.
std::string acceptReply(const char* ip)
{
    return std::string(R"({"ok": true, "ip": ")") + ip +
           R"(", "subnet": "10.77.0.0/24", "prefix": 24, "mtu": 1320, "clientId": ")" + kClientId +
           R"(", "meshV2": {"peers": []}})";
}

// "assignedHotspot..." members of the device record, up to the value of
// "desiredVpnEnabled".
std::string roadAssignment(const std::string& wsUrl)
{
    // The text stops right before a value, so the caller has to add "true}" or "false}" to
    // complete the record.
    return R"("assignedHotspotId": "hs-1", "assignedHotspotWsUrl": ")" + wsUrl + R"(", "desiredVpnEnabled": )";
}

// The service's script for one VPN "hs-1" at `wsUrl`, and `more` catalogue
// entries after it.
std::vector<std::string> roadRoutes(const std::string& wsUrl, const std::string& device, const std::string& more)
{
    // `more` is placed after the first catalogue entry and before the closing bracket, so it must
    // be empty or start with a comma.
    const std::string assignment = roadAssignment(wsUrl);
    // The registration answers with the device token and the assignment, and the GET route serves
    // the same assignment without the token. The WSAUTH line at the end is no HTTP route: it sets
    // the answer to an authentication on the channel, and a later WSAUTH takes its place.
    return {
        std::string(R"(ROUTE POST /api/auth/login 200 {"token": ")") + kSessionToken +
            R"(", "subject": {"email": "ada@example.test", "displayName": "Ada"}})",
        R"(ROUTE GET /api/app/me 200 {"email": "ada@example.test", "workspaceId": "ws-1", "role": "member"})",
        R"(ROUTE GET /api/workspaces/ws-1/hotspots 200 [{"id": "hs-1", "name": "Lab", "wsUrl": ")" + wsUrl +
            R"(", "subnet": "10.77.0.0/24", "ownerLabel": "Ada"})" + more + "]",
        "ROUTE GET /api/workspaces/ws-1/hotspots/hs-1/devices 200 []",
        "ROUTE POST " + device + "/actions 200 {}",
        "ROUTE POST " + device + R"( 201 {"assignedHotspotDeviceToken": ")" + kDeviceToken + "\", " + assignment +
            "true}",
        "ROUTE GET " + device + " 200 {" + assignment + "true}",
        "ROUTE POST /api/auth/logout 200 {}",
        "WSAUTH accept " + acceptReply("10.77.0.2"),
    };
}

}  // namespace

TEST(ControlPlaneEndToEndNetnsTest, SignInJoinAuthenticateReconnectReopenLeaveAndSignOut)
{
    // Stands first, so that outside the namespace neither the service nor the agent is started.
    RY_SKIP_UNLESS_TEST_NETNS();
    const ry::test::TlsCertificates& certs = ry::test::TlsCertificates::get();
    ry::test::PeerProcess service(RY_TEST_PEERS_DIR "/coord_fake_service.py",
                                  {"--cert", certs.localhostA.cert, "--key", certs.localhostA.key, "--ws"});
    ASSERT_NE(service.port(), 0);
    // The port line is read directly, before ServiceLines takes over the service's output.
    const std::string wsPortLine = service.readLine(30000);
    ASSERT_EQ(wsPortLine.rfind("WSPORT ", 0), 0u) << wsPortLine;
    // The 7 is the length of "WSPORT ". The channel has a port of its own, separate from the one
    // used for the HTTP routes.
    const std::string wsUrl = "https://127.0.0.1:" + wsPortLine.substr(7) + "/ws/hs-1";
    const std::string baseUrl = "https://127.0.0.1:" + std::to_string(service.port());
    const std::string device = std::string("/api/workspaces/ws-1/devices/") + kClientId;
    ServiceLines lines(service);
    const std::string assignment = roadAssignment(wsUrl);
    const std::vector<std::string> routes = roadRoutes(wsUrl, device, "");

    // A name unique to this run keeps its signals and calls apart from those of other agents on
    // the machine.
    const RyString domain(ry::test::uniqueIpcName("road"));
    // Declared after the service, so it is destroyed first and the service is still there while
    // the agent goes down.
    RoadAgent agent(domain, certs.caA);
    ry::test::runInLoop(
        [&] {
            // All answers are in place before the first call to the agent, so none of its requests
            // meets a missing route. A failed ASSERT in here leaves only the lambda, which is why
            // the test checks HasFailure() after the loop.
            for (const std::string& route : routes)
                ASSERT_TRUE(lines.script(route)) << route;
            ASSERT_TRUE(agenttest::spinUntil([&] { return roadAgentListening(domain); }, "the agent's methods"));
            // Subscribed before the sign-in, so the changes it causes are recorded from the start.
            RoadWatch watch(domain);
            {
                SCOPED_TRACE("1. sign-in");
                EXPECT_EQ(callRoadAgent(domain, 1, {"loginUser", baseUrl, "ada@example.test", "pw"}),
                          "REPLY " + ry::test::expectedReply(1, true));
                ASSERT_TRUE(watch.authStates.reaches("ready ws-1"));
                // The blank at the end of the prefix separates the catalogue from
                // ".../hotspots/hs-1/devices". The catalogue must have been requested before the
                // next step selects a VPN from it.
                lines.waitStarting("REQUEST GET /api/workspaces/ws-1/hotspots ");
            }
            // Filled in step 3 and compared in step 4, so it lives outside both blocks.
            std::string tunIndex;
            {
                SCOPED_TRACE("2. switched on as the console does it");
                const std::size_t from = lines.mark();
                EXPECT_EQ(callRoadAgent(domain, 2, {"setEndpointVpnState", "--flag", "hs-1", kClientId, "1"}),
                          "REPLY " + ry::test::expectedReply(2, true));
                // Again the blank ends the path: without it the second wait below would also
                // accept this "/actions" request.
                lines.waitStarting("REQUEST POST " + device + "/actions ", from);
                lines.waitStarting("REQUEST POST " + device + " ", from);
                lines.waitStarting("WSCONN /ws/hs-1", from);
                // State reports begin with agentVersion too, but they are sent only once the
                // channel is authenticated. The first such line after the mark is therefore the
                // authentication.
                const RyJsonObject auth = wsMessage(lines.waitStarting("WS {\"agentVersion\"", from));
                EXPECT_EQ(auth.at("deviceToken").toString(), RyString(kDeviceToken));
                EXPECT_EQ(auth.at("hotspot").toString(), RyString("hs-1"));
                EXPECT_EQ(auth.at("clientId").toString(), RyString(kClientId));
                EXPECT_EQ(auth.at("agentVersion").toString(), RyString("1.1.8"));
                EXPECT_EQ(auth.at("meshV2").toObject().at("protocolVersion").toInt(), 2);
            }
            {
                SCOPED_TRACE("3. accepted: the assigned network, the channel and the adapter");
                // These waits search the trail from its beginning, so a state that has already
                // been passed still counts. The channel shows CONTROL until the adapter is up, and
                // VPN afterwards.
                ASSERT_TRUE(watch.assignedStates.reaches("10.77.0.2|10.77.0.0/24|"));
                ASSERT_TRUE(watch.wsStates.reaches("1 CONTROL 10.77.0.2"));
                ASSERT_TRUE(watch.tunStates.reaches("1 UP  10.77.0.2/24 [SERVER]"));
                ASSERT_TRUE(watch.wsStates.reaches("1 VPN 10.77.0.2")) << "the open adapter left CONTROL shown";
                const std::vector<std::string> adapters = roadAdapters();
                ASSERT_EQ(adapters.size(), 1u);
                EXPECT_EQ(adapters[0].substr(adapters[0].find(' ') + 1), "10.77.0.2/24");
                tunIndex = adapters[0].substr(0, adapters[0].find(' '));
                // Only an open adapter reports itself open, so any such report counts.
                lines.waitStarting("WS {", 0, {R"("type": "state")", R"("tunOpen": true)"});
            }
            {
                SCOPED_TRACE("4. a dropped channel");
                const std::size_t from = lines.mark();
                const std::size_t wsFrom = watch.wsStates.mark();
                ASSERT_TRUE(lines.script("WSDROP"));
                lines.waitStarting("WSCONN /ws/hs-1", from);
                ASSERT_TRUE(watch.wsStates.reaches("1 VPN 10.77.0.2", wsFrom));
                // The same index together with the same address shows that the adapter stayed open
                // while the channel was replaced.
                EXPECT_EQ(roadAdapters(), (std::vector<std::string>{tunIndex + " 10.77.0.2/24"}))
                    << "the adapter was reopened";
            }
            {
                SCOPED_TRACE("5. another address");
                const std::size_t from = lines.mark();
                // Scripted before the drop, so the very next connection already receives the other
                // address.
                ASSERT_TRUE(lines.script("WSAUTH accept " + acceptReply("10.77.0.3")));
                ASSERT_TRUE(lines.script("WSDROP"));
                lines.waitStarting("WSCONN /ws/hs-1", from);
                // Polled, because there may be no adapter at all for a moment while it is
                // reopened. The index is left out of the comparison, since a new link is expected
                // here.
                EXPECT_TRUE(agenttest::spinUntil(
                    [&] {
                        const std::vector<std::string> now = roadAdapters();
                        return now.size() == 1 && now[0].substr(now[0].find(' ') + 1) == "10.77.0.3/24";
                    },
                    "the adapter on the new address"));
            }
            {
                SCOPED_TRACE("6. switched off");
                // Changes the stored wish to off before the call, so that an agent reading the
                // device record afterwards does not find the VPN still wanted.
                ASSERT_TRUE(lines.script("ROUTE GET " + device + " 200 {" + assignment + "false}"));
                const std::size_t from = lines.mark();
                EXPECT_EQ(callRoadAgent(domain, 3, {"setEndpointVpnState", "--flag", "hs-1", kClientId, "0"}),
                          "REPLY " + ry::test::expectedReply(3, true));
                ASSERT_TRUE(watch.tunStates.reaches("0 closed"));
                // Seen from the service's side: the channel was closed with the normal code 1000
                // and not just cut off.
                lines.waitStarting("WSCLOSED 1000", from);
                // Waited for separately, since the "closed" signal alone does not prove that the
                // link has left the system.
                EXPECT_TRUE(agenttest::spinUntil([] { return roadAdapters().empty(); }, "the link gone"));
            }
            {
                SCOPED_TRACE("7. sign-out");
                const std::size_t from = lines.mark();
                EXPECT_EQ(callRoadAgent(domain, 4, {"logoutUser"}), "REPLY " + ry::test::expectedReply(4, true));
                lines.waitStarting("REQUEST POST /api/auth/logout ", from);
                ASSERT_TRUE(watch.authStates.reaches("logged_out "));
                // Covers the time since the mark of this step, so the reconnections of steps 4 and
                // 5 do not count.
                EXPECT_EQ(lines.countStarting("WSCONN ", from), 0u) << "a connection after the switch-off";
            }
            EXPECT_EQ(callRoadAgent(domain, 5, {"requestShutdown"}), "REPLY " + ry::test::expectedReply(5, true));
        },
        kRoadLimit);
    if (::testing::Test::HasFailure())
        return;  // the agent may not have been asked to stop: it is killed
    // Waits for the exit that requestShutdown asked for, and expects a regular end with code 0.
    EXPECT_EQ(agent.wait(), 0);
    // The log file is complete once the agent has gone.
    const std::string log = agent.logText();
    // The second text belongs to the address change in step 5 and the third to the switch-off in
    // step 6.
    for (const char* line : {"Gateway: not advertised by this Mesh V2-only runtime",
                             "Assigned network changed; reopening TUN", "Remote policy disabled local VPN session"})
        EXPECT_NE(log.find(line), std::string::npos) << line;
    // Searched after the exit, when the agent writes nothing more. The log lies in the home as
    // well, so a token printed there would also be found.
    EXPECT_TRUE(agent.filesHolding(kSessionToken).empty());
    EXPECT_TRUE(agent.filesHolding(kDeviceToken).empty());
}

// Bad input on the road: a refused device token is refreshed (a
// registration follows) and the channel comes back; a catalogue entry whose
// runtime URL has another scheme cannot be joined.
TEST(ControlPlaneEndToEndNetnsTest, ARefusedTokenIsRefreshedAndAnUnusableRuntimeUrlIsRefused)
{
    RY_SKIP_UNLESS_TEST_NETNS();
    const ry::test::TlsCertificates& certs = ry::test::TlsCertificates::get();
    ry::test::PeerProcess service(RY_TEST_PEERS_DIR "/coord_fake_service.py",
                                  {"--cert", certs.localhostA.cert, "--key", certs.localhostA.key, "--ws"});
    ASSERT_NE(service.port(), 0);
    const std::string wsPortLine = service.readLine(30000);
    ASSERT_EQ(wsPortLine.rfind("WSPORT ", 0), 0u) << wsPortLine;
    const std::string wsUrl = "https://127.0.0.1:" + wsPortLine.substr(7) + "/ws/hs-1";
    const std::string baseUrl = "https://127.0.0.1:" + std::to_string(service.port());
    const std::string device = std::string("/api/workspaces/ws-1/devices/") + kClientId;
    ServiceLines lines(service);
    // The second entry begins with the comma that roadRoutes needs. Its ftp address is the
    // unusable runtime URL.
    std::vector<std::string> routes =
        roadRoutes(wsUrl, device, R"(, {"id": "hs-2", "name": "Old", "wsUrl": "ftp://127.0.0.1/x"})");
    // Comes after the accepting answer from roadRoutes and replaces it before the agent connects.
    // It stays in force to the end, so the test expects a new connection but no successful
    // authentication.
    routes.push_back("WSAUTH refuse Invalid device token");

    const RyString domain(ry::test::uniqueIpcName("roadbad"));
    RoadAgent agent(domain, certs.caA);
    ry::test::runInLoop(
        [&] {
            for (const std::string& route : routes)
                ASSERT_TRUE(lines.script(route)) << route;
            ASSERT_TRUE(agenttest::spinUntil([&] { return roadAgentListening(domain); }, "the agent's methods"));
            RoadWatch watch(domain);
            EXPECT_EQ(callRoadAgent(domain, 1, {"loginUser", baseUrl, "ada@example.test", "pw"}),
                      "REPLY " + ry::test::expectedReply(1, true));
            ASSERT_TRUE(watch.authStates.reaches("ready ws-1"));
            // The catalogue has to be requested first, because the join below picks hs-2 from it.
            lines.waitStarting("REQUEST GET /api/workspaces/ws-1/hotspots ");

            // The call itself is answered with false, and the reason arrives separately through
            // the catalogue signal.
            EXPECT_EQ(callRoadAgent(domain, 2, {"connectHotspot", "hs-2"}), "REPLY " + ry::test::expectedReply(2, false));
            EXPECT_TRUE(watch.catalogErrors.reaches("Selected VPN is missing its runtime connection URL"));

            EXPECT_EQ(callRoadAgent(domain, 3, {"setEndpointVpnState", "--flag", "hs-1", kClientId, "1"}),
                      "REPLY " + ry::test::expectedReply(3, true));
            lines.waitStarting("WS {\"agentVersion\"");
            ASSERT_TRUE(watch.wsStates.reaches("3 AUTH FAILED: Invalid device token"));
            // The registration made when switching on lies before this mark, so the one awaited
            // next must be the refresh after the refusal.
            const std::size_t refused = lines.mark();
            lines.waitStarting("REQUEST POST " + device + " ", refused);
            lines.waitStarting("WSCONN /ws/hs-1", refused);
            EXPECT_EQ(callRoadAgent(domain, 4, {"requestShutdown"}), "REPLY " + ry::test::expectedReply(4, true));
        },
        kRoadLimit);
    // A failed step may have skipped the shutdown request, and waiting for the agent's exit would
    // then make no sense.
    if (::testing::Test::HasFailure())
        return;
    EXPECT_EQ(agent.wait(), 0);
    // The refusal has to come before any activation, so the log must not mention one for hs-2.
    EXPECT_EQ(agent.logText().find("Activating local hotspot: hs-2"), std::string::npos);
}

