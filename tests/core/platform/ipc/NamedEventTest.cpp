/*
 * Tests a named event backed by a FIFO, which is readable while the event is set. Sets do not add
 * up: however many arrive before a consume, one consume clears them. The event exists only while
 * somebody holds it open, so setting it by name with no holder fails and leaves nothing for a
 * later opener. Handles on the same name share one state.
 */
#include "core/platform/ipc/IpcScope.h"
#include "core/platform/ipc/NamedEvent.h"
#include "support/ipc/IpcTestSupport.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>

using namespace ry::plat;
using ry::test::runInChild;
using ry::test::uniqueIpcName;

namespace {

bool readable(int fd)
{
    pollfd p{fd, POLLIN, 0};
    // A zero timeout makes poll return at once, and polling takes no data out, so the event's
    // state is unchanged.
    return ::poll(&p, 1, 0) == 1;
}

}  // namespace

TEST(NamedEventTest, SeveralSetsByAPeerGiveOneConsume)
{
    const std::string name = uniqueIpcName("Local\\evt_three");
    NamedEvent event;
    ASSERT_TRUE(event.open(name).created());
    EXPECT_FALSE(readable(event.fd())) << "created not set";
    const int rc = runInChild([&] {
        for (int i = 0; i < 3; ++i) {
            if (!NamedEvent::setByName(name))
                return 1;
        }
        return 0;
    });
    ASSERT_EQ(rc, 0);
    EXPECT_TRUE(readable(event.fd()));
    EXPECT_TRUE(event.consume());
    EXPECT_FALSE(readable(event.fd()));
    EXPECT_FALSE(event.consume());

    EXPECT_TRUE(NamedEvent::setByName(name));
    // The set came before the wait, so it must be remembered and end the wait. The next call, with
    // a limit of 0, shows that it was consumed.
    EXPECT_TRUE(event.waitAndConsume(30000));
    EXPECT_FALSE(event.waitAndConsume(0));
}

TEST(NamedEventTest, SetWithNoHolderIsLost)
{
    const std::string name = uniqueIpcName("evt_lost");
    const std::string path = ipcObjectPath(name, IpcObjectKind::Event);
    EXPECT_FALSE(NamedEvent::setByName(name));
    struct stat st {};
    EXPECT_NE(::lstat(path.c_str(), &st), 0) << "a set by name never creates";

    {
        NamedEvent holder;
        ASSERT_TRUE(holder.open(name).created());
    }
    // The file goes away with its last holder, which is why the next open reports created.
    EXPECT_NE(::lstat(path.c_str(), &st), 0);

    NamedEvent later;
    ASSERT_TRUE(later.open(name).created());
    later.close();
    EXPECT_FALSE(NamedEvent::setByName(name));
    NamedEvent again;
    ASSERT_TRUE(again.open(name).created());
    EXPECT_FALSE(again.consume()) << "the set made while nobody held it is gone";
}

TEST(NamedEventTest, HolderSetsItsOwnEvent)
{
    const std::string name = uniqueIpcName("evt_own");
    NamedEvent event;
    NamedEvent second;
    ASSERT_TRUE(event.open(name).created());
    ASSERT_TRUE(second.open(name).existed());
    EXPECT_TRUE(event.set());
    EXPECT_TRUE(event.set());
    // One FIFO: the second handle sees the same set.
    EXPECT_TRUE(second.consume());
    // The second handle has already consumed the set, so nothing is left for this one.
    EXPECT_FALSE(event.consume());
    EXPECT_FALSE(event.waitAndConsume(1));
}
