/*
 * Drives a MeshUdpRelay, taken from a MeshPlane, through configuring, binding, refreshing and
 * resetting. Some tests talk over loopback to a relay script in a child process and need a running
 * loop; others hand the plane a fake socket, so that each datagram and send error is the test's
 * own choice. A reply built by relayReply goes into configureMeshUdpRelay, the bind frame that
 * follows is checked, and the answer fed back decides whether the relay is ready. Log lines
 * recorded by the context serve as evidence beside the relay's own state. Name resolution runs on
 * worker threads behind a gate, so a test decides when an answer arrives.
 */
#include "client/agent/mesh/MeshUdpRelay.h"

#include "client/agent/mesh/MeshDatagramSocket.h"
#include "client/agent/mesh/MeshPlane.h"
#include "core/platform/fake/sock/FakeResolver.h"
#include "core/runtime/RyCoreApplication.h"
#include "core/runtime/RyTimer.h"
#include "core/types/RyJsonObject.h"
#include "core/types/RyJsonValue.h"
#include "support/loop/LoopFixture.h"
#include "support/loop/SpinUntil.h"
#include "support/mesh/FakeMeshContext.h"
#include "support/mesh/FakeMeshDatagramSocket.h"
#include "mesh/wire/MeshV2BindFrame.h"
#include "support/net/PeerProcess.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

namespace {

// A context whose worker is one thread per task and whose posted steps run
// on the loop of the thread that built it.
class RelayTestContext : public FakeMeshContext {
public:
    // The application pointer is read once here and used unchecked by postToAgentThread, so the
    // context has to be built after the application exists, which is why these tests create it
    // inside runInLoop.
    RelayTestContext() : application_(RyCoreApplication::instance())
    {
        clientId = "agent-a";
        controlHost = "127.0.0.1";
        controlUp = true;
    }
    // A std::thread destroyed while still joinable ends the process, so the workers are joined
    // first. This blocks until each task returns; a task still held at a closed gate would hang
    // it.
    ~RelayTestContext() override { joinWorkers(); }
    // Every task has finished (and posted whatever it posts).
    void joinWorkers()
    {
        for (std::thread& worker : workers_)
            worker.join();
        workers_.clear();
    }
    bool runOnWorker(const RyString& name, std::function<void()> task) override
    {
        // The name is recorded before the refusal is looked at, so workerTasks also lists tasks
        // that never ran.
        workerTasks.push_back(name);
        if (refuseWorker)
            return false;
        workers_.emplace_back(std::move(task));
        return true;
    }
    void postToAgentThread(std::function<void()> step) override { application_->postEvent(std::move(step)); }

