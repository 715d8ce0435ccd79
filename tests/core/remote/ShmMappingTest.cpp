/*
 * Checks how shared-memory slots and queues are created, shared, refused and let go, inside this
 * process and against a peer process. Where an open is expected to throw, openError turns the
 * exception into a text to compare, and bytesOf takes snapshots that show whether a refused open
 * wrote anything. Handles are held on purpose: an object lives while somebody has it open, so
 * dropping one early would turn the next open into a fresh create. The failure switch and the open
 * hook affect the whole process, so they are armed just before the open they are meant for.
 */
#include "core/platform/ipc/IpcScope.h"
#include "core/platform/ipc/NamedMapping.h"
#include "core/remote/ShmMapping.h"
#include "core/remote/TypeIdentity.h"
#include "core/platform/ipc/NamedEvent.h"
#include "core/platform/ipc/NamedMutex.h"
#include "support/ipc/IpcPeer.h"
#include "support/ipc/IpcTestSupport.h"

#include <chrono>
#include <cstring>
#include <future>
#include <gtest/gtest.h>
#include <stdexcept>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace ry::ipc;
using ry::test::IpcPeer;
using ry::test::uniqueIpcName;

namespace {

using Slot = ShmMapping<4096>;
using Queue10 = ShmMappingT<ShmQueueLayout<4096, 10>>;

// The two ids must differ: opening with one what was created with the other is the type mismatch
// under test.
const std::uint64_t kTypeA = detail::type_id<std::uint64_t>();
const std::uint64_t kTypeB = detail::type_id<RyString>();

// The text of the runtime error `open` throws, or "" when it does not throw.
template <typename Mapping>
std::string openError(const RyString& name, std::uint64_t typeId)
{
    try {
        // The returned handle is dropped at once, so an open that succeeds here keeps nothing
        // alive for the caller.
        Mapping::open(name, typeId);
    } catch (const std::runtime_error& e) {
        // Only runtime errors become a text; an exception of another kind leaves the helper and
        // fails the test.
        return e.what();
    }
    return {};
}

// Copies the bytes, so a later comparison is against the state at this moment and not against live
// memory. The caller must have at least `size` bytes mapped.
std::vector<std::uint8_t> bytesOf(const void* view, std::size_t size)
{
    const auto* p = static_cast<const std::uint8_t*>(view);
    return std::vector<std::uint8_t>(p, p + size);
}

}  // namespace

TEST(ShmMappingTest, FreshSlotAndQueue)
{
    const RyString slotName(uniqueIpcName("ry_sig_fresh"));
    auto slot = Slot::open(slotName, kTypeA);
    ASSERT_TRUE(slot);
    EXPECT_EQ(slot->name(), slotName);
    // A new slot starts at sequence 1, while both counters of a new queue start at 0.
    EXPECT_EQ(detail::sharedU64(slot->layout()->sequence).load(), 1u);
    EXPECT_EQ(slot->layout()->size, 0u);
    // 4192 is the 4096-byte payload plus 96 bytes around it. Starting from zeros means that
    // padding and payload must be zero too, not just the named fields.
    std::vector<std::uint8_t> expected(4192, 0);
    // The magic 0x53494731 in little-endian order, then version 2 as a 32-bit number.
    const std::uint8_t header[] = {0x31, 0x47, 0x49, 0x53, 2, 0, 0, 0};
    std::memcpy(expected.data(), header, sizeof header);
    std::memcpy(expected.data() + 8, &kTypeA, 8);
    // Low byte of the 64-bit sequence at offset 16, right after the type id in bytes 8 to 15.
    expected[16] = 1;
    EXPECT_EQ(bytesOf(slot->view(), 4192), expected);

    auto queue = Queue10::open(RyString(uniqueIpcName("ry_sig_fresh_queue")), kTypeB);
    const std::uint8_t queueMagic[] = {0x31, 0x45, 0x55, 0x51, 1, 0, 0, 0};
    EXPECT_EQ(std::memcmp(queue->view(), queueMagic, sizeof queueMagic), 0);
    EXPECT_EQ(queue->layout()->typeId, kTypeB);
    EXPECT_EQ(detail::sharedU64(queue->layout()->writeSequence).load(), 0u);
    EXPECT_EQ(detail::sharedU64(queue->layout()->readSequence).load(), 0u);
    // Index 9 is the last of ten slots, so this read also reaches the far end of the mapping.
    EXPECT_EQ(queue->layout()->slots[9].sequence, 0u);

    // A second open of the same name shares the memory and initialises nothing.
    detail::sharedU64(slot->layout()->sequence).store(9);
    auto again = Slot::open(slotName, kTypeA);
    // Two opens give two views at different addresses; the 9 stored through the first and read
    // through the second proves that the memory behind them is one.
    EXPECT_NE(again->view(), slot->view());
    EXPECT_EQ(detail::sharedU64(again->layout()->sequence).load(), 9u);
}

