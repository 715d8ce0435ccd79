// The real HalvoCoordService in the dev profile, called over loopback TLS
// by the python client (the dev CA only, host name checked) and by curl,
// as the agent calls it.
#include "CoordTestSupport.h"
#include "ServiceProgramSupport.h"

#include "core/types/RyJsonArray.h"
#include "core/types/RyJsonDocument.h"
#include "core/types/RyJsonObject.h"
#include "core/types/RyJsonValue.h"
#include "server/coord/store/sqlite/SqliteCoordStore.h"
#include "support/tls/TlsTestSupport.h"
#include "support/wait/WaitTestSupport.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <thread>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <sstream>

using namespace coordtest;

namespace {

// One answer as the python client reports it. The body stays as text, and the accessors parse it
// afresh on each call, so a case can check both the raw bytes and the fields.
struct Reply {
    int status = 0;
    std::string body;
    std::map<std::string, std::string> headers;

    RyJsonObject object() const { return RyJsonDocument::fromJson(RyString(body)).object(); }
    std::string error() const { return object().at("error").toString().toStdString(); }
    // Returned as a set so that a case can compare the exact field names: an extra field fails as
    // much as a missing one, and order plays no part.
    std::set<std::string> keys() const
    {
        std::set<std::string> names;
        const RyJsonObject o = object();
        for (auto it = o.begin(); it != o.end(); ++it)
            names.insert(it.key().toStdString());
        return names;
    }
};

// One scripted call of the python client.
struct Call {
    // The defaults let a table row name just the leading values it needs, and emplace_back can
    // build a call in place. Headers come last, so a row that sets them must also spell out token,
    // body and hasBody.
    Call(std::string method, std::string path, std::string token = {}, std::string body = {}, bool hasBody = false,
        std::map<std::string, std::string> headers = {})
        : method(std::move(method)), path(std::move(path)), token(std::move(token)), body(std::move(body)),
          hasBody(hasBody), headers(std::move(headers))
    {
    }
    std::string method;
    std::string path;
    std::string token;  // empty: no bearer
    std::string body;   // empty: none
    // Matters for an empty body: with true the client is handed a "body" of "", as the logout
    // calls do, and with false the field is left out. A non-empty body is sent either way.
    bool hasBody = false;
    std::map<std::string, std::string> headers;
};


// All cases share one running service and its database, so what one case writes is there for the
// next. Cases therefore use device ids of their own, and a new case has to pick ids that no other
// uses.
class CoordApiContractTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        suite_ = new Suite;
        suite_->setUp();
    }
    static void TearDownTestSuite()
    {
        suite_->tearDown();
        delete suite_;
        suite_ = nullptr;
    }

    struct Suite {
        ry::test::TempDir temp;
        pid_t service = -1;
        int port = 0;
        // Numbers the admin runs and the client scripts, so their files in the shared folder never
        // collide. It is atomic because the parallel case calls python() from several threads.
        std::atomic<int> runs{0};
        std::map<std::string, std::string> ids;  // "demo", "second", "third", "demoHs", ...
        // Has no lock: cases call session() on the main thread before they start threads of their
        // own.
        std::map<std::string, std::string> sessions;  // user name -> bearer token
        // After the folder: the children end before it goes.
        ry::test::ProgramGuard programs;

        std::string data() const { return "--data_dir=" + temp.path() + "/data"; }
        std::string ca() const { return temp.path() + "/data/tls/ca.pem"; }

        // HOME and XDG_DATA_HOME point into the temporary folder, so the child does not pick up
        // the files of the user who runs the tests.
        pid_t start(const std::vector<std::string>& arguments, const std::string& input, const std::string& name)
        {
            return startServiceProgram(programs, temp.path(),
                {"HOME=" + temp.path(), "XDG_DATA_HOME=" + temp.path() + "/xdg"}, arguments, input, name);
        }
        int waitFor(pid_t pid, const std::string& what) { return programs.waitForExit(pid, what); }
        // An admin command's output; fails the test on a non-zero exit.
        std::string admin(const std::vector<std::string>& words, const std::string& input = "")
        {
            std::vector<std::string> arguments{"admin", data()};
            arguments.insert(arguments.end(), words.begin(), words.end());
            const std::string name = "admin" + std::to_string(++runs);
            const int code = waitFor(start(arguments, input, name), "the end of " + name);
            EXPECT_EQ(code, 0) << fileBytes(temp.path() + "/" + name + ".err");
            return fileBytes(temp.path() + "/" + name + ".out");
        }
        // The admin commands that add something are expected to print the new id as their second
        // word. With fewer than two words the result is empty, and the calls built from that id
        // fail later.
        static std::string secondWord(const std::string& line)
        {
            std::istringstream in(line);
            std::string first, second;
            in >> first >> second;
            return second;
        }

        // Seeds the database with admin commands, each run to its end, and only then starts the
        // service. The order follows the references: users before the workspaces they own,
        // workspaces before their members and hotspots.
        void setUp()
        {
            // The password is "pw-" plus the user name, and signIn() builds the same text. It goes
            // in through standard input, ended by a newline.
            for (const char* user : {"ada", "bob", "carol", "dave", "eve"})
                admin({"user", "add", std::string(user) + "@example.test", "--password_stdin"}, "pw-" + std::string(user) + "\n");
            // Eve exists so that a correct password on a disabled account can be tried. Bob gets
            // no workspace below, which the "me without workspace" row relies on.
            admin({"user", "disable", "eve@example.test"});
            // Ada owns Demo and is a plain member of Second; carol owns Second and Third; dave is
            // a plain member of Demo. The status table's 403, 404 and 409 rows depend on exactly
            // these roles, so a change here shifts their answers.
            ids["demo"] = secondWord(admin({"workspace", "add", "Demo", "--owner=ada@example.test"}));
            ids["second"] = secondWord(admin({"workspace", "add", "Second", "--owner=carol@example.test"}));
            ids["third"] = secondWord(admin({"workspace", "add", "Third", "--owner=carol@example.test"}));
            admin({"member", "add", ids["demo"], "dave@example.test"});
            admin({"member", "add", ids["second"], "ada@example.test"});
            ids["demoHs"] = secondWord(admin({"hotspot", "add", ids["demo"], "Office"}));
            ids["secondHs"] = secondWord(admin({"hotspot", "add", ids["second"], "Lab"}));
            ids["thirdHs"] = secondWord(admin({"hotspot", "add", ids["third"], "Far"}));
            // Port 0 lets the system choose free ports, so runs side by side do not clash. The API
            // port is then read back from the log.
            service = start({data(), "--port=0", "--relay_port=0"}, "", "serve");
            const std::string err = temp.path() + "/serve.err";
            // The log is read once, after this wait, so the listening line has to be written
            // before the ready line.
            EXPECT_TRUE(waitForProgramText(programs, service, err, " ready", "the service's ready line"));
            std::smatch match;
            const std::string log = fileBytes(err);
            if (std::regex_search(log, match, std::regex("listening on https://127\\.0\\.0\\.1:([0-9]+)")))
                port = std::stoi(match[1].str());
            EXPECT_NE(port, 0) << log;
        }
        void tearDown()
        {
            // A service that never started or has already ended is not signalled. One that is
            // running must end with code 0 on SIGTERM, so an unclean shutdown fails the suite too.
            if (service > 0 && programs.holds(service)) {
                ::kill(service, SIGTERM);
                EXPECT_EQ(waitFor(service, "the service's end"), 0);
            }
        }
    };

    // Uses at(), so a mistyped name throws instead of adding an empty id to the map.
    static std::string id(const char* name) { return suite_->ids.at(name); }

    // Runs the calls through the python client, one fresh TLS connection each.
    static std::vector<Reply> python(const std::vector<Call>& calls)
    {
        // A fresh script per batch, because several batches may be running at once.
        const std::string script = suite_->temp.path() + "/calls" + std::to_string(++suite_->runs) + ".jsonl";
        {
            // The enclosing block closes the stream, which flushes the script to disk before the
            // client opens it.
            std::ofstream out(script, std::ios::binary);
            for (const Call& call : calls) {
                // Each call becomes one line of JSON. Token and body are added only when there is
                // something to send, so the client can tell an absent field from an empty one.
                RyJsonObject line{{"method", RyJsonValue(RyString(call.method))}, {"path", RyJsonValue(RyString(call.path))}};
                if (!call.token.empty())
                    line["token"] = RyJsonValue(RyString(call.token));
                if (call.hasBody || !call.body.empty())
                    line["body"] = RyJsonValue(RyString(call.body));
                RyJsonObject headers;
                for (const auto& [name, value] : call.headers)
                    headers[name] = RyJsonValue(RyString(value));
                line["headers"] = RyJsonValue(headers);
                out << RyJsonDocument(line).toJson().toStdString() << "\n";
            }
        }
        // The client's path is a string literal set by the build and joined to its neighbours at
        // compile time. The script is fed through standard input by the shell, as popen() opens
        // the pipe for reading only.
        const std::string command = "/usr/bin/python3 " RY_COORD_API_CLIENT " --ca " + suite_->ca() + " --port " +
            std::to_string(suite_->port) + " < " + script;
        std::vector<Reply> replies;
        FILE* pipe = ::popen(command.c_str(), "r");
        if (pipe == nullptr)
            return replies;
        std::string output;
        char buffer[4096];
        while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe))
            output.append(buffer, n);
        ::pclose(pipe);
        std::istringstream lines(output);
        std::string text;
        // The client prints one JSON line per call, in the order of the script, so reply i belongs
        // to call i. Callers index the result on that basis.
        while (std::getline(lines, text)) {
            const RyJsonObject o = RyJsonDocument::fromJson(RyString(text)).object();
            Reply reply;
            reply.status = o.at("status").toInt();
            reply.body = o.at("body").toString().toStdString();
            const RyJsonObject headers = o.at("headers").toObject();
            for (auto it = headers.begin(); it != headers.end(); ++it)
                reply.headers[it.key().toStdString()] = it.value().toString().toStdString();
            replies.push_back(reply);
        }
        EXPECT_EQ(replies.size(), calls.size()) << output;
        // Fills up with empty replies of status 0 when the client stopped early, so that a case
        // can index every call without running past the end. The count check above has already
        // recorded the failure.
        replies.resize(calls.size());
        return replies;
    }
    // The vector is spelled out to pick the batch overload, which always returns as many replies
    // as it got calls once the client has started.
    static Reply python(const Call& call) { return python(std::vector<Call>{call})[0]; }

    // A fresh session of `user`: one sign-in, one full password check.
    static std::string signIn(const std::string& user)
    {
        const Reply reply = python(Call{"POST", "/api/auth/login", "",
            "{\"email\":\"" + user + "@example.test\",\"password\":\"pw-" + user + "\"}"});
        EXPECT_EQ(reply.status, 200) << reply.body;
        return reply.object().at("token").toString().toStdString();
    }
    // The suite's session of `user`, signed in once: the cases that only
    // need a bearer share it instead of paying a password check each (the
    // service's scrypt cost is the longest part of a sign-in). A case that
    // ends a session takes its own from signIn().
    static std::string session(const std::string& user)
    {
        // The lookup inserts an empty string on first use, and empty means not signed in yet. The
        // reference stays valid while signIn() runs, so the new token lands straight in the map.
        std::string& token = suite_->sessions[user];
        if (token.empty())
            token = signIn(user);
        return token;
    }

    // The device id goes in as it stands, without escaping. The rows with "a%2Fb" rely on this to
    // send an encoded slash.
    static std::string devicePath(const std::string& workspace, const std::string& device)
    {
        return "/api/workspaces/" + workspace + "/devices/" + device;
    }

    // Without a hotspot the body is a plain first registration. With one it also states the
    // hotspot and that the VPN is wanted, as an agent does that already holds an assignment.
    static std::string registration(const std::string& machine, const std::string& reassertHotspot = {})
    {
        std::string body = "{\"machineName\":\"" + machine + "\",\"agentVersion\":\"2.0\",\"platform\":\"linux\"";
        if (!reassertHotspot.empty())
            body += ",\"hotspotId\":\"" + reassertHotspot + "\",\"desiredVpnEnabled\":true";
        return body + "}";
    }

    static Suite* suite_;
};

