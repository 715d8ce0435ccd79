// The control channel and its messages over the agent's real WebSocket
// against scripted peers on loopback: the fake coordination service's
// WebSocket side and the raw modes of the WebSocket peer, all over TLS with
// the test CA.
#include "client/agent/ControlChannel.h"

#include "client/agent/ControlChannelState.h"
#include "client/agent/ControlMessages.h"
#include "client/agent/RyControlSocket.h"
#include "core/io/http/RyWebSocket.h"
#include "core/object/RyObject.h"
#include "core/runtime/RyTimer.h"
#include "support/loop/LoopFixture.h"
#include "support/net/PeerProcess.h"
#include "support/net/SocketTestLoop.h"
#include "support/tls/TlsTestSupport.h"
#include "support/websocket/WsPeer.h"
#include "tests/client/agent/support/ChannelTestContext.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace {

using ry::test::PeerProcess;

// The channel over a real RyWebSocket, real timers and a real ping timer;
// the authentication message is a stand-in the service can see.
class LiveChannelContext : public cplanetest::ChannelTestContext {
public:
    // Each signal of the real socket leads to the channel or to the message handler, so events
    // arrive from the running loop and not from calls in a test. The lambdas hold this, which is
    // why the destructor has to cut them off.
    LiveChannelContext()
    {
        RyObject::connectLambda(&webSocket, &RyWebSocket::connected, [this] { controlChannel().onWebSocketConnected(); });
        RyObject::connectLambda(&webSocket, &RyWebSocket::disconnected,
                                [this] { controlChannel().onWebSocketDisconnected(); });
        RyObject::connectLambda(&webSocket, &RyWebSocket::errorOccurred,
                                [this](int code) { controlChannel().onWebSocketError(code); });
        RyObject::connectLambda(&webSocket, &RyWebSocket::textMessageReceived,
                                [this](const RyString& text) { messages().onControlMessage(text); });
        // The timer must repeat: a single ping could not show that pongs are being missed over
        // time.
        pingTimer.setSingleShot(false);
        RyObject::connectLambda(&pingTimer, &RyTimer::timeout, [this] { messages().onPingTimer(); });
    }
    // The flag is cleared first, so single shots that are still queued find it false and do not
    // touch the dying context.
    ~LiveChannelContext() override
    {
        *alive = false;
        pingTimer.stop();
        // Disconnecting comes before abort so that a signal raised by the abort reaches no handler
        // while the context is being torn down.
        webSocket.disconnectAll();
        webSocket.abort();
    }

    // The channel gets the real socket here, so what it sends shows in the peer's printed lines
    // and not among the recorded ones.
    ControlSocket& controlSocket() override { return live; }
    // The base gets the delay with a null callable, so that lastTimer can find it while the work
    // itself is run by the real timer alone.
    void singleShot(int ms, std::function<void()> callable) override
    {
        RecordingControlPlaneContext::singleShot(ms, nullptr);
        // The flag is captured by shared pointer and so outlives the context; the callable may
        // refer to the context and must not run once the flag is false.
        RyTimer::singleShot(ms, [flag = alive, callable = std::move(callable)] {
            if (*flag)
                callable();
        });
    }
    void startPingTimer() override
    {
        RecordingControlPlaneContext::startPingTimer();
        // Seconds become milliseconds, so 1 gives 1000. The setting is read when pinging starts,
        // so a test has to change it before the connection opens.
        pingTimer.setInterval(agentSettings.wsPingIntervalS * 1000);
        pingTimer.start();
    }
    void stopPingTimer() override
    {
        // The base call records the "stopPingTimer" line that the tests look for.
        RecordingControlPlaneContext::stopPingTimer();
        pingTimer.stop();
    }
    void sendAuthentication() override
    {
        RecordingControlPlaneContext::sendAuthentication();
        // A short fixed text lets a test match the line printed by the service exactly; building
        // the real message is covered in ControlAuthenticationTest.
        live.sendTextMessage(R"({"auth":"stand-in"})");
    }