    std::vector<RyString> workerTasks;
    bool refuseWorker = false;

private:
    RyCoreApplication* application_;
    std::vector<std::thread> workers_;
};

// Answers "relay.test" only when released; counts the waits.
class GatedResolver : public ry::plat::sock::FakeResolver {
public:
    ry::plat::sock::ResolveResult resolve(const char* host, std::uint16_t port,
                                          const ry::plat::sock::ResolveHints& hints) override
    {
        // Only this one name is gated; other hosts go straight to the scripted answers. A null
        // host becomes an empty string because building a std::string from a null pointer is
        // undefined.
        if (std::string(host != nullptr ? host : "") == "relay.test") {
            std::unique_lock<std::mutex> hold(lock_);
            // Counted before the wait starts, so a test that sees 1 knows a worker has reached the
            // gate and has not passed it, as long as release was not called.
            ++waiting;
            // The predicate covers a release that came before the wait as well as spurious
            // wakeups. Nothing sets open_ back to false, so after one release later lookups pass
            // without stopping; a test that needs a second block needs a second resolver.
            released_.wait(hold, [this] { return open_; });
        }
        return FakeResolver::resolve(host, port, hints);
    }
    void release()
    {
        std::lock_guard<std::mutex> hold(lock_);
        open_ = true;
        released_.notify_all();
    }
    // Atomic because the loop thread polls it without the lock while a worker raises it.
    std::atomic<int> waiting{0};

private:
    std::mutex lock_;
    std::condition_variable released_;
    bool open_ = false;
};

class ScopedRelayResolver {
public:
    // Installs a resolver for the whole process and keeps the one it replaced. Nested scopes must
    // end in reverse order, as locals do: the inner one puts the outer resolver back, and the
    // outer one puts back what was there before. The resolver itself is not owned and must outlive
    // the scope.
    explicit ScopedRelayResolver(ry::plat::sock::Resolver* resolver)
        : previous_(ry::plat::sock::Resolver::TEST_install(resolver))
    {
    }
    ~ScopedRelayResolver() { ry::plat::sock::Resolver::TEST_install(previous_); }

private:
    ry::plat::sock::Resolver* previous_;
};

// The authentication reply's relay part; a null text leaves the key out.
RyJsonObject relayReply(std::int64_t port, const char* token, const char* host, bool supportsUdp,
                        bool inTransport = false)
{
    RyJsonObject fields;
    fields.insert("udpPort", RyJsonValue(static_cast<long long>(port)));
    if (token != nullptr)
        fields.insert("udpBindToken", RyJsonValue(token));
    if (host != nullptr)
        fields.insert("udpHost", RyJsonValue(host));
    RyJsonObject transport{{"supportsUdp", RyJsonValue(supportsUdp)}};
    RyJsonObject meshV2;
    // The port, token and host go either beside the transport object or inside it, never both, so
    // a test can tell which place was read. supportsUdp stays inside transport in both shapes.
    if (inTransport) {
        for (auto it = fields.begin(); it != fields.end(); ++it)
            transport.insert(it.key(), it.value());
    } else {
        meshV2 = fields;
    }
    meshV2.insert("transport", RyJsonValue(transport));
    return RyJsonObject{{"meshV2", RyJsonValue(meshV2)}};
}

// Reads up to 20 lines for one that starts with the prefix; rfind with position 0 is a plain
// starts-with test. Skipped lines are gone for good, so expectations must follow the order in
// which the peer prints. An empty line ends the search at once, and both that and running out of
// tries give an empty string.
std::string relayExpectLine(ry::test::PeerProcess& relay, const std::string& prefix)
{
    for (int i = 0; i < 20; ++i) {
        const std::string line = relay.readLine();
        if (line.rfind(prefix, 0) == 0 || line.empty())
            return line;
    }
    return std::string();
}

std::uint16_t relaySecondPort(ry::test::PeerProcess& relay)
{
    // From "SECOND 41000", substr(7) drops the word and its space and leaves 41000. No such line
    // gives 0, which the callers assert against.
    const std::string line = relayExpectLine(relay, "SECOND ");
    return line.empty() ? 0 : static_cast<std::uint16_t>(std::stoi(line.substr(7)));
}

// Waiting for DONE keeps commands in step with the peer. The prefix search could also stop at a
// longer line, so the result is compared with the whole word. Any BIND line printed before DONE is
// swallowed here.
bool relayCommand(ry::test::PeerProcess& relay, const std::string& command)
{
    return relay.writeLine(command) && relayExpectLine(relay, "DONE") == "DONE";
}

}  // namespace

TEST(MeshUdpRelayTest, BindsAndBecomesReady)
{
    ry::test::runInLoop([] {
        ry::test::PeerProcess relay(RY_TEST_PEERS_DIR "/mesh_relay.py", {});
        ASSERT_NE(relay.port(), 0);
        ASSERT_NE(relaySecondPort(relay), 0);
        const std::string readyLine = "Mesh V2 UDP relay ready via 127.0.0.1:" + std::to_string(relay.port());
        struct Row {
            const char* name;
            RyJsonObject reply;
        };
        const Row rows[] = {
            {"no udpHost: the control URL's host", relayReply(relay.port(), "tok-1", nullptr, true)},
            {"fields only in meshV2.transport", relayReply(relay.port(), "tok-1", "127.0.0.1", true, true)},
        };
        // One relay process serves both rows, while the context and the plane are new each time,
        // so no readiness or log line carries over from the first row.
        for (const Row& row : rows) {
            SCOPED_TRACE(row.name);
            RelayTestContext context;
            MeshPlane plane(context);
            MeshUdpRelay& udp = plane.udpRelay();
            ASSERT_TRUE(udp.configureMeshUdpRelay(row.reply));
            // This line comes from the peer, so it proves the bind frame arrived. Readiness needs
            // the answer to come back through the loop, hence the separate wait after it.
            EXPECT_EQ(relayExpectLine(relay, "BIND "), "BIND agent-a");
            ry::test::spinUntil([&] { return udp.meshRelayReady(); }, "the relay's bind answer");
            EXPECT_TRUE(udp.meshRelayConfigured());
            EXPECT_EQ(udp.meshRelayAddress(), RyString("127.0.0.1"));
            EXPECT_EQ(context.countStartingWith(RyString(readyLine)), 1);
            for (const RyString& line : context.lines)
                EXPECT_EQ(line.toStdString().find("tok-1"), std::string::npos) << line;
            // An address literal is connected without a worker; only names take that way, as
            // NamesResolveOnTheWorker shows.
            EXPECT_TRUE(context.workerTasks.empty());
        }
    });
}