CoordApiContractTest::Suite* CoordApiContractTest::suite_ = nullptr;

// One batch in which each call builds on the ones before, so the indexes below follow the script.
// The case expects to be the first to put a device on Demo's Office hotspot: it looks for a single
// member and the address 10.77.0.2. Cases that assign others there, such as bun-1 and late-1, must
// stay below it.
TEST_F(CoordApiContractTest, TheAgentsRoadInOrder)
{
    // Takes a session of its own because the script logs out near its end, which would break the
    // shared one for later cases.
    const std::string token = signIn("ada");
    ASSERT_EQ(token.size(), 43u);
    const std::string ws = id("demo");
    const std::string hs = id("demoHs");
    const std::string device = devicePath(ws, "road-1");
    const std::vector<Reply> r = python({
        {"GET", "/api/app/me", token},
        {"GET", "/api/workspaces/" + ws + "/hotspots", token},
        {"POST", device, token, registration("laptop")},
        {"POST", device + "/actions", token, "{\"action\":\"vpn-start\",\"hotspotId\":\"" + hs + "\"}"},
        {"GET", device, token},
        {"POST", device, token, registration("laptop", hs)},
        {"GET", "/api/workspaces/" + ws + "/hotspots/" + hs + "/devices", token},
        {"PUT", device + "/gateway/interfaces", token, "{\"interfaces\":[],\"lanNodes\":[]}"},
        {"GET", device + "/gateway/config", token},
        {"POST", "/api/auth/logout", token, "", true},
        {"GET", "/api/app/me", token},
    });
    EXPECT_EQ(r[0].status, 200) << r[0].body;
    // Ada belongs to both Demo and Second; the answer has to be the one she owns.
    EXPECT_EQ(r[0].object().at("workspaceId").toString().toStdString(), ws);
    EXPECT_EQ(r[0].object().at("role").toString().toStdString(), "owner");
    EXPECT_EQ(r[0].keys(), (std::set<std::string>{"email", "displayName", "workspaceId", "role", "subject"}));

    ASSERT_EQ(r[1].status, 200) << r[1].body;
    const RyJsonArray hotspots = r[1].object().at("hotspots").toArray();
    // Lab belongs to Second, so it must not show up in Demo's list although ada may see both.
    ASSERT_EQ(hotspots.size(), 1u);
    const RyJsonObject entry = hotspots.at(0).toObject();
    EXPECT_EQ(entry.size(), 5u);
    EXPECT_EQ(entry.at("id").toString().toStdString(), hs);
    EXPECT_EQ(entry.at("subnet").toString().toStdString(), "10.77.0.0");
    EXPECT_EQ(entry.at("wsUrl").toString().toStdString().rfind("https://", 0), 0u);

    // 201 marks a device the store did not know. The second registration of the same id, in r[5],
    // answers 200.
    EXPECT_EQ(r[2].status, 201) << r[2].body;
    EXPECT_TRUE(r[2].object().at("desiredVpnEnabled").isBool());
    // The fallback is the opposite of the expected value, so a field of the wrong type fails
    // instead of passing by default.
    EXPECT_FALSE(r[2].object().at("desiredVpnEnabled").toBool(true));
    // No hotspot is assigned yet, so there is no device token to hand out. The fetch in r[4]
    // leaves it out even after the assignment; it comes with the registration in r[5] that names
    // the hotspot.
    EXPECT_FALSE(r[2].object().contains("assignedHotspotDeviceToken"));
    // Header names are looked up in lower case, here and in the status table.
    EXPECT_EQ(r[2].headers.at("cache-control"), "no-store");

    EXPECT_EQ(r[3].status, 200) << r[3].body;
    EXPECT_EQ(r[3].body.find("true") != std::string::npos, true);

    EXPECT_EQ(r[4].status, 200) << r[4].body;
    EXPECT_TRUE(r[4].object().at("desiredVpnEnabled").toBool(false));
    // The start action reserved this address; the fetch and the member list must both report the
    // same one.
    EXPECT_EQ(r[4].object().at("reservedIp").toString().toStdString(), "10.77.0.2");
    EXPECT_EQ(r[4].object().at("assignedHotspotId").toString().toStdString(), hs);
    EXPECT_EQ(r[4].object().at("assignedHotspotName").toString().toStdString(), "Office");
    EXPECT_FALSE(r[4].object().contains("assignedHotspotDeviceToken"));

    EXPECT_EQ(r[5].status, 200) << r[5].body;
    EXPECT_EQ(r[5].object().at("assignedHotspotDeviceToken").toString().toStdString().size(), 43u);
    EXPECT_EQ(r[5].object().at("assignedHotspotDeviceTokenMasked").toString().toStdString().rfind("****", 0), 0u);

    ASSERT_EQ(r[6].status, 200) << r[6].body;
    const RyJsonArray members = r[6].object().at("devices").toArray();
    ASSERT_EQ(members.size(), 1u);
    const RyJsonObject member = members.at(0).toObject();
    EXPECT_EQ(member.at("id").toString().toStdString(), "road-1");
    EXPECT_EQ(member.at("clientId").toString().toStdString(), "road-1");
    EXPECT_EQ(member.at("sessionKind").toString().toStdString(), "agent");
    EXPECT_TRUE(member.at("vpnEnabled").toBool(false));
    // The device has made nothing but API requests, so it is listed as offline and without a
    // current address, while its reserved address stays.
    EXPECT_FALSE(member.at("controlOnline").toBool(true));
    EXPECT_EQ(member.at("currentIp").toString().toStdString(), "");
    EXPECT_EQ(member.at("reservedIp").toString().toStdString(), "10.77.0.2");
    EXPECT_FALSE(member.contains("siteRoutes"));
    EXPECT_EQ(member.at("meshV2").toObject().size(), 9u);

    EXPECT_EQ(r[7].status, 200) << r[7].body;
    EXPECT_EQ(r[8].status, 200) << r[8].body;
    EXPECT_EQ(r[8].keys(), (std::set<std::string>{"gatewayEnabled", "siteRoutes"}));
    EXPECT_EQ(r[9].status, 200) << r[9].body;
    // The same token worked in r[0]. After the logout it gets the answer an unknown bearer gets.
    EXPECT_EQ(r[10].status, 401);
    EXPECT_EQ(r[10].error(), "Session expired");
}