TEST(ShmMappingTest, MismatchesThrowAndLeaveTheMappingUntouched)
{
    struct Case {
        const char* label;
        // Leaves an existing object under `name`; the handles keep it alive.
        void (*prepare)(const RyString& name, std::vector<std::shared_ptr<void>>& keep);
        std::string (*open)(const RyString& name);
        std::string error;
    };
    // Each row spoils one thing. The slot opened as a queue keeps the same type id, for example,
    // so only the layout can be the reason for the refusal.
    const Case cases[] = {
        {"slot opened with another type id",
         [](const RyString& name, std::vector<std::shared_ptr<void>>& keep) {
             auto slot = Slot::open(name, kTypeA);
             // Contents that differ from a fresh slot, so an open that initialised again would
             // show in the byte comparison.
             slot->layout()->size = 3;
             std::memcpy(slot->layout()->payload, "abc", 3);
             keep.push_back(slot);
         },
         [](const RyString& name) { return openError<Slot>(name, kTypeB); },
         "SHM type mismatch (subscriber/publisher types differ)"},
        {"slot name opened as a queue",
         [](const RyString& name, std::vector<std::shared_ptr<void>>& keep) { keep.push_back(Slot::open(name, kTypeA)); },
         [](const RyString& name) { return openError<Queue10>(name, kTypeA); }, "SHM layout mismatch (magic/version)"},
        {"zero magic with a non-zero version",
         [](const RyString& name, std::vector<std::shared_ptr<void>>& keep) {
             auto raw = std::make_shared<ry::plat::NamedMapping>();
             // A failed assertion here leaves only this lambda; `keep` then stays empty and the
             // check after prepare ends the test.
             ASSERT_TRUE(raw->open(name.toStdString(), 4192).created());
             // Word 1 is the version at byte offset 4. The magic stays zero, which alone must not
             // make the mapping count as new.
             static_cast<std::uint32_t*>(raw->view())[1] = 2;
             keep.push_back(raw);
         },
         [](const RyString& name) { return openError<Slot>(name, kTypeA); }, "SHM layout mismatch (magic/version)"},
        {"queue magic in a slot-sized mapping",
         [](const RyString& name, std::vector<std::shared_ptr<void>>& keep) {
             auto raw = std::make_shared<ry::plat::NamedMapping>();
             ASSERT_TRUE(raw->open(name.toStdString(), 4192).created());
             static_cast<std::uint32_t*>(raw->view())[0] = 0x51554531;
             // Version 2 is the one a slot expects, which leaves the magic as the only wrong
             // field.
             static_cast<std::uint32_t*>(raw->view())[1] = 2;
             keep.push_back(raw);
         },
         [](const RyString& name) { return openError<Slot>(name, kTypeA); }, "SHM layout mismatch (magic/version)"},
        {"slot magic with another version",
         [](const RyString& name, std::vector<std::shared_ptr<void>>& keep) {
             auto slot = Slot::open(name, kTypeA);
             slot->layout()->version = 3;
             keep.push_back(slot);
         },
         [](const RyString& name) { return openError<Slot>(name, kTypeA); }, "SHM layout mismatch (magic/version)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const RyString name(uniqueIpcName("ry_sig_mismatch"));
        std::vector<std::shared_ptr<void>> keep;
        c.prepare(name, keep);
        ASSERT_FALSE(keep.empty());
        ry::plat::NamedMapping observer;
        // Finding the object already there proves that prepare left it alive; this view then reads
        // the raw bytes without going through the layout checks.
        ASSERT_TRUE(observer.open(name.toStdString(), 4192).existed());
        const std::vector<std::uint8_t> before = bytesOf(observer.view(), 4192);
        EXPECT_EQ(c.open(name), c.error);
        EXPECT_EQ(bytesOf(observer.view(), 4192), before) << "nothing was written";
    }
}

TEST(ShmMappingTest, KernelObjectFailures)
{
    struct Case {
        const char* label;
        void (*prepare)(const std::string& name);
        std::string error;
    };
    const Case cases[] = {
        {"mapping refused",
         [](const std::string& name) {
             ::mkdir(ry::plat::ipcObjectPath(name, ry::plat::IpcObjectKind::Mapping).c_str(), 0700);
         },
         "CreateFileMapping failed"},
        {"init mutex not created",
         [](const std::string&) { ry::plat::TEST_failNextIpcOpen(ry::plat::IpcObjectKind::Mutex); },
         "CreateMutex(init) failed"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const std::string name = uniqueIpcName("ry_sig_kernel");
        // The first case puts a directory where the mapping's object belongs; the second arms one
        // failure for the next mutex open. The rmdir below matters to the first case only, as it
        // does not remove anything but a directory.
        c.prepare(name);
        EXPECT_EQ(openError<Slot>(RyString(name), kTypeA), c.error);
        ::rmdir(ry::plat::ipcObjectPath(name, ry::plat::IpcObjectKind::Mapping).c_str());
    }
    // Nothing is initialised without the init lock: a later open does it.
    const std::string name = uniqueIpcName("ry_sig_kernel_after");
    // The failure is armed for mutexes, so the observer's mapping open does not use it up and it
    // is still waiting for the slot's open.
    ry::plat::TEST_failNextIpcOpen(ry::plat::IpcObjectKind::Mutex);
    // Holds the mapping across the failed open. The last open therefore finds an existing but
    // still zeroed object and has to initialise it, although it did not create it.
    ry::plat::NamedMapping observer;
    ASSERT_TRUE(observer.open(name, 4192).created());
    EXPECT_EQ(openError<Slot>(RyString(name), kTypeA), "CreateMutex(init) failed");
    EXPECT_EQ(static_cast<std::uint32_t*>(observer.view())[0], 0u);
    auto slot = Slot::open(RyString(name), kTypeA);
    EXPECT_EQ(slot->layout()->magic, 0x53494731u);
}

// A second opener that arrives between the creator's create and its turn at
// "_init" initialises and publishes first; the creator must not initialise
// again over the published value.
TEST(ShmMappingTest, CreatorArrivingLateAtInitDoesNotInitialiseAgain)
{
    const RyString name(uniqueIpcName("ry_sig_double_init"));
    std::promise<void> secondDone;
    std::shared_future<void> secondDoneFuture = secondDone.get_future().share();
    std::promise<void> creatorInHook;
    detail::TEST_setShmOpenHook([&, secondDoneFuture](const RyString& opened, bool existed) {
        // Only the creator may stop here. The second opener sees an existing object and passes;
        // otherwise it would wait for itself and set the promise twice.
        if (opened != name || existed)
            return;
        creatorInHook.set_value();
        if (secondDoneFuture.wait_for(std::chrono::seconds(30)) != std::future_status::ready)
            ADD_FAILURE() << "the second opener never finished";
    });

    std::shared_ptr<Slot> creator;
    std::thread a([&] { creator = Slot::open(name, kTypeA); });
    // Waits until the creator has made the mapping, so that the open below is certain to come
    // second.
    ASSERT_EQ(creatorInHook.get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready)
        << "the creator never reached the hook";
    std::shared_ptr<Slot> second = Slot::open(name, kTypeA);
    // Sequence 5 and size 2 differ from the fresh values 1 and 0, so a second initialisation could
    // not go unnoticed.
    detail::sharedU64(second->layout()->sequence).store(5);
    second->layout()->size = 2;
    // Released only after both values are written, or the creator could go on before there is
    // anything to overwrite.
    secondDone.set_value();
    a.join();
    // The hook refers to locals of this test, so it is removed before they go, and after the join,
    // when the creator no longer runs it.
    detail::TEST_setShmOpenHook({});

    ASSERT_TRUE(creator);
    EXPECT_EQ(detail::sharedU64(creator->layout()->sequence).load(), 5u);
    EXPECT_EQ(creator->layout()->size, 2u);
}

TEST(ShmMappingTest, LifetimeAcrossTwoProcesses)
{
    const RyString name(uniqueIpcName("ry_sig_lifetime"));
    {
        // The last argument is the payload in hex: eight bytes, the first of them 0x2a.
        IpcPeer peer({"hold-slot", name.toStdString(), formatHex64(kTypeA), "2a00000000000000"});
        ASSERT_EQ(peer.readLine(), "READY");
        // This handle must be taken before the peer is killed, since it alone carries the memory
        // past the peer's end.
        auto seen = Slot::open(name, kTypeA);
        // One publish on a fresh slot: 1 becomes 2. The increment below makes it 3, which the peer
        // then reports.
        EXPECT_EQ(detail::sharedU64(seen->layout()->sequence).load(), 2u);
        EXPECT_EQ(seen->layout()->size, 8u);
        EXPECT_EQ(seen->layout()->payload[0], 0x2a);
        detail::sharedU64(seen->layout()->sequence).fetch_add(1);
        peer.send("SEQ");
        EXPECT_EQ(peer.readLine(), "SEQ 3") << "both processes see one memory";
        peer.kill();
        // 128 plus signal number 9, the shell's way of reporting a process ended by SIGKILL.
        EXPECT_EQ(peer.wait(), 128 + 9);
        // The parent still holds it: the value outlives its publisher.
        EXPECT_EQ(detail::sharedU64(Slot::open(name, kTypeA)->layout()->sequence).load(), 3u);
    }
    // Everybody has let go: the next open starts afresh.
    auto fresh = Slot::open(name, kTypeA);
    EXPECT_EQ(detail::sharedU64(fresh->layout()->sequence).load(), 1u);
    EXPECT_EQ(fresh->layout()->size, 0u);
}

TEST(ShmMappingTest, PeerOpensTheSameQueueOrFailsWithTheTexts)
{
    const RyString name(uniqueIpcName("ry_sig_peer_queue"));
    // Held throughout, so the peers meet an existing queue of ten slots with kTypeB instead of
    // creating their own.
    auto queue = Queue10::open(name, kTypeB);
    struct Case {
        const char* label;
        std::vector<std::string> args;
        std::string answer;
    };
    const Case cases[] = {
        {"same queue and type", {"hold-queue", name.toStdString(), "10", formatHex64(kTypeB)}, "READY"},
        {"another type", {"hold-queue", name.toStdString(), "10", formatHex64(kTypeA)},
         "ERROR SHM type mismatch (subscriber/publisher types differ)"},
        {"another capacity", {"hold-queue", name.toStdString(), "25", formatHex64(kTypeB)},
         "ERROR SHM layout mismatch (magic/version)"},
        {"opened as a slot", {"hold-slot", name.toStdString(), formatHex64(kTypeB)},
         "ERROR SHM layout mismatch (magic/version)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        IpcPeer peer(c.args);
        EXPECT_EQ(peer.readLine(), c.answer);
    }
    // The refused peers must have left the header as it was.
    EXPECT_EQ(queue->layout()->magic, 0x51554531u);
    EXPECT_EQ(queue->layout()->typeId, kTypeB);
}

TEST(ShmMappingTest, PeerWithAnUnsafeScopeReportsTheCreateFailure)
{
    // The process id keeps the directories of two runs apart; mkdir would fail on one that exists.
    const std::string base = ry::test::ipcTestDirectory() + "/peer_unsafe_" + std::to_string(::getpid());
    ASSERT_EQ(::mkdir(base.c_str(), 0700), 0);
    ASSERT_EQ(::mkdir((base + "/real").c_str(), 0700), 0);
    // The target is a private directory of the right owner, so the link itself is the only ground
    // for refusal.
    ASSERT_EQ(::symlink((base + "/real").c_str(), (base + "/link").c_str()), 0);
    ASSERT_EQ(::mkdir((base + "/foreign").c_str(), 0700), 0);
    ASSERT_EQ(::chown((base + "/foreign").c_str(), 4242, 4242), 0) << "the tests run as root";
    ASSERT_EQ(::mkdir((base + "/open").c_str(), 0700), 0);
    // The umask can take bits away from the mode given to mkdir, so chmod sets the open mode
    // exactly.
    ASSERT_EQ(::chmod((base + "/open").c_str(), 0777), 0);
    struct Case {
        const char* label;
        std::string dir;
    };
    const Case cases[] = {
        {"symbolic link", base + "/link"},
        {"owned by another uid", base + "/foreign"},
        {"writable by others", base + "/open"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // The variable is set for the peer alone; this process keeps its own directory.
        IpcPeer peer({"hold-slot", "ry_sig_unsafe", formatHex64(kTypeA)}, {"RY_IPC_DIR=" + c.dir});
        EXPECT_EQ(peer.readLine(), "ERROR CreateFileMapping failed");
        EXPECT_EQ(peer.finish(), 1);
    }
}

TEST(ShmMappingTest, PeerSpawnedAfterOpensSeesOnlyStandardDescriptors)
{
    const RyString name(uniqueIpcName("ry_sig_fds"));
    auto slot = Slot::open(name, kTypeA);
    auto queue = Queue10::open(RyString(name.toStdString() + "_q"), kTypeA);
    ry::plat::NamedMutex mutex;
    ry::plat::NamedEvent event;
    ASSERT_TRUE(mutex.open(name.toStdString() + "_mtx").ok());
    ASSERT_TRUE(event.open(name.toStdString() + "_evt").ok());
    // Spawned while slot, queue, mutex and event are all open here, so a descriptor that passed to
    // the child would appear after 0, 1 and 2.
    IpcPeer peer({"list-fds"});
    EXPECT_EQ(peer.readLine(), "FDS 0 1 2");
    EXPECT_EQ(peer.finish(), 0);
}
