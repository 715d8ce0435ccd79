// The agent program signing a user in, restoring the session after a restart
// and signing out, as a user starts it: its own process in a mkdtemp home,
// the fake coordination service on loopback TLS, this test on "authState"
// and the peer program calling its methods.
#include "core/platform/proc/ChildPipe.h"
#include "core/platform/proc/ChildSpawn.h"
#include "core/remote/RegistryListing.h"
#include "core/remote/Signal.h"
#include "core/types/RyJsonDocument.h"
#include "core/types/RyJsonObject.h"
#include "support/ipc/IpcPeer.h"
#include "support/files/TestFiles.h"
#include "support/ipc/IpcTestSupport.h"
#include "support/loop/LoopFixture.h"
#include "support/net/PeerProcess.h"
#include "support/tls/TlsTestSupport.h"
#include "tests/client/agent/support/AgentHome.h"
#include "tests/core/remote/RemoteReplySupport.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <signal.h>
#include <sstream>
#include <thread>

using namespace ry::plat::proc;

namespace {

// Both strings are distinctive, so the search through the run's files at the end of the test can't
// hit them by chance.
constexpr const char* kIssuedToken = "tok-1-6f3a9c";
constexpr const char* kPassword = "pw-secret-77d1";

using ry::test::readFile;

// One agent process on a home folder the test keeps across restarts.
class ProgramAgent {
public:
    // Starts the agent at once. The domain names the IPC system this process answers on, so two
    // agents can run side by side on one home. The configuration root and the log file are both
    // put inside the home, where the final search for the token and password covers them.
    ProgramAgent(const std::string& home, const RyString& domain, const std::string& caFile) : home_(home)
    {
        ChildSpec spec;
        spec.program = RY_AGENT_PATH;
        spec.arguments = {"--sys=" + domain.toStdString(), "--config_root=" + home + "/root",
                          R"(--config_json={"log/to_file":true,"log/file_path":")" + home + R"(/agent.log"})"};
        spec.workingDirectory = home;
        spec.environment = agenttest::agentHomeEnvironment(home);
        // The CA file reaches the agent through its environment. The line has to follow the
        // assignment above, which gives `environment` its value.
        spec.environment->push_back("RY_SSL_CA_FILE=" + caFile);
        SpawnResult spawned = spawnChild(spec);
        if (!spawned.ok()) {
            // A constructor can't use the ASSERT macros, which return from the function. The
            // failure is recorded, and `child_` stays invalid, which the destructor checks for.
            ADD_FAILURE() << "the agent did not start: " << spawned.errorNumber;
            return;
        }
        child_ = std::move(spawned.child);
    }
    ~ProgramAgent()
    {
        // Covers a test that leaves early on a failed ASSERT: the process is killed and also
        // reaped, so neither a running agent nor a zombie outlives the test.
        if (child_.valid()) {
            child_.kill();
            child_.reapBlocking();
        }
    }
    int pid() const { return static_cast<int>(child_.pid()); }
    // SIGTERM, then the exit code.
    int terminate()
    {
        ::kill(child_.pid(), SIGTERM);
        return child_.reapBlocking();
    }

private:
    std::string home_;
    ChildProcess child_;
};

// The payloads of "authState" one subscription saw, for another thread to
// wait on.
class AuthStates {
public:
    // Runs on the thread whose loop delivers the signal, while the steps wait on another. The lock
    // is released before the notify, so a woken waiter does not have to block on it at once.
    void add(const RyString& payload)
    {
        {
            std::lock_guard<std::mutex> hold(mutex_);
            states_.push_back(RyJsonDocument::fromJson(payload).object());
        }
        changed_.notify_all();
    }
    // The first payload from `from` on that matches; fails after 30 s.
    ::testing::AssertionResult waitFor(const std::function<bool(const RyJsonObject&)>& match, const char* what)
    {
        std::unique_lock<std::mutex> hold(mutex_);
        // The predicate runs under the lock and goes on from `next_`, so each payload is looked at
        // once and those that don't match are passed over for good. Waits must therefore be made
        // in the order the states are published. After the 30 s, wait_until returns what the
        // predicate says on one last try.
        const bool seen = changed_.wait_until(hold, std::chrono::steady_clock::now() + std::chrono::seconds(30), [&] {
            for (; next_ < states_.size(); ++next_) {
                if (match(states_[next_])) {
                    // Keeps the match for last() and steps past it, so the next wait for the same
                    // status needs a new payload.
                    last_ = states_[next_++];
                    return true;
                }
            }
            return false;
        });
        if (!seen)
            return ::testing::AssertionFailure() << "never published: " << what;
        return ::testing::AssertionSuccess();
    }
    ::testing::AssertionResult waitForStatus(const std::string& status)
    {
        return waitFor([&](const RyJsonObject& s) { return s.at("status").toString() == RyString(status); },
                       status.c_str());
    }
    // Gives a copy of the payload the last successful wait matched, which need not be the newest
    // one received.
    RyJsonObject last()
    {
        std::lock_guard<std::mutex> hold(mutex_);
        return last_;
    }
    std::vector<std::string> payloads()
    {
        std::lock_guard<std::mutex> hold(mutex_);
        std::vector<std::string> out;
        for (const RyJsonObject& s : states_)
            out.push_back(RyJsonDocument(RyJsonValue(s)).toJson(0).toStdString());
        return out;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<RyJsonObject> states_;
    std::size_t next_ = 0;
    RyJsonObject last_;
};

// Runs `steps` on a thread of its own while this thread's loop delivers
// "authState" of `domain` into `states`.
void withAuthStates(const RyString& domain, AuthStates& states, const std::function<void()>& steps)
{
    // The steps block on replies and on the service's output, so they can't run on this thread,
    // whose loop has to keep delivering the signal. The call goes on until `done` runs or the 120
    // s are over.
    ry::test::runInLoopAsync(
        [&](std::function<void()> done) {
            auto registry = std::make_shared<ry::ipc::Registry>(domain, RyString("tunvpn/HalvoVpnAgent"));
            auto signal = std::make_shared<ry::ipc::Signal<RyString>>(*registry, RyString("authState"));
            auto subscription = std::make_shared<ry::ipc::Signal<RyString>::Subscription>(
                signal->connect([&states](RyString text) { states.add(text); }, true));
            // The registry, signal and subscription are captured by value so that they live until
            // the steps end; the function that made them returns right after the thread starts.
            // `done` is copied for the same reason.
            std::thread([&, done, registry, signal, subscription] {
                steps();
                // A failed ASSERT inside the steps returns only from the steps' lambda, so this
                // line is still reached and the loop ends without waiting for its time limit.
                done();
            }).detach();
        },
        std::chrono::milliseconds(120000));
}

// Calls one agent method through the peer program and returns the first line it prints. `more`
// holds the method and then its arguments, and needs at least the method.
std::string call(const RyString& domain, std::uint64_t id, std::vector<std::string> more)
{
    std::vector<std::string> args{"call", domain.toStdString(), "tunvpn/HalvoVpnAgent"};
    args.insert(args.end(), more.begin(), more.end());
    // The id goes in at index 4, right after the method: "call", domain, registry name,
    // "loginUser", "5", then the arguments.
    args.insert(args.begin() + 4, std::to_string(id));
    ry::test::IpcPeer peer(args);
    if (!peer.started())
        return "not started";
    const std::string line = peer.readLine();
    peer.finish();
    return line;
}

// "REQUEST <method> <target> <headers JSON> <body>" of the fake service.
struct Seen {
    std::string method;
    std::string target;
    RyJsonObject headers;
};

// While a user is signed in the agent refreshes the workspace's catalogue
// and its device record every few seconds; those requests, all under
// "/api/workspaces", come between the ones a step makes.
bool isRefreshRequest(const std::string& line)
{
    std::istringstream in(line);
    std::string word, method, target;
    in >> word >> method >> target;
    // rfind with position 0 looks only at the start of the string, so this asks whether the target
    // begins with the prefix.
    return word == "REQUEST" && target.rfind("/api/workspaces", 0) == 0;
}

// Returns the next request a step caused, passing over the acknowledgements of scripted commands
// and the periodic refreshes. It uses the request up, so the requests must be asked for in the
// order the service received them.
Seen nextRequest(ry::test::PeerProcess& service)
{
    Seen seen;
    std::string line = service.readLine(30000);
    while (line.rfind("SCRIPTED ", 0) == 0 || isRefreshRequest(line))
        line = service.readLine(30000);
    std::istringstream in(line);
    std::string word;
    in >> word >> seen.method >> seen.target;
    if (word != "REQUEST") {
        // The failure does not stop the caller, which gets a Seen with no headers, so its own
        // comparisons fail as well.
        ADD_FAILURE() << "expected a request, got \"" << line << "\"";
        return seen;
    }
    // The headers run from after the target to the last blank (the body's
    // base64 holds none).
    const std::size_t from = word.size() + seen.method.size() + seen.target.size() + 3;
    const std::string headers = line.substr(from, line.rfind(' ') - from);
    seen.headers = RyJsonDocument::fromJson(RyString(headers)).object();
    return seen;
}

// Sends one command to the fake service and waits until it is acknowledged, so the route or hold
// is in force before the next step.
void script(ry::test::PeerProcess& service, const std::string& line)
{
    ASSERT_TRUE(service.writeLine(line));
    std::string ack = service.readLine(30000);
    // Only refresh requests may come ahead of the acknowledgement. Any other request still unread
    // would be taken for the answer and fail the check below, so a step's requests are read with
    // nextRequest before the next script call.
    while (isRefreshRequest(ack))
        ack = service.readLine(30000);
    ASSERT_EQ(ack.rfind("SCRIPTED ", 0), 0u) << ack;
}

// The user session's secret file; the device's mesh identity keeps its own
// secret file across a sign-out.
bool hasSessionVoltFile(const std::string& root)
{
    // Walks the whole tree, so the answer does not depend on where under the home the agent keeps
    // its secrets. The folder name is what tells a session's file from the mesh identity's.
    for (const auto& entry : std::filesystem::recursive_directory_iterator(root))
        if (entry.is_regular_file() && entry.path().extension() == ".volt" &&
            entry.path().parent_path().filename() == "userSession")
            return true;
    return false;
}

TEST(SignInFlowProgramTest, SignInRestoreAfterARestartAndSignOut)
{
    const ry::test::TlsCertificates& certs = ry::test::TlsCertificates::get();
    ry::test::TempDir folder;
    const std::string home = folder.path();
    agenttest::layOutAgentHome(home);
    const std::string settingsFile = home + "/config/HALVO/HalvoVpnAgent/settings.json";

    ry::test::PeerProcess service(RY_TEST_PEERS_DIR "/coord_fake_service.py",
                                  {"--cert", certs.localhostA.cert, "--key", certs.localhostA.key});
    ASSERT_NE(service.port(), 0);
    const std::string baseUrl = "https://127.0.0.1:" + std::to_string(service.port());
    script(service, std::string(R"(ROUTE POST /api/auth/login 200 {"token": ")") + kIssuedToken +
                        R"(", "subject": {"email": "u@x.test", "displayName": "U"}})");
    script(service, R"(ROUTE GET /api/app/me 200 {"email": "u@x.test", "workspaceId": "ws-1", "role": "member"})");
    script(service, R"(ROUTE POST /api/auth/logout 200 {})");