// Sends a table of single calls as one batch and compares status, content type and error text. The
// rows share the suite's sessions and two devices, so a new row must not log out, and must not
// assign table-a, which the "stop of an unassigned device" row needs unassigned.
TEST_F(CoordApiContractTest, StatusTable)
{
    const std::string ada = session("ada");
    const std::string bob = session("bob");
    const std::string dave = session("dave");
    const std::string carol = session("carol");
    const std::string demo = id("demo");
    const std::string second = id("second");
    // Devices the rows act on: ada's in Demo, ada's in Second, carol's in Second.
    ASSERT_EQ(python(Call{"POST", devicePath(demo, "table-a"), ada, registration("a")}).status, 201);
    // Ada owns this device, but it lives in Second. Asking for it under Demo's path therefore
    // passes the owner check and meets the 409 for the wrong workspace.
    ASSERT_EQ(python(Call{"POST", devicePath(second, "table-s"), ada, registration("s")}).status, 201);
    // A bearer of plausible form that no session has, as opposed to a missing one.
    const std::string random200(200, 'x');
    struct Row {
        const char* name;
        Call call;
        int status;
        std::string error;  // empty: a success row
    };
    const std::string otherWorkspace = "Device already belongs to another workspace";
    // Several pairs must answer alike so that a caller learns nothing from the difference: a wrong
    // password and an unknown e-mail both give 401 with one text, and a foreign and an unknown
    // workspace both give 403. Other rows break two rules at once to pin which check comes first,
    // such as dave naming a hotspot of another workspace: 400 for the hotspot, not 403 for the
    // device.
    const std::vector<Row> rows = {
        {"health", {"GET", "/api/health"}, 200, ""},
        {"unknown path", {"GET", "/api/nothing", ada}, 404, "Not found"},
        {"sign-in without password", {"POST", "/api/auth/login", "", "{\"email\":\"ada@example.test\"}"}, 400,
            "Email and password are required"},
        {"sign-in wrong password", {"POST", "/api/auth/login", "", "{\"email\":\"ada@example.test\",\"password\":\"no\"}"},
            401, "Invalid email or password"},
        {"sign-in unknown e-mail", {"POST", "/api/auth/login", "", "{\"email\":\"zed@example.test\",\"password\":\"no\"}"},
            401, "Invalid email or password"},
        {"sign-in disabled", {"POST", "/api/auth/login", "", "{\"email\":\"eve@example.test\",\"password\":\"pw-eve\"}"},
            403, "Account disabled"},
        {"sign-in array body", {"POST", "/api/auth/login", "", "[1]"}, 400, "Invalid request body"},
        {"me without bearer", {"GET", "/api/app/me"}, 401, "Session expired"},
        {"me random bearer", {"GET", "/api/app/me", random200}, 401, "Session expired"},
        {"me basic", {"GET", "/api/app/me", "", "", false, {{"Authorization", "Basic YWRhOnB3"}}}, 401, "Session expired"},
        {"me lower-case scheme", {"GET", "/api/app/me", "", "", false, {{"Authorization", "bearer  " + ada + " "}}}, 200, ""},
        {"me without workspace", {"GET", "/api/app/me", bob}, 404, "No workspace available"},
        {"logout without bearer", {"POST", "/api/auth/logout", "", "", true}, 401, "Session expired"},
        {"catalogue foreign workspace", {"GET", "/api/workspaces/" + id("third") + "/hotspots", ada}, 403,
            "Not a member of this workspace"},
        {"catalogue unknown workspace", {"GET", "/api/workspaces/ws-0000000000000000/hotspots", ada}, 403,
            "Not a member of this workspace"},
        {"members foreign workspace", {"GET", "/api/workspaces/" + id("third") + "/hotspots/" + id("thirdHs") + "/devices", ada},
            403, "Not a member of this workspace"},
        {"members unknown hotspot", {"GET", "/api/workspaces/" + demo + "/hotspots/hs-0000000000000000/devices", ada}, 404,
            "Hotspot not found"},
        {"action unknown device", {"POST", devicePath(demo, "nobody") + "/actions", ada, "{\"action\":\"vpn-stop\"}"}, 404,
            "Device not found"},
        {"action unsupported", {"POST", devicePath(demo, "table-a") + "/actions", ada, "{\"action\":\"reboot\"}"}, 400,
            "Unsupported action"},
        {"action start without hotspot", {"POST", devicePath(demo, "table-a") + "/actions", ada, "{\"action\":\"vpn-start\"}"},
            400, "hotspotId is required"},
        {"action foreign hotspot", {"POST", devicePath(demo, "table-a") + "/actions", ada,
            "{\"action\":\"vpn-start\",\"hotspotId\":\"" + id("secondHs") + "\"}"}, 400, "Hotspot not found in this workspace"},
        {"action by a plain member", {"POST", devicePath(demo, "table-a") + "/actions", dave,
            "{\"action\":\"vpn-start\",\"hotspotId\":\"" + id("demoHs") + "\"}"}, 403, "Not allowed to manage this device"},
        {"action other workspace", {"POST", devicePath(demo, "table-s") + "/actions", ada,
            "{\"action\":\"vpn-start\",\"hotspotId\":\"" + id("demoHs") + "\"}"}, 409, otherWorkspace},
        // The action's own checks come before any look-up, and a refusal
        // names the first rule broken.
        {"action unsupported on an unknown device", {"POST", devicePath(demo, "nobody") + "/actions", ada,
            "{\"action\":\"reboot\"}"}, 400, "Unsupported action"},
        {"action not a text", {"POST", devicePath(demo, "table-a") + "/actions", ada, "{\"action\":5}"}, 400,
            "Unsupported action"},
        {"action start without hotspot elsewhere", {"POST", devicePath(id("third"), "nobody") + "/actions", carol,
            "{\"action\":\"vpn-start\"}"}, 400, "hotspotId is required"},
        {"action slash in id", {"POST", devicePath(demo, "a%2Fb") + "/actions", ada, "{\"action\":\"vpn-stop\"}"}, 400,
            "Invalid device id"},
        {"action unknown hotspot", {"POST", devicePath(demo, "table-a") + "/actions", ada,
            "{\"action\":\"vpn-stop\",\"hotspotId\":\"hs-0000000000000000\"}"}, 400,
            "Hotspot not found in this workspace"},
        {"action stop by a plain member", {"POST", devicePath(demo, "table-a") + "/actions", dave,
            "{\"action\":\"vpn-stop\",\"hotspotId\":\"" + id("demoHs") + "\"}"}, 403,
            "Not allowed to manage this device"},
        {"action plain member's foreign hotspot", {"POST", devicePath(demo, "table-a") + "/actions", dave,
            "{\"action\":\"vpn-start\",\"hotspotId\":\"" + id("secondHs") + "\"}"}, 400,
            "Hotspot not found in this workspace"},
        // Stopping an unassigned device has nothing to stop, whoever asks.
        {"action stop of an unassigned device", {"POST", devicePath(demo, "table-a") + "/actions", dave,
            "{\"action\":\"vpn-stop\"}"}, 200, ""},
        {"registration other workspace", {"POST", devicePath(demo, "table-s"), ada, registration("s")}, 409, otherWorkspace},
        {"registration other owner", {"POST", devicePath(demo, "table-a"), dave, registration("a")}, 403,
            "Device is registered to another user"},
        {"registration slash in id", {"POST", devicePath(demo, "a%2Fb"), ada, registration("x")}, 400, "Invalid device id"},
        {"registration malformed json", {"POST", devicePath(demo, "table-a"), ada, "{\"machineName\":"}, 400,
            "Invalid request body"},
        {"registration foreign workspace", {"POST", devicePath(id("third"), "table-a"), ada, registration("a")}, 403,
            "Not a member of this workspace"},
        {"fetch unknown device", {"GET", devicePath(demo, "nobody"), ada}, 404, "Device not found"},
        {"fetch another user's device", {"GET", devicePath(demo, "table-a"), dave}, 403,
            "Device is registered to another user"},
        {"fetch other workspace", {"GET", devicePath(demo, "table-s"), ada}, 409, otherWorkspace},
        {"fetch slash in id", {"GET", devicePath(demo, "a%2fb"), ada}, 400, "Invalid device id"},
        {"gateway report not an object", {"PUT", devicePath(demo, "table-a") + "/gateway/interfaces", ada, "[]"}, 400,
            "Invalid request body"},
        {"gateway report unknown device", {"PUT", devicePath(demo, "nobody") + "/gateway/interfaces", ada, "{}"}, 404,
            "Device not found"},
        {"gateway config another user's device", {"GET", devicePath(demo, "table-a") + "/gateway/config", dave}, 403,
            "Device is registered to another user"},
        // Outside the device's workspace another's device id answers as an
        // unknown one does, on every route that looks a device up.
        {"gateway config foreign workspace", {"GET", devicePath(id("third"), "table-a") + "/gateway/config", carol}, 404,
            "Device not found"},
        {"gateway config unknown device", {"GET", devicePath(id("third"), "nobody") + "/gateway/config", carol}, 404,
            "Device not found"},
        {"fetch foreign workspace's device", {"GET", devicePath(id("third"), "table-a"), carol}, 404, "Device not found"},
        {"fetch unknown device elsewhere", {"GET", devicePath(id("third"), "nobody"), carol}, 404, "Device not found"},
        {"gateway report foreign workspace's device", {"PUT", devicePath(id("third"), "table-a") + "/gateway/interfaces",
            carol, "{}"}, 404, "Device not found"},
        {"action on a foreign workspace's device", {"POST", devicePath(id("third"), "table-a") + "/actions", carol,
            "{\"action\":\"vpn-stop\"}"}, 404, "Device not found"},
        {"action on an unknown device elsewhere", {"POST", devicePath(id("third"), "nobody") + "/actions", carol,
            "{\"action\":\"vpn-stop\"}"}, 404, "Device not found"},
        // A member of the device's workspace may know it exists.
        {"fetch another user's device by a member", {"GET", devicePath(second, "table-s"), carol}, 403,
            "Device is registered to another user"},
    };
    std::vector<Call> calls;
    for (const Row& row : rows)
        calls.push_back(row.call);
    // Replies line up with the rows by index, and the trace below names the row in a failure.
    const std::vector<Reply> replies = python(calls);
    for (std::size_t i = 0; i < rows.size(); ++i) {
        SCOPED_TRACE(rows[i].name);
        EXPECT_EQ(replies[i].status, rows[i].status) << replies[i].body;
        // The count test keeps at() from throwing on a missing header; the empty string then fails
        // the comparison for this row, and the rest of the table is still checked.
        EXPECT_EQ(replies[i].headers.count("content-type") ? replies[i].headers.at("content-type") : std::string(), "application/json; charset=utf-8");
        // A refusal must carry "error" and no other key. Success rows are checked for status and
        // content type alone, as their bodies are covered by other cases.
        if (!rows[i].error.empty()) {
            EXPECT_EQ(replies[i].keys(), std::set<std::string>{"error"}) << replies[i].body;
            EXPECT_EQ(replies[i].error(), rows[i].error);
        }
    }
    EXPECT_EQ(otherWorkspace.size(), 43u);
}

