/*
 * Tests where named IPC objects live on disk and who may use them: file names built from object
 * names, permission bits, and the checks a directory must pass before anything is created in it.
 * Cases that need another scope directory change RY_IPC_DIR or the uid inside a child process and
 * reset the scope there, so the parent's own scope stays as it was. Each child reports through its
 * exit code, where 0 means that every check in it held. Other tests cover wrong file types, forced
 * open failures and descriptors inherited across exec.
 */
#include "core/platform/ipc/IpcScope.h"
#include "core/platform/ipc/NamedEvent.h"
#include "core/platform/ipc/NamedMapping.h"
#include "core/platform/ipc/NamedMutex.h"
#include "core/platform/ipc/NamedSemaphore.h"
#include "support/ipc/IpcTestSupport.h"

#include <cstdio>
#include <cstdlib>
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

using namespace ry::plat;
using ry::test::ipcTestDirectory;
using ry::test::runInChild;
using ry::test::uniqueIpcName;

TEST(IpcScopeTest, FileNames)
{
    const std::string longName(250, 'a');
    struct Case {
        const char* label;
        std::string name;
        IpcObjectKind kind;
        std::string expected;
    };
    // The "Local\" prefix is dropped only at the very start. Bytes other than letters, digits,
    // dot, underscore and hyphen become "%" and two upper-case hex digits, so a slash turns into
    // "%2F" and cannot split the path.
    const Case cases[] = {
        {"plain slot", "ry_sig_d4241c5ff9cf2cfc", IpcObjectKind::Mapping, "ry_sig_d4241c5ff9cf2cfc.map"},
        {"Local prefix dropped", "Local\\ry_ipc_notify_42", IpcObjectKind::Event, "ry_ipc_notify_42.evt"},
        {"mutex suffix", "ry_ipc_registry_mtx", IpcObjectKind::Mutex, "ry_ipc_registry_mtx.mtx"},
        {"semaphore suffix", "ry_sig_1_sem", IpcObjectKind::Semaphore, "ry_sig_1_sem.sem"},
        {"escaped bytes", "a b/c|\\\x80", IpcObjectKind::Mapping, "a%20b%2Fc%7C%5C%80.map"},
        {"kept bytes", "Az09._-", IpcObjectKind::Mapping, "Az09._-.map"},
        {"Local inside is escaped", "x\\Local\\y", IpcObjectKind::Mapping, "x%5CLocal%5Cy.map"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(ipcObjectFileName(c.name, c.kind), c.expected);
    }

    // A 250-character name is too long to keep whole. The result is 183 original characters, "_",
    // 16 further characters and ".map": 183 + 1 + 16 + 4 = 204.
    const std::string cut = ipcObjectFileName(longName, IpcObjectKind::Mapping);
    EXPECT_EQ(cut.size(), 204u);
    EXPECT_EQ(cut.substr(0, 184), std::string(183, 'a') + "_");
    EXPECT_EQ(cut.substr(200), ".map");
    // Both names begin with the same 183 characters, so only the 16 after the underscore can tell
    // them apart. Without that difference two long names would share one object.
    EXPECT_NE(cut, ipcObjectFileName(std::string(251, 'a'), IpcObjectKind::Mapping));
    // At 200 characters, suffix not counted, a name is still kept whole.
    EXPECT_EQ(ipcObjectFileName(std::string(200, 'b'), IpcObjectKind::Mutex), std::string(200, 'b') + ".mtx");
}

TEST(IpcScopeTest, ObjectsAreOwnerOnly)
{
    const std::string name = uniqueIpcName("scope_mode");
    NamedMapping mapping;
    NamedMutex mutex;
    NamedSemaphore semaphore;
    NamedEvent event;
    // One name serves all four kinds; the suffix of each kind keeps their files apart, so every
    // open here creates its own.
    ASSERT_TRUE(mapping.open(name, 4096).created());
    ASSERT_TRUE(mutex.open(name).created());
    ASSERT_TRUE(semaphore.open(name, 0, 0x7FFFFFFF).created());
    ASSERT_TRUE(event.open(name).created());
    EXPECT_EQ(ipcScopeDirectory(), ipcTestDirectory());
    struct Case {
        IpcObjectKind kind;
        bool fifo;
    };
    for (const Case c : {Case{IpcObjectKind::Mapping, false}, Case{IpcObjectKind::Mutex, false},
                         Case{IpcObjectKind::Semaphore, false}, Case{IpcObjectKind::Event, true}}) {
        const std::string path = ipcObjectPath(name, c.kind);
        SCOPED_TRACE(path);
        struct stat st {};
        ASSERT_EQ(::lstat(path.c_str(), &st), 0);
        // The mask also covers the setuid, setgid and sticky bits, so the mode must be exactly
        // 0600.
        EXPECT_EQ(st.st_mode & 07777, 0600u);
        EXPECT_EQ(S_ISFIFO(st.st_mode), c.fifo);
        EXPECT_EQ(st.st_uid, ::geteuid());
    }
}

// Each case starts a child whose RY_IPC_DIR is unusable: every create fails.
TEST(IpcScopeTest, UnsafeDirectoryRefusesEveryCreate)
{
    // The process id keeps test processes that run at the same time out of each other's folders.
    const std::string base = ipcTestDirectory() + "/unsafe_" + std::to_string(::getpid());
    ASSERT_EQ(::mkdir(base.c_str(), 0700), 0);
    const std::string real = base + "/real";
    ASSERT_EQ(::mkdir(real.c_str(), 0700), 0);
    // The link points to a folder that would itself be acceptable, so a refusal can only come from
    // the link.
    ASSERT_EQ(::symlink(real.c_str(), (base + "/link").c_str()), 0);
    ASSERT_EQ(::mkdir((base + "/foreign").c_str(), 0700), 0);
    ASSERT_EQ(::chown((base + "/foreign").c_str(), 4242, 4242), 0) << "the tests run as root";
    ASSERT_EQ(::mkdir((base + "/open").c_str(), 0700), 0);
    // A separate chmod is needed because mkdir applies the umask: with 022, asking for 0777 would
    // give 0755, and the folder would not be writable by others.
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
        const int rc = runInChild([&] {
            ::setenv("RY_IPC_DIR", c.dir.c_str(), 1);
            // Has to follow the change to RY_IPC_DIR, so that the opens below work out the scope
            // from the new value.
            TEST_resetIpcScope();
            NamedMapping mapping;
            NamedMutex mutex;
            NamedEvent event;
            // The three opens must say Refused, not merely fail. Setting an event by name must
            // fail as well, and the scope directory must read as empty.
            const bool refused = mapping.open("x", 64).status == IpcOpenStatus::Refused &&
                                 mutex.open("x").status == IpcOpenStatus::Refused &&
                                 event.open("x").status == IpcOpenStatus::Refused &&
                                 !NamedEvent::setByName("x") && ipcScopeDirectory().empty();
            return refused ? 0 : 1;
        });
        EXPECT_EQ(rc, 0);
    }
    // The link's target stayed empty: nothing followed the link.
    EXPECT_NE(::access((real + "/.lock").c_str(), F_OK), 0);
}