    // Waits, the loop running, for a recorded line.
    bool waitForLine(const std::string& line, const char* what)
    {
        // The search starts at the first recorded line, so a line that is already there ends the
        // wait at once. A test that needs a fresh line has to check it against a mark.
        return ry::test::loopUntil([&] { return hasSince(0, line); }, what, 20000);
    }
    bool waitForPrefix(const std::string& prefix, const char* what)
    {
        // For lines whose end varies from run to run, such as one that closes with a duration.
        return ry::test::loopUntil(
            [&] {
                for (const std::string& l : lines)
                    if (l.rfind(prefix, 0) == 0)
                        return true;
                return false;
            },
            what, 20000);
    }

    RyWebSocket webSocket;
    // Built from webSocket, which therefore has to be declared before it.
    RyControlSocket live{webSocket};
    RyTimer pingTimer;
    // Shared with the queued single shots, which may still hold it after the context is gone.
    std::shared_ptr<bool> alive = std::make_shared<bool>(true);
};

// The lines a peer printed, collected while the loop runs.
class PeerLines {
public:
    // Keeps a reference, so the process must outlive this object.
    explicit PeerLines(PeerProcess& peer) : peer_(peer) {}

    // Drains what the peer has printed and returns at the first read that brings nothing, so a
    // quiet peer holds up the loop for a few milliseconds at most.
    void poll()
    {
        for (;;) {
            // A few milliseconds: a wait shorter than one whole millisecond reads
            // nothing at all.
            const std::string line = peer_.readLine(3);
            if (line.empty())
                return;
            seen_.push_back(line);
        }
    }
    // Lines are never removed, so the number is a total since the start of the collection and not
    // since the last call.
    std::size_t count(const std::string& line)
    {
        poll();
        std::size_t n = 0;
        for (const std::string& l : seen_)
            n += l == line ? 1 : 0;
        return n;
    }
    // Waits, the loop running, until `line` was printed `times` times.
    bool waitFor(const std::string& line, std::size_t times, const char* what)
    {
        // More than `times` is fine too. As the count is a total, waiting for 2 means waiting for
        // one line after the first.
        return ry::test::loopUntil([&] { return count(line) >= times; }, what, 20000);
    }
    // Writes a script line and waits for its acknowledgement.
    bool script(const std::string& line, const std::string& ack)
    {
        // A failed write ends here, since no acknowledgement could follow it.
        if (!peer_.writeLine(line))
            return false;
        return waitFor(ack, 1, ack.c_str());
    }

private:
    PeerProcess& peer_;
    // Kept in full, so a line that arrived during a wait for something else can still be found
    // later.
    std::vector<std::string> seen_;
};

class ControlChannelPeerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        const ry::test::TlsCertificates& certs = ry::test::TlsCertificates::get();
        caFile = certs.caA;
        // Set before any connection is opened, so that the agent accepts the peers' certificate,
        // which comes from the same test CA.
        env.set("RY_SSL_CA_FILE", caFile);
        leaf = certs.localhostA;
    }
    // The fake service with its WebSocket side; its port.
    std::uint16_t startService()
    {
        service.emplace(RY_TEST_PEERS_DIR "/coord_fake_service.py",
                        std::vector<std::string>{"--cert", leaf.cert, "--key", leaf.key, "--ws"});
        const std::string line = service->readLine();
        EXPECT_EQ(line.rfind("WSPORT ", 0), 0u) << line;
        // "WSPORT " is 7 characters long, so "WSPORT 4711" gives 4711. A line without a number
        // gives 0, which the callers treat as a failed start.
        return line.size() > 7 ? static_cast<std::uint16_t>(std::stoi(line.substr(7))) : 0;
    }
    std::uint16_t startRawPeer(const std::string& mode, bool tls)
    {
        // The mode comes first and the TLS options follow it; without them the peer speaks plain
        // ws.
        std::vector<std::string> arguments{mode};
        if (tls) {
            arguments.insert(arguments.end(), {"--tls", leaf.cert, leaf.key});
        }
        raw.emplace(ry::test::wsPeerScript(), arguments);
        return raw->port();
    }
    void configure(LiveChannelContext& context, const std::string& host)
    {
        // The setting takes a full URL here. The channel adds the hotspot to its path, so ".../ws"
        // with "hs-1" reaches the service as /ws/hs-1.
        context.agentSettings.wsHost = RyString(host);
        context.agentSettings.wsHotspot = "hs-1";
        context.agentSettings.wsCaFile = RyString(caFile);
    }

    using ChannelBody = std::function<void(LiveChannelContext&, PeerLines&)>;
    // Runs `body` in the loop on a fresh channel pointed at the fake service's
    // WebSocket path.
    void runAgainstService(const ChannelBody& body)
    {
        const std::uint16_t port = startService();
        // A failed assertion returns from this helper alone: the body is skipped and the test is
        // marked as failed.
        ASSERT_NE(port, 0);
        runChannel_(*service, "wss://127.0.0.1:" + std::to_string(port) + "/ws", body);
    }
    // The same against a raw peer mode, over wss when `tls` and ws otherwise.
    void runAgainstRawPeer(const std::string& mode, bool tls, const ChannelBody& body)
    {
        const std::uint16_t port = startRawPeer(mode, tls);
        ASSERT_NE(port, 0);
        runChannel_(*raw, std::string(tls ? "wss" : "ws") + "://127.0.0.1:" + std::to_string(port), body);
    }

    ry::test::ScopedTlsEnvironment env;
    std::string caFile;
    ry::test::CertPair leaf;
    // Optional because a test starts just the peer it needs. As a fixture member it outlives the
    // context and the line collector, which are created later and use it.
    std::optional<PeerProcess> service;
    std::optional<PeerProcess> raw;

private:
    void runChannel_(PeerProcess& process, const std::string& url, const ChannelBody& body)
    {
        PeerLines peer(process);
        // The context is created and destroyed inside the callback, so its socket and timers live
        // while the loop runs. An assertion that fails in the body leaves the body only, and the
        // context is still torn down properly. The limit of 60000 ms leaves room for waits of up
        // to 20000 ms each.
        ry::test::runInLoop(
            [&] {
                LiveChannelContext context;
                configure(context, url);
                body(context, peer);
            },
            std::chrono::milliseconds(60000));
    }
};

}  // namespace

TEST_F(ControlChannelPeerTest, ConnectsOverWssAndAuthenticates)
{
    runAgainstService([&](LiveChannelContext& context, PeerLines& peer) {
        ASSERT_TRUE(context.controlChannel().connectWs());
        ASSERT_TRUE(peer.waitFor("WSCONN /ws/hs-1", 1, "the service saw the path"));
        ASSERT_TRUE(peer.waitFor(R"(WS {"auth":"stand-in"})", 1, "the authentication message"));
        ASSERT_TRUE(context.waitForLine("wsState 1 Authenticating...", "authenticating"));
        // The full list is compared, so an extra state, such as a second "Connecting..." from a
        // retry, would fail the test.
        EXPECT_EQ(context.linesStarting("wsState "),
                  (std::vector<std::string>{"wsState 0 Connecting...", "wsState 1 Authenticating..."}));
        // Connected refers to the socket: it is already true while the authentication has no
        // answer yet.
        EXPECT_TRUE(context.controlChannel().wsIsConnected());
    });
}

TEST_F(ControlChannelPeerTest, ReplacedClosesAndStaysDown)
{
    runAgainstService([&](LiveChannelContext& context, PeerLines& peer) {
        context.controlChannel().connectWs();
        ASSERT_TRUE(peer.waitFor(R"(WS {"auth":"stand-in"})", 1, "the authentication message"));
        // Set by hand, because the fixed message gets no accepting answer in this test.
        context.channel.controlAuthenticated = true;
        ASSERT_TRUE(peer.script(R"(WSSEND {"type":"replaced"})", "SCRIPTED WSSEND"));
        // Waits for the end of the closing handshake, so that the checks below see the final state
        // and not one in between.
        ASSERT_TRUE(context.waitForLine("log WebSocket disconnected (code=1000)", "the close completed"));
        EXPECT_TRUE(context.hasSince(0, "wsState 3 Replaced"));
        EXPECT_FALSE(context.controlChannel().wsIsConnected());
        EXPECT_TRUE(context.channel.reconnectSuppressed);
        // Nothing is scheduled, so no second connection can come.
        EXPECT_EQ(context.lastTimer(1000), -1);
        EXPECT_EQ(peer.count("WSCONN /ws/hs-1"), 1u);
    });
}