// Sends oversized, malformed and unauthenticated calls, then proves through the store itself that
// neither the change feed nor the audit list grew.
TEST_F(CoordApiContractTest, BadInputChangesNothing)
{
    const std::string ada = session("ada");
    const std::string demo = id("demo");
    ASSERT_EQ(python(Call{"POST", devicePath(demo, "bad-1"), ada, registration("b")}).status, 201);
    // Builds "[{},{},...]" with 129 entries and a comma before each but the first. That is 388
    // characters, far smaller than the oversized bodies, so its 400 is about the list and not the
    // body size.
    const std::string lanNodes = [] {
        std::string list = "[";
        for (int i = 0; i < 129; ++i)
            list += std::string(i ? "," : "") + "{}";
        return list + "]";
    }();
    // What the store holds of changes and audit entries, read beside the service.
    auto recorded = [&] {
        // Opens the service's own database a second time, so the counts come from what was stored
        // and not from what the API reports. The limits of 100000 must stay above the real counts,
        // or growth would be hidden by the cut-off.
        SqliteCoordStore::Options options;
        options.dataDir = suite_->temp.path() + "/data";
        CoordResult<std::unique_ptr<SqliteCoordStore>> opened = SqliteCoordStore::open(options);
        EXPECT_TRUE(opened.ok()) << opened.message;
        if (!opened.ok())
            return std::pair<std::size_t, std::size_t>{0, 0};
        return std::pair<std::size_t, std::size_t>{opened.value->changesSince(0, 100000).value.size(),
            opened.value->listAudit(100000).value.size()};
    };
    // Taken after bad-1 is registered, so that the rows of that valid call are already counted.
    const auto before = recorded();
    // The first body is a little over 307200 bytes and the third a little over 20480. Both must
    // give 413, though they go to routes that carry very different amounts of data.
    const std::vector<Reply> r = python({
        {"PUT", devicePath(demo, "bad-1") + "/gateway/interfaces", ada, "{\"pad\":\"" + std::string(300 * 1024, 'p') + "\"}"},
        {"PUT", devicePath(demo, "bad-1") + "/gateway/interfaces", ada, "{\"lanNodes\":" + lanNodes + "}"},
        {"POST", devicePath(demo, "bad-1"), ada, "{\"machineName\":\"" + std::string(20 * 1024, 'm') + "\"}"},
        {"POST", devicePath(demo, "bad-1") + "/actions", std::string(200, 'r'), "{\"action\":\"vpn-stop\"}"},
        {"POST", devicePath(demo, "bad-1") + "/actions", "", "{\"action\":\"vpn-stop\"}", false,
            {{"Authorization", "Basic YWRhOnB3"}}},
    });
    EXPECT_EQ(r[0].status, 413) << r[0].body;
    EXPECT_EQ(r[1].status, 400) << r[1].body;
    EXPECT_EQ(r[2].status, 413) << r[2].body;
    EXPECT_EQ(r[3].status, 401) << r[3].body;
    EXPECT_EQ(r[4].status, 401) << r[4].body;
    // The refused registration carried a long name of m's; the stored name must still be the "b"
    // from the start. This fetch comes before the second count, so it must not record anything
    // either.
    const Reply fetched = python(Call{"GET", devicePath(demo, "bad-1"), ada});
    EXPECT_EQ(fetched.object().at("machineName").toString().toStdString(), "b");
    EXPECT_EQ(recorded(), before);
}