    {
        SCOPED_TRACE("sign-in");
        const RyString domain(ry::test::uniqueIpcName("cplane1"));
        // Holds back the answer to the login, so "authenticating" lasts until the RELEASE below
        // and the request can be examined while the sign-in is still open.
        script(service, "HOLD POST /api/auth/login");
        ProgramAgent agent(home, domain, certs.caA);
        AuthStates states;
        withAuthStates(domain, states, [&] {
            ASSERT_TRUE(states.waitForStatus("logged_out"));
            // The call is answered with true while the login request is still held, so the reply
            // means that the sign-in was started. Its outcome comes through "authState".
            EXPECT_EQ(call(domain, 5, {"loginUser", baseUrl, " u@x.test ", kPassword}),
                      "REPLY " + ry::test::expectedReply(5, true));
            ASSERT_TRUE(states.waitForStatus("authenticating"));
            const Seen login = nextRequest(service);
            EXPECT_EQ(login.method + " " + login.target, "POST /api/auth/login");
            // No token has been issued yet, so the login itself must go out without one.
            EXPECT_FALSE(login.headers.contains("authorization"));
            script(service, "RELEASE POST /api/auth/login");
            ASSERT_TRUE(states.waitForStatus("ready"));
            EXPECT_EQ(states.last().at("workspaceId").toString(), RyString("ws-1"));
            EXPECT_TRUE(states.last().at("loggedIn").toBool());
            const Seen me = nextRequest(service);
            EXPECT_EQ(me.method + " " + me.target, "GET /api/app/me");
            EXPECT_EQ(me.headers.at("authorization").toString(), RyString(std::string("Bearer ") + kIssuedToken));
        });
        // The settings are read after the process has ended, so they are what the next start will
        // find.
        EXPECT_EQ(agent.terminate(), 0);
        const std::string settings = readFile(settingsFile);
        EXPECT_NE(settings.find(R"("userSession": {)"), std::string::npos) << settings;
        EXPECT_NE(settings.find("ws-1"), std::string::npos) << settings;
        // The settings describe the session but must not hold its token. That is kept in the
        // session's .volt file, checked next.
        EXPECT_EQ(settings.find(kIssuedToken), std::string::npos);
        EXPECT_TRUE(hasSessionVoltFile(home));
    }
    {
        SCOPED_TRACE("restore after a restart, then sign-out");
        const RyString domain(ry::test::uniqueIpcName("cplane2"));
        // Set before the agent starts, because the restore asks for this route without any call
        // from the test. Unheld, "restoring" could be over before the request is looked at.
        script(service, "HOLD GET /api/app/me");
        ProgramAgent agent(home, domain, certs.caA);
        AuthStates states;
        withAuthStates(domain, states, [&] {
            ASSERT_TRUE(states.waitForStatus("restoring"));
            const Seen me = nextRequest(service);
            EXPECT_EQ(me.method + " " + me.target, "GET /api/app/me");
            // This is a new process on the same home and nobody has signed in to it, so the token
            // can only come from what the first agent stored.
            EXPECT_EQ(me.headers.at("authorization").toString(), RyString(std::string("Bearer ") + kIssuedToken));
            script(service, "RELEASE GET /api/app/me");
            ASSERT_TRUE(states.waitForStatus("ready"));
            EXPECT_EQ(states.last().at("email").toString(), RyString("u@x.test"));

            EXPECT_EQ(call(domain, 6, {"logoutUser"}), "REPLY " + ry::test::expectedReply(6, true));
            const Seen logout = nextRequest(service);
            EXPECT_EQ(logout.method + " " + logout.target, "POST /api/auth/logout");
            ASSERT_TRUE(states.waitForStatus("logged_out"));
            EXPECT_FALSE(states.last().at("loggedIn").toBool());
        });
        // The agent is still running, so the sign-out itself has to remove the session from the
        // settings and the secret files, not the exit.
        EXPECT_EQ(readFile(settingsFile).find("userSession"), std::string::npos);
        EXPECT_FALSE(hasSessionVoltFile(home));

        // Signed in again for the next start.
        const RyString again(ry::test::uniqueIpcName("cplane3"));
        // Shares the home with the first agent, which has been signed out but not stopped. The new
        // domain keeps their signals and calls apart.
        ProgramAgent second(home, again, certs.caA);
        AuthStates secondStates;
        withAuthStates(again, secondStates, [&] {
            ASSERT_TRUE(secondStates.waitForStatus("logged_out"));
            // The reply is not checked here; the wait for "ready" decides whether the sign-in
            // worked.
            call(again, 7, {"loginUser", baseUrl, "u@x.test", kPassword});
            ASSERT_TRUE(secondStates.waitForStatus("ready"));
        });
        EXPECT_EQ(agent.terminate(), 0);
        EXPECT_EQ(second.terminate(), 0);
        // Takes the login and the profile request of this second sign-in off the service's output.
        // Left there, they would be read as the answer to the next script call, which would then
        // fail.
        nextRequest(service);
        nextRequest(service);
    }
    {
        SCOPED_TRACE("a session the service no longer accepts");
        // Replaces the 200 answer for this route. The stored session is intact on disk and only
        // the service's refusal ends it.
        script(service, "ROUTE GET /api/app/me 401 -");
        const RyString domain(ry::test::uniqueIpcName("cplane4"));
        ProgramAgent agent(home, domain, certs.caA);
        AuthStates states;
        withAuthStates(domain, states, [&] {
            // Both fields are checked together because a plain "logged_out" is also what an agent
            // without a stored session publishes. The error text shows that the session was found,
            // tried and refused.
            ASSERT_TRUE(states.waitFor(
                [](const RyJsonObject& s) {
                    return s.at("status").toString() == RyString("logged_out") &&
                           s.at("error").toString() == RyString("Session expired");
                },
                "logged_out with Session expired"));
        });
        EXPECT_EQ(agent.terminate(), 0);
        // The refused session is also removed from the settings, so a later start has nothing left
        // to restore.
        EXPECT_EQ(readFile(settingsFile).find("userSession"), std::string::npos);
    }

    // No token and no password in clear anywhere in the run's folder: the
    // settings, the configuration root, the log file, the secret files.
    for (const auto& entry : std::filesystem::recursive_directory_iterator(home)) {
        if (!entry.is_regular_file())
            continue;
        const std::string bytes = readFile(entry.path().string());
        EXPECT_EQ(bytes.find(kIssuedToken), std::string::npos) << entry.path();
        EXPECT_EQ(bytes.find(kPassword), std::string::npos) << entry.path();
    }
    // The grep covered a log that was written.
    EXPECT_NE(readFile(home + "/agent.log").find("Logging to file: "), std::string::npos);
}

}  // namespace