TEST_F(ControlChannelPeerTest, ACrashedServiceIsNoticedAndTheChannelReconnects)
{
    runAgainstService([&](LiveChannelContext& context, PeerLines& peer) {
        context.controlChannel().connectWs();
        ASSERT_TRUE(peer.waitFor(R"(WS {"auth":"stand-in"})", 1, "the authentication message"));
        context.channel.controlAuthenticated = true;
        // Taken once the connection is up, so that lines recorded during the opening cannot
        // satisfy the checks that follow.
        const std::size_t from = context.mark();
        ASSERT_TRUE(peer.script("WSDROP", "SCRIPTED WSDROP"));
        ASSERT_TRUE(context.waitForLine("wsState 3 Error -7", "the TLS end without close_notify"));
        EXPECT_TRUE(context.hasSince(from, "stopPingTimer"));
        EXPECT_TRUE(context.hasSince(from, "pruneMeshEndpoints 1"));
        EXPECT_TRUE(context.hasSince(from, "wsState 2 Disconnected"));
        EXPECT_TRUE(context.hasSince(from, "armOfflineFallback"));
        // Cleared by the disconnect routine; a flag left over would make the next connection look
        // authenticated before its answer came.
        EXPECT_FALSE(context.channel.controlAuthenticated);
        // The total is 2: the first connection and the one that the channel opened by itself after
        // the drop.
        ASSERT_TRUE(peer.waitFor("WSCONN /ws/hs-1", 2, "a second connection after the delay"));
    });
}

TEST_F(ControlChannelPeerTest, AResetConnectionRunsTheSameRoutine)
{
    runAgainstRawPeer("reset", true, [&](LiveChannelContext& context, PeerLines& peer) {
        context.controlChannel().connectWs();
        // Under TLS the framework reports the reset as its TLS failure.
        ASSERT_TRUE(context.waitForLine("wsState 3 Error -7", "the reset"));
        EXPECT_TRUE(context.hasSince(0, "log WebSocket error: -7"));
        // The opening had succeeded before the reset, so this is the loss of a live connection and
        // not a failed attempt.
        EXPECT_TRUE(context.hasSince(0, "wsState 1 Authenticating..."));
        EXPECT_TRUE(context.hasSince(0, "stopPingTimer"));
        EXPECT_TRUE(context.hasSince(0, "wsState 2 Disconnected"));
        ASSERT_TRUE(peer.waitFor("CONN", 2, "a second connection after the delay"));
    });
}

TEST_F(ControlChannelPeerTest, AStalledOpeningIsAbortedByTheWatchdog)
{
    runAgainstRawPeer("plain", true, [&](LiveChannelContext& context, PeerLines& peer) {
        // Shortened so the test need not wait out the usual delay, and set before connectWs, which
        // starts the attempt being watched. The log text is fixed and says 15s all the same.
        context.controlChannel().TEST_setConnectWatchdogMs(500);
        context.controlChannel().connectWs();
        ASSERT_TRUE(context.waitForLine("log WARNING: WebSocket connection attempt timed out after 15s",
                                        "the watchdog"));
        EXPECT_TRUE(context.hasSince(0, "wsState 3 Error 10060 timed out"));
        // The peer accepts the connection but does not answer the WebSocket opening, so the
        // channel must not get as far as authenticating.
        EXPECT_FALSE(context.hasSince(0, "wsState 1 Authenticating..."));
        ASSERT_TRUE(peer.waitFor("CONN", 2, "a reconnection attempt"));
    });
}