TEST_F(CoordApiContractTest, MemberEntriesCarryTheLatestUnexpiredBundle)
{
    const std::string ada = session("ada");
    const std::string demo = id("demo");
    const std::string hs = id("demoHs");
    // Names the hotspot in the first registration, which puts the new device on it at once.
    // Without that, bun-1 would be missing from the member list read below.
    ASSERT_EQ(python(Call{"POST", devicePath(demo, "bun-1"), ada, registration("b", hs)}).status, 201);
    const std::string members = "/api/workspaces/" + demo + "/hotspots/" + hs + "/devices";
    // Written beside the running service, as its signer does.
    auto storeBundle = [&](std::int64_t expiresAt, int epoch) {
        SqliteCoordStore::Options options;
        options.dataDir = suite_->temp.path() + "/data";
        CoordResult<std::unique_ptr<SqliteCoordStore>> opened = SqliteCoordStore::open(options);
        // A failed assertion in a lambda leaves the lambda alone. The case goes on and then fails
        // at the check of the served bundle.
        ASSERT_TRUE(opened.ok()) << opened.message;
        ASSERT_TRUE(opened.value->saveBundle({hs, "bun-1", hs + ":1",
            "{\"epoch\":" + std::to_string(epoch) + ",\"clientId\":\"bun-1\"}", 1000, expiresAt}).ok());
    };
    // Tells three outcomes apart: no value when bun-1 is not listed, an empty object when it is
    // listed without a bundle, and otherwise the bundle. "No bundle" can then not be mistaken for
    // "no such member".
    auto bundleOf = [&]() -> std::optional<RyJsonObject> {
        const Reply reply = python(Call{"GET", members, ada});
        EXPECT_EQ(reply.status, 200) << reply.body;
        for (const RyJsonValue& entry : reply.object().at("devices").toArray()) {
            const RyJsonObject member = entry.toObject();
            if (member.at("id").toString().toStdString() == "bun-1")
                return member.contains("offlineBundle") ? std::optional<RyJsonObject>(member.at("offlineBundle").toObject())
                                                        : std::optional<RyJsonObject>(RyJsonObject());
        }
        ADD_FAILURE() << "bun-1 is not listed";
        return std::nullopt;
    };
    const std::optional<RyJsonObject> none = bundleOf();
    ASSERT_TRUE(none.has_value());
    EXPECT_TRUE(none->isEmpty());
    // An expiry decades ahead, in seconds since 1970. It does not fit a signed 32-bit integer, so
    // the value has to stay 64 bits wide on its whole way.
    storeBundle(4000000000, 3);
    const std::optional<RyJsonObject> live = bundleOf();
    ASSERT_TRUE(live.has_value());
    EXPECT_EQ(live->at("epoch").toInt(), 3);
    // The bundle with epoch 3 had not expired, yet it must not come back: once the latest one is
    // expired the entry carries none, rather than falling back to an older one.
    storeBundle(1500, 4);  // expired long ago
    const std::optional<RyJsonObject> expired = bundleOf();
    ASSERT_TRUE(expired.has_value());
    EXPECT_TRUE(expired->isEmpty());
}

