// Create-or-open outcomes and the file lifetime, shown on mappings (every kind
// shares the same protocol).
#include "core/platform/ipc/IpcScope.h"
#include "core/platform/ipc/NamedEvent.h"
#include "core/platform/ipc/NamedMapping.h"
#include "core/platform/ipc/NamedObjectFile.h"
#include "support/ipc/IpcTestSupport.h"

#include <cstring>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

using namespace ry::plat;
using ry::test::ForkedChild;
using ry::test::runInChild;
using ry::test::uniqueIpcName;

namespace {

// Uses lstat, so a symbolic link counts by itself, even a dangling one. Any failure reads as "does
// not exist".
bool fileExists(const std::string& path)
{
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

// The view must cover at least size readable bytes. A size of 0 gives true without touching it.
bool allBytesAre(const void* view, std::size_t size, unsigned char value)
{
    const auto* p = static_cast<const unsigned char*>(view);
    for (std::size_t i = 0; i < size; ++i) {
        if (p[i] != value)
            return false;
    }
    return true;
}

// A peer that creates `name`, fills it with 0xAB and holds it until killed.
ForkedChild* startFillingHolder(const std::string& name, std::size_t size)
{
    // The caller owns the returned child. Name and size are captured by value, so the child does
    // not depend on this function's parameters.
    return new ForkedChild([name, size](ForkedChild::Link& link) {
        NamedMapping mapping;
        if (!mapping.open(name, size).ok())
            return 2;
        // Filled before READY goes out: once the parent has read that line, all size bytes are
        // known to be 0xAB. Since a new mapping reads as zeros, 0xAB marks old content.
        std::memset(mapping.view(), 0xAB, size);
        link.writeLine("READY");
        for (;;)
            link.readLine();
    });
}

}  // namespace

TEST(NamedObjectFileTest, CreateOrOpenOutcomes)
{
    // run is a plain function pointer, so each lambda must be captureless and gets its name as an
    // argument.
    struct Case {
        const char* label;
        // Prepares the situation and opens; answers the outcome the open gave.
        IpcOpenStatus (*run)(const std::string& name);
        IpcOpenStatus expected;
    };
    const Case cases[] = {
        {"fresh", [](const std::string& name) {
             NamedMapping m;
             const IpcOpenResult r = m.open(name, 8192);
             EXPECT_TRUE(allBytesAre(m.view(), 8192, 0));
             EXPECT_EQ(m.size(), 8192u);
             return r.status;
         },
         IpcOpenStatus::Created},
        {"opened again from another process", [](const std::string& name) {
             NamedMapping m;
             EXPECT_TRUE(m.open(name, 4096).created());
             // A marker in shared memory: the child must find 7 at offset 10, which a separate
             // zeroed mapping would not show.
             static_cast<unsigned char*>(m.view())[10] = 7;
             // Starts as a failure value, so a child that fails cannot pass for Existed.
             IpcOpenStatus seen = IpcOpenStatus::SystemError;
             const int rc = runInChild([&] {
                 NamedMapping other;
                 const IpcOpenResult r = other.open(name, 4096);
                 if (!r.existed())
                     return 1;
                 return static_cast<unsigned char*>(other.view())[10] == 7 ? 0 : 2;
             });
             EXPECT_EQ(rc, 0);
             // The child's IpcOpenResult stays in its own process; only the exit code comes back.
             // 0 stands for Existed with the marker seen, 1 for another outcome, 2 for a wrong
             // byte.
             if (rc == 0)
                 seen = IpcOpenStatus::Existed;
             return seen;
         },
         IpcOpenStatus::Existed},
        {"holder killed, no holder left", [](const std::string& name) {
             {
                 std::unique_ptr<ForkedChild> holder(startFillingHolder(name, 4096));
                 EXPECT_EQ(holder->readLine("hold the mapping"), "READY");
                 holder->kill();
                 // Waiting after the kill makes sure the holder has ended, and its hold with it,
                 // before the path is checked and opened again.
                 holder->wait();
             }
             EXPECT_TRUE(fileExists(ipcObjectPath(name, IpcObjectKind::Mapping))) << "the orphan stays behind";
             NamedMapping m;
             const IpcOpenResult r = m.open(name, 4096);
             EXPECT_TRUE(allBytesAre(m.view(), 4096, 0)) << "an orphan's content is discarded";
             return r.status;
         },
         IpcOpenStatus::Created},
        {"orphan of another size is remade", [](const std::string& name) {
             {
                 // No explicit kill here: the holder's end is left to the destruction of the
                 // ForkedChild at the end of this block, before the open below. The 100-byte
                 // orphan differs in size from the 4096 asked for, yet the outcome is Created,
                 // because a size is only compared when somebody holds the object.
                 std::unique_ptr<ForkedChild> holder(startFillingHolder(name, 100));
                 EXPECT_EQ(holder->readLine("hold the mapping"), "READY");
             }
             NamedMapping m;
             const IpcOpenResult r = m.open(name, 4096);
             EXPECT_TRUE(allBytesAre(m.view(), 4096, 0));
             return r.status;
         },
         IpcOpenStatus::Created},
        {"held, other size", [](const std::string& name) {
             // The holder lives until this lambda returns, so both opens below meet a held object.
             std::unique_ptr<ForkedChild> holder(startFillingHolder(name, 4096));
             EXPECT_EQ(holder->readLine("hold the mapping"), "READY");
             NamedMapping m;
             const IpcOpenResult r = m.open(name, 8192);
             EXPECT_FALSE(m.isOpen());
             struct stat st {};
             EXPECT_EQ(::stat(ipcObjectPath(name, IpcObjectKind::Mapping).c_str(), &st), 0);
             EXPECT_EQ(st.st_size, 4096) << "a held mapping is never resized";
             // A second open with the right size shows that the refused one left the object
             // usable. The status returned is still that of the 8192-byte attempt.
             NamedMapping same;
             EXPECT_TRUE(same.open(name, 4096).existed());
             EXPECT_TRUE(allBytesAre(same.view(), 4096, 0xAB)) << "the content is untouched";
             return r.status;
         },
         IpcOpenStatus::SizeMismatch},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // Each case gets a name of its own, so no file or hold carries over from one case to the
        // next.
        EXPECT_EQ(c.run(uniqueIpcName("outcome")), c.expected);
    }
}

TEST(NamedObjectFileTest, LastCloseRemovesTheFile)
{
    const std::string name = uniqueIpcName("lifetime");
    const std::string path = ipcObjectPath(name, IpcObjectKind::Mapping);
    NamedMapping first;
    NamedMapping second;
    ASSERT_TRUE(first.open(name, 64).created());
    // Two handles in one process count as two holders: the second open already answers Existed,
    // and closing the first must not remove the file.
    ASSERT_TRUE(second.open(name, 64).existed());
    first.close();
    EXPECT_TRUE(fileExists(path)) << "still held by the second handle";

    // A peer holding it too keeps it alive past this process's last close.
    ForkedChild peer([&](ForkedChild::Link& link) {
        NamedMapping mine;
        link.writeLine(mine.open(name, 64).existed() ? "HELD" : "FAILED");
        // Blocks until the parent writes a line; its text is not looked at. Returning then
        // destroys the local mapping, which is the close the parent waits for.
        link.readLine();
        return 0;
    });
    // HELD has to arrive before the second handle closes. Otherwise that close could be the last
    // one and the peer would create a new object.
    ASSERT_EQ(peer.readLine("open the mapping"), "HELD");
    second.close();
    EXPECT_TRUE(fileExists(path));
    peer.send("CLOSE");
    // Waits for the peer to exit before looking at the path, as the file goes only with the peer's
    // close.
    EXPECT_EQ(peer.wait(), 0);
    EXPECT_FALSE(fileExists(path)) << "the peer's close was the last";
}

TEST(NamedObjectFileTest, MovedHandleKeepsTheObject)
{
    const std::string name = uniqueIpcName("moved");
    NamedMapping a;
    ASSERT_TRUE(a.open(name, 64).created());
    void* view = a.view();
    NamedMapping b(std::move(a));
    EXPECT_FALSE(a.isOpen());
    // The mapping stays at the same address, so pointers into the view survive a move of the
    // handle.
    EXPECT_EQ(b.view(), view);
    // Closing the moved-from handle must do nothing. If it still released the hold, the file would
    // be gone before b closes.
    a.close();
    EXPECT_TRUE(fileExists(ipcObjectPath(name, IpcObjectKind::Mapping)));
    b.close();
    EXPECT_FALSE(fileExists(ipcObjectPath(name, IpcObjectKind::Mapping)));
}

TEST(NamedObjectFileTest, StartUpSweepRemovesFilesNobodyHolds)
{
    const std::string held = uniqueIpcName("sweep_held");
    const std::string stale = uniqueIpcName("sweep_stale");
    const std::string staleEvent = uniqueIpcName("sweep_stale_evt");
    NamedMapping holder;
    ASSERT_TRUE(holder.open(held, 64).created());
    const std::string stalePath = ipcObjectPath(stale, IpcObjectKind::Mapping);
    const std::string staleEventPath = ipcObjectPath(staleEvent, IpcObjectKind::Event);
    // A file created by hand and closed at once has the name of a mapping but no holder.
    const int fd = ::open(stalePath.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    ::close(fd);
    // The stale event is a FIFO, not a regular file, so the sweep has to cope with both.
    ASSERT_EQ(::mkfifo(staleEventPath.c_str(), 0600), 0);
    const std::string foreign = ry::test::ipcTestDirectory() + "/not-an-object.txt";
    const int other = ::open(foreign.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
    ASSERT_GE(other, 0);
    ::close(other);

    // A new process's first use sweeps.
    const int rc = runInChild([] {
        // The forked child inherits the parent's scope, which the open above has already set up.
        // After the reset, asking for the directory counts as a first use and runs the sweep.
        TEST_resetIpcScope();
        return ipcScopeDirectory().empty() ? 1 : 0;
    });
    EXPECT_EQ(rc, 0);
    EXPECT_FALSE(fileExists(stalePath));
    EXPECT_FALSE(fileExists(staleEventPath));
    EXPECT_TRUE(fileExists(ipcObjectPath(held, IpcObjectKind::Mapping)));
    EXPECT_TRUE(fileExists(foreign)) << "only object files are swept";
    ::unlink(foreign.c_str());
}

TEST(NamedObjectFileTest, ForkedCopyLeavesTheParentsHold)
{
    const std::string name = uniqueIpcName("forked_copy");
    NamedMapping mapping;
    ASSERT_TRUE(mapping.open(name, 64).created());
    // The child closes its inherited copy; the parent must still count as a
    // holder afterwards.
    EXPECT_EQ(runInChild([&] {
                  // This acts on the child's copy of the handle; the parent's object in memory is
                  // unchanged.
                  mapping.close();
                  return 0;
              }),
              0);
    EXPECT_TRUE(fileExists(ipcObjectPath(name, IpcObjectKind::Mapping)));
    // The file being there is not enough, since an orphan has one too. Existed proves that the
    // parent's hold still counts; without a holder the answer would be Created.
    EXPECT_EQ(runInChild([&] {
                  NamedMapping again;
                  return again.open(name, 64).existed() ? 0 : 1;
              }),
              0);
}

TEST(NamedObjectFileTest, RacingOpenersCreateOnce)
{
    const std::string name = uniqueIpcName("race");
    int go[2];
    // The pipe is a starting gate. Nothing is written to it: a read returns once every write end
    // is closed, which releases all six openers together. That is why each child closes its
    // inherited write end before it reports WAITING.
    ASSERT_EQ(::pipe2(go, O_CLOEXEC), 0);
    std::vector<std::unique_ptr<ForkedChild>> openers;
    for (int i = 0; i < 6; ++i) {
        openers.emplace_back(new ForkedChild([&, readEnd = go[0]](ForkedChild::Link& link) {
            ::close(go[1]);
            char byte;
            link.writeLine("WAITING");
            (void)::read(readEnd, &byte, 1);  // end of file: everybody starts
            NamedMapping m;
            const IpcOpenResult r = m.open(name, 4096);
            // FAILED adds to neither count, so a failed open shows up as a total below six.
            link.writeLine(r.created() ? "CREATED" : r.existed() ? "EXISTED" : "FAILED");
            link.readLine();  // hold until told
            return 0;
        }));
    }
    for (auto& o : openers)
        ASSERT_EQ(o->readLine("wait for the start"), "WAITING");
    ::close(go[0]);
    ::close(go[1]);
    int created = 0;
    int existed = 0;
    // All answers are read before any DONE is sent, so all six hold the object at once. If one
    // could close early, a later opener might find no holder and create a second time.
    for (auto& o : openers) {
        const std::string answer = o->readLine("open the mapping");
        created += answer == "CREATED";
        existed += answer == "EXISTED";
    }
    EXPECT_EQ(created, 1);
    EXPECT_EQ(existed, 5);
    for (auto& o : openers) {
        o->send("DONE");
        EXPECT_EQ(o->wait(), 0);
    }
    EXPECT_FALSE(fileExists(ipcObjectPath(name, IpcObjectKind::Mapping))) << "the last of them removed it";
}