TEST_F(ControlChannelPeerTest, MissedPongsReconnect)
{
    runAgainstRawPeer("noclose", true, [&](LiveChannelContext& context, PeerLines& peer) {
        // Must come before connectWs, since the ping timer takes its interval when it is started.
        context.agentSettings.wsPingIntervalS = 1;
        context.controlChannel().connectWs();
        // Waits until the opening is done, so that the warning below comes from unanswered pings
        // and not from a slow start.
        ASSERT_TRUE(context.waitForLine("wsState 1 Authenticating...", "connected"));
        ASSERT_TRUE(context.waitForPrefix("log WARNING: Control channel missed its pongs for ", "the pong check"));
        EXPECT_TRUE(context.hasSince(0, "wsState 2 Disconnected"));
        ASSERT_TRUE(peer.waitFor("CONN", 2, "a reconnection"));
    });
}

TEST_F(ControlChannelPeerTest, AnInsecureUrlIsRefusedBeforeConnecting)
{
    runAgainstRawPeer("plain", false, [&](LiveChannelContext& context, PeerLines& peer) {
        // The refusal is immediate: the call returns false and publishes a single state, with no
        // "Connecting..." before it.
        EXPECT_FALSE(context.controlChannel().connectWs());
        EXPECT_EQ(context.linesStarting("wsState "),
                  (std::vector<std::string>{"wsState 3 Secure transport required"}));
        // A probe of our own: had the channel connected, the peer would
        // have printed its CONN before the probe's.
        const ry::plat::UniqueFd probe = ry::test::connectLoopback(raw->port());
        ASSERT_TRUE(peer.waitFor("CONN", 1, "the probe's connection"));
        EXPECT_EQ(peer.count("CONN"), 1u);
    });
}

// The fake service's scripted authentication: accepted, the peers request
// answered, and each connection's end printed with its close code; refused,
// the service closes with 1008 after its grace unless the agent closed first.
TEST_F(ControlChannelPeerTest, TheServiceAnswersTheAuthenticationAsScripted)
{
    // Started by hand and not through runAgainstService, because two channels in turn use the same
    // service here.
    const std::uint16_t port = startService();
    ASSERT_NE(port, 0);
    PeerLines peer(*service);
    ry::test::runInLoop(
        [&] {
            // Scripted before the channel connects, so the answer is ready when the authentication
            // message arrives.
            ASSERT_TRUE(peer.script(R"(WSAUTH accept {"ok": true, "ip": "10.77.0.2"})", "SCRIPTED WSAUTH"));
            LiveChannelContext context;
            configure(context, "wss://127.0.0.1:" + std::to_string(port) + "/ws");
            // The peers request and the directory line below both carry this name.
            context.hotspotId = "hs-1";
            ASSERT_TRUE(context.controlChannel().connectWs());
            ASSERT_TRUE(context.waitForLine("authenticationAccepted", "the accepted answer"));
            context.messages().requestMeshPeers();
            ASSERT_TRUE(peer.waitFor(R"(WS {"hotspot": "hs-1","type": "mesh-v2-peers-request"})", 1, "the request"));
            ASSERT_TRUE(context.waitForLine("log Mesh V2 peer directory received for hs-1: 0 devices", "the answer"));
            // The agent starts this close, and the service confirms it by printing code 1000.
            ASSERT_TRUE(context.controlChannel().disconnectWs());
            ASSERT_TRUE(peer.waitFor("WSCLOSED 1000", 1, "the agent's close"));

            ASSERT_TRUE(peer.script("WSAUTH refuse Invalid device token", "SCRIPTED WSAUTH"));
            LiveChannelContext refused;
            configure(refused, "wss://127.0.0.1:" + std::to_string(port) + "/ws");
            ASSERT_TRUE(refused.controlChannel().connectWs());
            ASSERT_TRUE(refused.waitForLine("authenticationRefused", "the refusal"));
            // This context just records the refusal and does not close the socket, so the
            // service's grace runs out and its own code 1008 appears.
            ASSERT_TRUE(peer.waitFor("WSCLOSED 1008", 1, "the service's close after the refusal"));
            // The first channel's accepted answer must not show up here: each context has its own
            // lines.
            EXPECT_EQ(refused.linesStarting("authenticationAccepted").size(), 0u);
        },
        std::chrono::milliseconds(60000));
}
