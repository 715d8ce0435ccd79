// The proxy object browser over a proxy type whose interface is empty (so
// every object with a request channel matches), against real serving peers
// (ry_ipc_peer serve) and registry changes this test publishes itself.
#include "core/remote/RyProxyObjectBrowser.h"

#include "core/base/RyLogger.h"
#include "core/remote/RyRemoteObject.h"
#include "core/runtime/RyEventLoop.h"
#include "support/ipc/IpcPeer.h"
#include "support/ipc/IpcTestSupport.h"
#include "support/loop/LoopFixture.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

using namespace ry::ipc;
using ry::test::IpcPeer;

namespace {

// A proxy of nothing: it records how often it was built and can refuse to be.
struct TestProxy {
    static inline int built = 0;
    static inline bool refuse = false;
    static inline std::vector<std::string> extraNames;  // answered besides the real matches

    TestProxy(const RyString&, const RyString&, const RyString&)
    {
        if (refuse)
            throw std::runtime_error("proxy refused");
        ++built;
    }
    static RyList<RyString> matchingObjects(const RyString& domain, bool strict)
    {
        RyList<RyString> names = matchProxyInterface(domain, {}, strict);
        for (const std::string& name : extraNames)
            names.append(RyString(name));
        return names;
    }
};

using Browser = RyProxyObjectBrowser<TestProxy>;
using Instance = RyProxyObjectInstance<TestProxy>;

// Parks the calling fiber in short slices until `done` holds; only a hang
// guard ends it otherwise.
bool waitUntil(const std::function<bool()>& done)
{
    const auto hang = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!done()) {
        if (std::chrono::steady_clock::now() > hang)
            return false;
        RyEventLoop loop;
        loop.exec(5);
    }
    return true;
}

// Publishes a registry change of `domain`, as a process entering rows does.
void announceRegistryChange(const RyString& domain)
{
    static std::uint64_t serial = 1000;
    Registry owner(domain, RyString("__ry_ipc__"));
    Signal<std::uint64_t> changed(owner, RyString("__registryChanged__"));
    changed.publish(++serial);
}

class RyProxyObjectBrowserTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        TestProxy::built = 0;
        TestProxy::refuse = false;
        TestProxy::extraNames.clear();
    }
    void TearDown() override
    {
        TestProxy::refuse = false;
        TestProxy::extraNames.clear();
    }

    std::unique_ptr<IpcPeer> serve(const char* name)
    {
        auto peer = std::make_unique<IpcPeer>(std::vector<std::string>{"serve", domain_.toStdString(), "ns", name});
        EXPECT_EQ(peer->readLine().rfind("INSTANCE ", 0), 0u);
        EXPECT_EQ(peer->readLine(), "READY");
        return peer;
    }

    RyString domain_ = RyString(ry::test::uniqueIpcName("browser"));
};

}  // namespace

TEST_F(RyProxyObjectBrowserTest, ReportsAnObjectWhenItAppearsAndWhenItsServerIsGone)
{
    ry::test::runInLoop([&] {
        Browser browser(domain_, RyString("*"), RyString("test"));
        std::vector<std::string> appeared, disappeared;
        RyPointer<Instance> lastGone;
        RyObject::connectWithContext(&browser, &Browser::remoteAppeared, &browser,
                                     [&](RyPointer<Instance> instance) {
                                         appeared.push_back(instance->objectName().toStdString());
                                     });
        RyObject::connectWithContext(&browser, &Browser::remoteDisappeared, &browser,
                                     [&](RyPointer<Instance> instance) {
                                         ASSERT_TRUE(instance) << "the instance is gone before its report";
                                         disappeared.push_back(instance->objectName().toStdString());
                                         lastGone = instance;
                                     });
        EXPECT_TRUE(browser.isWatching());
        auto peer = serve("obj");
        ASSERT_TRUE(waitUntil([&] { return !appeared.empty(); }));
        EXPECT_EQ(appeared, std::vector<std::string>{"ns/obj"});
        EXPECT_EQ(browser.instances().size(), 1u);

        // More changes while it is served report nothing new.
        announceRegistryChange(domain_);
        auto other = serve("other");
        ASSERT_TRUE(waitUntil([&] { return appeared.size() == 2; }));
        EXPECT_EQ(appeared.back(), "ns/other");

        peer->kill();
        peer.reset();
        // Listing the registry prunes the gone server's rows and announces it.
        (void)listRegistryEntries(domain_);
        ASSERT_TRUE(waitUntil([&] { return !disappeared.empty(); }));
        EXPECT_EQ(disappeared, std::vector<std::string>{"ns/obj"});
        EXPECT_FALSE(lastGone) << "the instance outlived its report";
        EXPECT_EQ(appeared.size(), 2u);
        EXPECT_EQ(browser.instances().size(), 1u);
    }, std::chrono::milliseconds(60000));
}