// The way an agent recovers when the service does not know its device: 404, register, then the
// same action again. The id late-1 must not be used by an earlier case, or the first call would
// not give 404.
TEST_F(CoordApiContractTest, AnUnknownDeviceRegistersAndThenTheActionSucceeds)
{
    const std::string ada = session("ada");
    const std::string device = devicePath(id("demo"), "late-1");
    const std::string start = "{\"action\":\"vpn-start\",\"hotspotId\":\"" + id("demoHs") + "\"}";
    const std::vector<Reply> r = python({
        {"POST", device + "/actions", ada, start},
        {"POST", device, ada, registration("late")},
        {"POST", device + "/actions", ada, start},
    });
    EXPECT_EQ(r[0].status, 404);
    EXPECT_EQ(r[1].status, 201);
    EXPECT_EQ(r[2].status, 200);
}

// Compares a second, independent client with the python one, over a public reply, a signed-in
// reply and an error. The rows need replies that stay the same from one call to the next, since
// each is fetched twice.
TEST_F(CoordApiContractTest, CurlSeesTheSameBytes)
{
    if (!std::ifstream("/usr/bin/curl").good())
        GTEST_SKIP() << "curl missing";
    const std::string ada = session("ada");
    const std::string base = "https://127.0.0.1:" + std::to_string(suite_->port);
    struct Row {
        Call call;
        std::string curlArguments;
    };
    const std::vector<Row> rows = {
        {{"GET", "/api/health"}, base + "/api/health"},
        {{"GET", "/api/app/me", ada}, "-H 'Authorization: Bearer " + ada + "' " + base + "/api/app/me"},
        {{"GET", devicePath(id("demo"), "nobody"), ada},
            "-H 'Authorization: Bearer " + ada + "' " + base + devicePath(id("demo"), "nobody")},
    };
    for (const Row& row : rows) {
        const Reply reply = python(row.call);
        std::string out;
        // The -w option adds a newline and the status after the body, so a 200 reads as the body,
        // "\n" and "200". The doubled backslash leaves the escape for curl to expand, and -s keeps
        // the progress meter out of the output.
        FILE* pipe = ::popen(("/usr/bin/curl -s --cacert " + suite_->ca() + " -w '\\n%{http_code}' " + row.curlArguments).c_str(), "r");
        ASSERT_NE(pipe, nullptr);
        char buffer[4096];
        while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe))
            out.append(buffer, n);
        ::pclose(pipe);
        EXPECT_EQ(out, reply.body + "\n" + std::to_string(reply.status)) << row.call.path;
    }
}