TEST(MeshUdpRelayTest, ConfigurationsThatLeaveTheRelayOff)
{
    struct Row {
        const char* name;
        RyJsonObject reply;
        const char* dataTransport;
        const char* supported;
    };
    // Each row spoils one condition and leaves the others good. The token of a single blank counts
    // as empty, and the wss row carries the same reply as the working configuration, so only the
    // context's setting can refuse it.
    const Row rows[] = {
        {"udpPort 0", relayReply(0, "tok", "127.0.0.1", true), "auto", "udp"},
        {"empty token", relayReply(9, " ", "127.0.0.1", true), "auto", "udp"},
        {"supportsUdp false", relayReply(9, "tok", "127.0.0.1", false), "auto", "udp"},
        {"wss forced", relayReply(9, "tok", "127.0.0.1", true), " wss", "udp,wss"},
        {"udp not supported", relayReply(9, "tok", "127.0.0.1", true), "auto", "wss"},
        {"no meshV2", RyJsonObject{{"ok", RyJsonValue(true)}}, "auto", "udp"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        FakeMeshContext context;
        context.clientId = "agent-a";
        MeshPlane plane(context);
        MeshUdpRelay& udp = plane.udpRelay();
        // A working relay first, so the refusal also has to reset it.
        ASSERT_TRUE(udp.configureMeshUdpRelay(relayReply(9, "tok", "127.0.0.1", true)));
        ASSERT_TRUE(udp.socket().isOpen());
        // Changed only after the first configuration succeeded, because that one has to pass with
        // the context's defaults.
        context.dataTransport = row.dataTransport;
        context.supportedTransports = row.supported;
        EXPECT_FALSE(udp.configureMeshUdpRelay(row.reply));
        EXPECT_FALSE(udp.meshRelayReady());
        EXPECT_FALSE(udp.meshRelayConfigured());
        EXPECT_FALSE(udp.socket().isOpen());
        EXPECT_TRUE(udp.meshRelayAddress().isEmpty());
    }
}

TEST(MeshUdpRelayTest, AnswersRefreshAndForeignSenders)
{
    ry::test::runInLoop([] {
        ry::test::PeerProcess relay(RY_TEST_PEERS_DIR "/mesh_relay.py", {});
        ASSERT_NE(relay.port(), 0);
        const std::uint16_t second = relaySecondPort(relay);
        ASSERT_NE(second, 0);
        RelayTestContext context;
        MeshPlane plane(context);
        MeshUdpRelay& udp = plane.udpRelay();
        ASSERT_TRUE(udp.configureMeshUdpRelay(relayReply(relay.port(), "tok-2", "127.0.0.1", true)));
        EXPECT_EQ(relayExpectLine(relay, "BIND "), "BIND agent-a");
        ry::test::spinUntil([&] { return udp.meshRelayReady(); }, "the first answer");
        const RyString ready = "Mesh V2 UDP relay ready via ";

        // Refreshed on each tick while ready; a second answer logs nothing.
        for (int tick = 0; tick < 3; ++tick) {
            // Each tick is matched with one BIND line from the peer before the next, so three
            // refreshes are seen one by one and none is left over for the commands below.
            udp.onPingTick(true);
            EXPECT_EQ(relayExpectLine(relay, "BIND "), "BIND agent-a");
        }
        ASSERT_TRUE(relayCommand(relay, "answer agent-a tok-2"));
        ASSERT_TRUE(relayCommand(relay, "answer agent-a other-token"));
        // Sent after the two bind answers, so waiting for its log line also gives the loop a
        // chance to take those. The answer with the other token must not end the readiness already
        // reached.
        ASSERT_TRUE(relayCommand(relay, "random agent-a 10"));
        // The port is part of the prefix, which keeps lines about the relay's own port apart from
        // those about the second port counted further down.
        const RyString unexpected = "Mesh V2 UDP dropped unexpected datagram from 127.0.0.1:" + RyString::number(relay.port());
        ry::test::spinUntil([&] { return context.countStartingWith(unexpected) == 1; }, "the random datagram's line");
        EXPECT_TRUE(udp.meshRelayReady());
        EXPECT_EQ(context.countStartingWith(ready), 1);
        EXPECT_EQ(udp.foreignDatagrams(), 0u);

        // The same kind of bytes from another port: the source filter.
        ASSERT_TRUE(relayCommand(relay, "second agent-a 00112233445566778899"));
        ry::test::spinUntil([&] { return udp.foreignDatagrams() == 1; }, "the foreign datagram to be counted");
        context.steady += 1;
        // Bytes that form a bind answer do not help a sender on the wrong port: the datagram is
        // counted as foreign like the random one before it, and no second ready line appears.
        ASSERT_TRUE(relayCommand(relay, "second agent-a 484d3255000700056167656e742d61746f6b2d32"));
        ry::test::spinUntil([&] { return udp.foreignDatagrams() == 2; }, "the foreign bind answer to be counted");
        EXPECT_EQ(context.countStartingWith("Mesh V2 UDP dropped unexpected datagram from 127.0.0.1:" +
                                            RyString::number(static_cast<unsigned>(second))),
                  2);
        EXPECT_EQ(context.countStartingWith(ready), 1);
    });
}

TEST(MeshUdpRelayTest, OnlyTheExactAnswerMakesItReady)
{
    auto owned = std::make_unique<FakeMeshDatagramSocket>();
    // The reference is taken before the pointer moves into the plane. From then on the plane owns
    // the socket, so the reference holds only while the plane lives.
    FakeMeshDatagramSocket& socket = *owned;
    FakeMeshContext context;
    context.clientId = "agent-a";
    MeshPlane plane(context, std::move(owned));
    MeshUdpRelay& udp = plane.udpRelay();
    ASSERT_TRUE(udp.configureMeshUdpRelay(relayReply(7000, "tok", "127.0.0.1", true)));
    EXPECT_EQ(socket.connects, std::vector<RyString>{"127.0.0.1:7000"});
    EXPECT_EQ(socket.configured, (std::vector<int>{65536, 512, 1048576}));
    ASSERT_EQ(socket.written.size(), 1u);
    struct Row {
        const char* name;
        const char* clientId;
        const char* token;
        const char* host;
        std::uint16_t port;
        bool ready;
    };
    // The rows share one relay and their order matters: readiness stays once reached, so the
    // refused answers must come before the right one. The last row repeats the answer from the
    // IPv4-mapped IPv6 form of the address, which has to count as the same sender.
    const Row rows[] = {
        {"another client id", "agent-b", "tok", "127.0.0.1", 7000, false},
        {"another token", "agent-a", "tok2", "127.0.0.1", 7000, false},
        {"the answer from another port", "agent-a", "tok", "127.0.0.1", 7001, false},
        {"the answer from another address", "agent-a", "tok", "127.0.0.2", 7000, false},
        {"the answer", "agent-a", "tok", "127.0.0.1", 7000, true},
        {"the answer again", "agent-a", "tok", "::ffff:127.0.0.1", 7000, true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        socket.deliver(encodeMeshV2BindFrame(MeshV2BindFrame{row.clientId, row.token}), row.host, row.port);
        EXPECT_EQ(udp.meshRelayReady(), row.ready);
    }
    // Two of the six rows come from a wrong sender, port 7001 and address 127.0.0.2. The wrong
    // client id and the wrong token came from the relay itself, so they are refused without being
    // counted here.
    EXPECT_EQ(udp.foreignDatagrams(), 2u);
    EXPECT_EQ(context.countStartingWith("Mesh V2 UDP relay ready via 127.0.0.1:7000"), 1);
    // The shorter prefix catches a ready line naming any address, so together with the check above
    // it shows that the repeated answer logged nothing.
    EXPECT_EQ(context.countStartingWith("Mesh V2 UDP relay ready via "), 1);
    // The tick refreshes the bind while ready, only while authenticated.
    udp.onPingTick(false);
    EXPECT_EQ(socket.written.size(), 1u);
    udp.onPingTick(true);
    EXPECT_EQ(socket.written.size(), 2u);
    EXPECT_TRUE(udp.meshRelayReady());
    socket.sendErrors = {10065};
    socket.error = "sendto failed";
    udp.onPingTick(true);
    EXPECT_EQ(context.countStartingWith("Mesh V2 UDP bind send failed: sendto failed"), 1);
    // A refused connect logs and leaves the relay off.
    socket.refuseConnect = true;
    EXPECT_FALSE(udp.configureMeshUdpRelay(relayReply(7000, "tok", "127.0.0.1", true)));
    // The prefix stops before the error text, which is left open. The relay had been ready until
    // now, so the refusal also has to undo an earlier configuration.
    EXPECT_EQ(context.countStartingWith("Mesh V2 UDP connect failed to 127.0.0.1:7000: "), 1);
    EXPECT_FALSE(udp.meshRelayConfigured());
}

// The relay's address check: the first bind carries 16 zero bytes for the
// cookie; an answer with the relay's cookie is not yet the echo: the agent
// binds again at once repeating it, and only the answer that carries the
// cookie sent makes it ready. Later binds keep it; a new one (the relay saw
// a new address) is taken the same way without losing readiness.
TEST(MeshUdpRelayTest, RelaysCookieIsRepeatedBeforeItCountsAsReady)
{
    auto owned = std::make_unique<FakeMeshDatagramSocket>();
    FakeMeshDatagramSocket& socket = *owned;
    FakeMeshContext context;
    context.clientId = "agent-a";
    MeshPlane plane(context, std::move(owned));
    MeshUdpRelay& udp = plane.udpRelay();
    ASSERT_TRUE(udp.configureMeshUdpRelay(relayReply(7000, "tok", "127.0.0.1", true)));
    // Decodes the frame written at this index, checks whose it is and returns its cookie. The
    // index is tested first, so a missing frame fails the expectation instead of reading past the
    // end.
    const auto sentCookie = [&](std::size_t index, const char* token = "tok") {
        MeshV2BindFrame sent;
        EXPECT_TRUE(index < socket.written.size() && decodeMeshV2BindFrame(socket.written[index], sent));
        EXPECT_EQ(sent.clientId, "agent-a");
        EXPECT_EQ(sent.bindToken, token);
        return sent.cookie;
    };
    // Built by count because a string literal would end at its first zero byte. The three values
    // differ, so each check shows which cookie was sent.
    const std::string zeros(16, '\0');
    const std::string first(16, 'c');
    const std::string second(16, 'd');
    const RyByteArray none(zeros.data(), zeros.size());
    const RyByteArray cookie(first.data(), first.size());
    const RyByteArray moved(second.data(), second.size());
    ASSERT_EQ(socket.written.size(), 1u);
    EXPECT_EQ(sentCookie(0), none);

    socket.deliver(encodeMeshV2BindFrame(MeshV2BindFrame{"agent-a", "tok", cookie}), "127.0.0.1", 7000);
    EXPECT_FALSE(udp.meshRelayReady());
    // The number of writes tells the story: 1 after configuring, 2 after the new cookie, still 2
    // after its echo, 3 after the tick and 4 after the changed cookie.
    ASSERT_EQ(socket.written.size(), 2u);
    EXPECT_EQ(sentCookie(1), cookie);
    socket.deliver(encodeMeshV2BindFrame(MeshV2BindFrame{"agent-a", "tok", cookie}), "127.0.0.1", 7000);
    EXPECT_TRUE(udp.meshRelayReady());
    EXPECT_EQ(socket.written.size(), 2u) << "the echo is not answered";
    udp.onPingTick(true);
    ASSERT_EQ(socket.written.size(), 3u);
    EXPECT_EQ(sentCookie(2), cookie);

    socket.deliver(encodeMeshV2BindFrame(MeshV2BindFrame{"agent-a", "tok", moved}), "127.0.0.1", 7000);
    EXPECT_TRUE(udp.meshRelayReady());
    ASSERT_EQ(socket.written.size(), 4u);
    EXPECT_EQ(sentCookie(3), moved);
    // A cookie under another token, or from another sender, is not taken.
    socket.deliver(encodeMeshV2BindFrame(MeshV2BindFrame{"agent-a", "tok2", cookie}), "127.0.0.1", 7000);
    socket.deliver(encodeMeshV2BindFrame(MeshV2BindFrame{"agent-a", "tok", cookie}), "127.0.0.1", 7001);
    EXPECT_EQ(socket.written.size(), 4u);
    // A new configuration starts without a cookie.
    ASSERT_TRUE(udp.configureMeshUdpRelay(relayReply(7000, "tok3", "127.0.0.1", true)));
    EXPECT_EQ(sentCookie(socket.written.size() - 1, "tok3"), none);
}

TEST(MeshUdpRelayTest, NamesResolveOnTheWorker)
{
    ry::test::runInLoop([] {
        GatedResolver resolver;
        resolver.script("relay.test", {"127.0.0.1"});
        // The socket's own connect looks the literal up too.
        resolver.script("127.0.0.1", {"127.0.0.1"});
        // Locals go in reverse order, so the context declared below joins its workers while this
        // resolver object still exists.
        ScopedRelayResolver scoped(&resolver);
        RelayTestContext context;
        MeshPlane plane(context);
        MeshUdpRelay& udp = plane.udpRelay();

        // The loop keeps turning while the resolver blocks.
        ASSERT_TRUE(udp.configureMeshUdpRelay(relayReply(9, "tok", "relay.test", true)));
        EXPECT_EQ(context.workerTasks, std::vector<RyString>{"resolve-mesh-relay"});
        EXPECT_FALSE(udp.socket().isOpen());
        int ticks = 0;
        RyTimer timer;
        timer.setInterval(1);
        RyObject::connectLambda(&timer, &RyTimer::timeout, [&] { ++ticks; });
        timer.start();
        // The gate is still closed here, so every tick counted comes before the answer. A lookup
        // made on the loop thread would block the timer and this wait would never be met.
        ry::test::spinUntil([&] { return resolver.waiting.load() == 1 && ticks >= 3; }, "loop ticks during resolution");
        resolver.release();
        ry::test::spinUntil([&] { return udp.socket().isOpen(); }, "the resolved connect");
        EXPECT_EQ(udp.meshRelayAddress(), RyString("127.0.0.1"));
        timer.stop();

        // An answer after a reset changes nothing.
        GatedResolver late;
        late.script("relay.test", {"127.0.0.1"});
        late.script("127.0.0.1", {"127.0.0.1"});
        ScopedRelayResolver scopedLate(&late);
        ASSERT_TRUE(udp.configureMeshUdpRelay(relayReply(9, "tok", "relay.test", true)));
        ry::test::spinUntil([&] { return late.waiting.load() == 1; }, "the second resolution");
        udp.resetMeshUdpRelay();
        // Read after the reset, which may itself change it, so the later comparison covers only
        // the stale answer.
        const std::uint64_t generation = udp.generation();
        late.release();
        // Joining is possible only after the release, since the worker waits at the gate until
        // then. Once it returns, whatever the worker posts is already queued, which gives the
        // marker below its place behind it.
        context.joinWorkers();
        // Posted after the stale step, so it runs after it.
        bool markerRan = false;
        context.postToAgentThread([&] { markerRan = true; });
        ry::test::spinUntil([&] { return markerRan; }, "the step posted after the stale answer");
        EXPECT_FALSE(udp.socket().isOpen());
        EXPECT_EQ(udp.generation(), generation);
        EXPECT_EQ(context.countStartingWith("Mesh V2 UDP connect failed"), 0);

        // An unknown name and a refused task both log the failure.
        ASSERT_TRUE(udp.configureMeshUdpRelay(relayReply(9, "tok", "nohost.test", true)));
        ry::test::spinUntil([&] { return context.countStartingWith("Mesh V2 UDP connect failed") == 1; },
                            "the failed resolution");
        EXPECT_EQ(context.countStartingWith("Mesh V2 UDP connect failed to nohost.test:9: Invalid host address"), 1);
        EXPECT_FALSE(udp.meshRelayConfigured());
        context.refuseWorker = true;
        EXPECT_FALSE(udp.configureMeshUdpRelay(relayReply(9, "tok", "relay.test", true)));
        EXPECT_EQ(context.countStartingWith("Mesh V2 UDP connect failed to relay.test:9: Invalid host address"), 1);
    });
}