// Another local user can create the default folder first. It is still
// refused, and the reason names the folder, its owner's uid and RY_IPC_DIR:
// the folder under XDG_RUNTIME_DIR, and /dev/shm/ry-ipc-<uid> (a child that
// runs as a uid of its own, so no real user's folder is touched).
TEST(IpcScopeTest, ForeignDefaultFolderIsNamedWithItsOwner)
{
    const std::string base = ipcTestDirectory() + "/foreign_default_" + std::to_string(::getpid());
    ASSERT_EQ(::mkdir(base.c_str(), 0700), 0);
    ASSERT_EQ(::mkdir((base + "/ry-ipc").c_str(), 0700), 0);
    ASSERT_EQ(::chown((base + "/ry-ipc").c_str(), 4242, 4242), 0) << "the tests run as root";
    // Gives a uid from 40000 to 59999: process id 23456 leaves 3456 after the modulo, so the uid
    // is 43456.
    const uid_t asUid = 40000 + static_cast<uid_t>(::getpid() % 20000);
    const std::string fallback = "/dev/shm/ry-ipc-" + std::to_string(asUid);
    // Fails if the folder already exists, so the test cannot take over one it did not make. It is
    // removed again at the end.
    ASSERT_EQ(::mkdir(fallback.c_str(), 0700), 0) << fallback;
    ASSERT_EQ(::chown(fallback.c_str(), 4242, 4242), 0);

    struct Case {
        const char* label;
        const char* runtimeDir;  // null: unset
        uid_t uid;
        std::string expected;
    };
    // The first case keeps the current uid and finds the folder through XDG_RUNTIME_DIR. The
    // second unsets that variable and switches uid, which leads to the fallback folder. Both
    // messages must name the owner's uid as well as the user's own.
    const Case cases[] = {
        {"under XDG_RUNTIME_DIR", base.c_str(), ::geteuid(),
            "the folder " + base + "/ry-ipc belongs to uid 4242, not to this user (uid " + std::to_string(::geteuid())
                + "); set RY_IPC_DIR to a folder of your own"},
        {"the /dev/shm fallback", nullptr, asUid,
            "the folder " + fallback + " belongs to uid 4242, not to this user (uid " + std::to_string(asUid)
                + "); set RY_IPC_DIR to a folder of your own"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const int rc = runInChild([&] {
            ::unsetenv("RY_IPC_DIR");
            if (c.runtimeDir != nullptr)
                ::setenv("XDG_RUNTIME_DIR", c.runtimeDir, 1);
            else
                ::unsetenv("XDG_RUNTIME_DIR");
            // Must come before the scope is worked out, since the fallback path and the ownership
            // check both depend on the effective uid. The switch ends with the child.
            if (c.uid != ::geteuid() && ::seteuid(c.uid) != 0)
                return 2;
            TEST_resetIpcScope();
            NamedMapping mapping;
            if (mapping.open("x", 64).status != IpcOpenStatus::Refused)
                return 3;
            // Read after the refused open, so the text describes that refusal. The exit code
            // cannot carry the text, so a mismatch is printed to stderr.
            if (ipcScopeProblem() != c.expected) {
                std::fprintf(stderr, "problem: %s\n", ipcScopeProblem().c_str());
                return 4;
            }
            return 0;
        });
        EXPECT_EQ(rc, 0);
    }
    // rmdir removes only empty folders, so this also shows that the refused open left nothing
    // behind.
    EXPECT_EQ(::rmdir(fallback.c_str()), 0);
    // A usable scope has no problem to tell.
    EXPECT_EQ(ipcScopeProblem(), "");
}

TEST(IpcScopeTest, GroupSharedDirectoryGivesGroupAccess)
{
    const std::string dir = ipcTestDirectory() + "/shared_" + std::to_string(::getpid());
    ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
    // Set with chmod because the umask would usually strip the group write bit from mkdir's mode.
    // Group access is accepted, unlike the 0777 folder in the earlier test.
    ASSERT_EQ(::chmod(dir.c_str(), 0770), 0);
    const int rc = runInChild([&] {
        ::setenv("RY_IPC_DIR", dir.c_str(), 1);
        TEST_resetIpcScope();
        NamedMapping mapping;
        NamedEvent event;
        if (!mapping.open("shared", 64).created() || !event.open("shared").created())
            return 1;
        struct stat a {};
        struct stat b {};
        if (::stat(ipcObjectPath("shared", IpcObjectKind::Mapping).c_str(), &a) != 0 ||
            ::stat(ipcObjectPath("shared", IpcObjectKind::Event).c_str(), &b) != 0)
            return 2;
        // Objects follow the directory: 0660 in this group-shared folder, against 0600 in the
        // private one.
        return (a.st_mode & 07777) == 0660 && (b.st_mode & 07777) == 0660 ? 0 : 3;
    });
    EXPECT_EQ(rc, 0);
}

TEST(IpcScopeTest, ObjectFileOfAnotherTypeIsRefused)
{
    const std::string name = uniqueIpcName("scope_type");
    // A directory and a symbolic link where object files belong.
    ASSERT_EQ(::mkdir(ipcObjectPath(name, IpcObjectKind::Mapping).c_str(), 0700), 0);
    // The link leads to a file that normally exists, so an open that followed it would find a
    // regular file. Refused shows that the link itself was judged.
    ASSERT_EQ(::symlink("/etc/passwd", ipcObjectPath(name, IpcObjectKind::Mutex).c_str()), 0);
    NamedMapping mapping;
    NamedMutex mutex;
    EXPECT_EQ(mapping.open(name, 64).status, IpcOpenStatus::Refused);
    EXPECT_EQ(mutex.open(name).status, IpcOpenStatus::Refused);
    ::rmdir(ipcObjectPath(name, IpcObjectKind::Mapping).c_str());
    ::unlink(ipcObjectPath(name, IpcObjectKind::Mutex).c_str());
}

TEST(IpcScopeTest, FailNextOpenHookFailsOnlyThatKindOnce)
{
    const std::string name = uniqueIpcName("scope_fail");
    // Armed for semaphores only. The mapping is opened first to show that another kind neither
    // fails nor uses up the hook.
    TEST_failNextIpcOpen(IpcObjectKind::Semaphore);
    NamedMapping mapping;
    NamedSemaphore semaphore;
    EXPECT_TRUE(mapping.open(name, 64).created());
    const IpcOpenResult failed = semaphore.open(name, 0, 10);
    EXPECT_EQ(failed.status, IpcOpenStatus::SystemError);
    EXPECT_EQ(failed.errorNumber, 5);
    // The forced failure must leave no file, or the retry below would report an existing object
    // instead of a created one.
    EXPECT_NE(::access(ipcObjectPath(name, IpcObjectKind::Semaphore).c_str(), F_OK), 0);
    EXPECT_TRUE(semaphore.open(name, 0, 10).created());
}

TEST(IpcScopeTest, ExecedChildSeesOnlyStandardDescriptors)
{
    const std::string name = uniqueIpcName("scope_fds");
    NamedMapping mapping;
    NamedMutex mutex;
    NamedSemaphore semaphore;
    NamedEvent event;
    ASSERT_TRUE(mapping.open(name, 4096).ok());
    ASSERT_TRUE(mutex.open(name).ok());
    ASSERT_TRUE(semaphore.open(name, 0, 1).ok());
    ASSERT_TRUE(event.open(name).ok());
    // The mutex stays locked while the child starts, so descriptors tied to a held lock are
    // covered too.
    ASSERT_TRUE(lockHeld(mutex.lock()));
    const std::vector<int> fds = ry::test::descriptorsOfExecedChild();
    mutex.unlock();
    // An IPC descriptor without close-on-exec would survive into the new program and appear after
    // 0, 1 and 2.
    EXPECT_EQ(fds, (std::vector<int>{0, 1, 2}));
}