TEST_F(CoordApiContractTest, ABusyStoreAnswers503AndTheNextCallSucceeds)
{
    // Fetched before the lock is taken; a first sign-in would otherwise run into the locked
    // database itself.
    const std::string ada = session("ada");
    const std::string lockedFile = suite_->temp.path() + "/locked.out";
    // Another writer holds the database's write lock until it reads a line.
    const std::string holder = "/usr/bin/python3 -c \"import sqlite3, sys\n"
        "c = sqlite3.connect(sys.argv[1], isolation_level=None)\n"
        "c.execute('BEGIN EXCLUSIVE')\n"
        "print('locked', flush=True)\n"
        "sys.stdin.readline()\n"
        "c.execute('COMMIT')\" " + suite_->temp.path() + "/data/coord.sqlite3 > " + lockedFile;
    // The pipe feeds the holder's standard input, and since popen() gives one direction only, its
    // output goes to a file.
    FILE* lock = ::popen(holder.c_str(), "w");
    ASSERT_NE(lock, nullptr);
    // The word is printed after BEGIN EXCLUSIVE has succeeded, and flushed at once, so finding it
    // in the file proves that the lock is held.
    ASSERT_TRUE(ry::test::eventually([&] { return fileBytes(lockedFile).find("locked") != std::string::npos; },
        "the write lock held"));
    // Returns once the client has its reply, so the 503 is given while the lock is still held.
    const Reply busy = python(Call{"POST", devicePath(id("demo"), "busy-1"), ada, registration("busy")});
    std::fputs("release\n", lock);
    // Pushes the line out so the holder can commit. Closing the pipe then waits for its exit, so
    // the lock is gone before the second call. The checks come after the release, which keeps a
    // failure from leaving the database locked.
    std::fflush(lock);
    ::pclose(lock);
    EXPECT_EQ(busy.status, 503) << busy.body;
    EXPECT_EQ(busy.error(), "Service unavailable");
    // The same id answers 201 and not 200, which shows that the refused call left no half-made
    // device behind.
    const Reply after = python(Call{"POST", devicePath(id("demo"), "busy-1"), ada, registration("busy")});
    EXPECT_EQ(after.status, 201) << after.body;
}