TEST_F(RyProxyObjectBrowserTest, EdgesOfTheDomainAndTheNames)
{
    auto peer = serve("obj");
    ry::test::runInLoop([&] {
        int signals = 0;
        {
            // An empty domain: no watch, nothing held, nothing said.
            Browser empty(RyString(), RyString("*"), RyString("test"));
            EXPECT_FALSE(empty.isWatching());
            EXPECT_TRUE(empty.instances().empty());
        }
        // Names that normalise to one path build one instance; a name of
        // another domain or outside the pattern builds none.
        TestProxy::extraNames = {domain_.toStdString() + "//ns/obj/", domain_.toStdString() + "\\ns\\obj ",
                                 "elsewhere/ns/obj"};
        {
            Browser browser(domain_, RyString("ns/*"), RyString("test"));
            RyObject::connectWithContext(&browser, &Browser::remoteDisappeared, &browser,
                                         [&](RyPointer<Instance>) { ++signals; });
            EXPECT_EQ(browser.instances().size(), 1u);
            EXPECT_EQ(TestProxy::built, 1);
            Browser narrow(domain_, RyString("other/*"), RyString("test"));
            EXPECT_TRUE(narrow.instances().empty());
        }
        // The destructor deleted the instance without a report.
        EXPECT_EQ(signals, 0);
    });
}

// A proxy that cannot be built once does not stop the browser: the failure
// is logged once and a later change builds it.
TEST_F(RyProxyObjectBrowserTest, ARefreshThatThrowsLeavesTheBrowserWorking)
{
    std::mutex mutex;
    int warnings = 0;
    const std::int64_t sink = RyLogger::instance().addCallback([&](const std::string& line) {
        if (line.find("[ry.core.remote.proxybrowser]") != std::string::npos) {
            std::lock_guard lock(mutex);
            ++warnings;
        }
    });
    ry::test::runInLoop([&] {
        Browser browser(domain_, RyString("*"), RyString("test"));
        int appeared = 0;
        RyObject::connectWithContext(&browser, &Browser::remoteAppeared, &browser,
                                     [&](RyPointer<Instance>) { ++appeared; });
        TestProxy::refuse = true;
        auto peer = serve("obj");
        ASSERT_TRUE(waitUntil([&] {
            std::lock_guard lock(mutex);
            return warnings == 1;
        }));
        announceRegistryChange(domain_);
        TestProxy::refuse = false;
        announceRegistryChange(domain_);
        ASSERT_TRUE(waitUntil([&] { return appeared == 1; }));
        std::lock_guard lock(mutex);
        EXPECT_EQ(warnings, 1) << "the same failure was logged again";
    }, std::chrono::milliseconds(60000));
    RyLogger::instance().removeCallback(sink);
}

// An object whose rows stay while nobody else serves it (here: this
// process's own) is built once, not on every change, until its rows change.
TEST_F(RyProxyObjectBrowserTest, AnObjectNobodyLiveServesIsNotRebuiltOnEveryChange)
{
    ry::test::runInLoop([&] {
        RyRemoteObject own(domain_, RyString("ns"), RyString("mine"));
        own.registerRemoteMethod(RyString("first"), RyRemoteObject::MethodHandler0([] { return true; }), false);
        Browser browser(domain_, RyString("*"), RyString("test"));
        EXPECT_TRUE(browser.instances().empty());
        EXPECT_EQ(TestProxy::built, 1);
        for (int i = 0; i < 3; ++i)
            announceRegistryChange(domain_);
        // A served object appearing afterwards proves the changes were seen.
        int appeared = 0;
        RyObject::connectWithContext(&browser, &Browser::remoteAppeared, &browser,
                                     [&](RyPointer<Instance>) { ++appeared; });
        auto peer = serve("obj");
        ASSERT_TRUE(waitUntil([&] { return appeared == 1; }));
        EXPECT_EQ(TestProxy::built, 2) << "the unserved object was rebuilt";

        // New rows of the unserved object: it is tried once more.
        own.registerRemoteMethod(RyString("second"), RyRemoteObject::MethodHandler0([] { return true; }), false);
        ASSERT_TRUE(waitUntil([&] { return TestProxy::built == 3; }));
        EXPECT_TRUE(browser.instances().count(RyString("ns/mine")) == 0);
    }, std::chrono::milliseconds(60000));
}