// Eight clients register and start 50 devices on one hotspot at the same time. If two reservations
// could pick the same free address, the set of addresses at the end would come out smaller than
// 50.
TEST_F(CoordApiContractTest, ParallelRegistrationsGetDistinctAddresses)
{
    const std::string ada = session("ada");
    const std::string ws = id("second");  // a hotspot of its own, untouched by the other cases
    const std::string start = "{\"action\":\"vpn-start\",\"hotspotId\":\"" + id("secondHs") + "\"}";
    constexpr int kThreads = 8;
    constexpr int kDevices = 50;
    // Sized before the threads start, so each thread writes an element of its own and no lock is
    // needed.
    std::vector<std::vector<Reply>> results(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // The index is copied because the loop goes on changing it while the thread runs; the rest
        // is shared by reference and outlives the join.
        threads.emplace_back([&, t] {
            std::vector<Call> calls;
            // Deals the devices out in steps of eight: thread 0 takes 0, 8, ... 48 and thread 1
            // takes 1, 9, ... 49, seven each, and the other six take six each, 50 in all.
            for (int d = t; d < kDevices; d += kThreads) {
                const std::string device = devicePath(ws, "par-" + std::to_string(d));
                // Registration and start of one device stay in one script, in this order, as the
                // action answers 404 for an unknown device.
                calls.emplace_back("POST", device, ada, registration("par"));
                calls.emplace_back("POST", device + "/actions", ada, start);
            }
            results[t] = python(calls);
        });
    }
    for (std::thread& thread : threads)
        thread.join();
    for (const std::vector<Reply>& replies : results) {
        // Registrations give 201 and actions 200, so anything from 300 up is a refusal. A lost
        // reply has status 0 and is caught by the count check in python().
        for (const Reply& reply : replies)
            EXPECT_LT(reply.status, 300) << reply.status << " " << reply.body;
    }
    std::vector<Call> fetches;
    for (int d = 0; d < kDevices; ++d)
        fetches.emplace_back("GET", devicePath(ws, "par-" + std::to_string(d)), ada);
    // Read back after all threads have ended, so the addresses are those finally stored. The set
    // drops repeats, and its size is the number of different addresses.
    std::set<std::string> addresses;
    for (const Reply& reply : python(fetches)) {
        EXPECT_EQ(reply.status, 200) << reply.body;
        addresses.insert(reply.object().at("reservedIp").toString().toStdString());
    }
    EXPECT_EQ(addresses.size(), std::size_t(kDevices));
    // An empty text counts as one entry in the set, so 49 addresses and one device without any
    // would still make 50. This check rules that out.
    EXPECT_EQ(addresses.count(""), 0u);
}

}  // namespace
