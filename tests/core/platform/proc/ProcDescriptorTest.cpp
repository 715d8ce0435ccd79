// After the process module's other tests: a child sees only 0, 1 and 2, even
// with a descriptor open that nobody marked close-on-exec.
#include "support/proc/ProcTestSupport.h"

#include <fcntl.h>
#include <gtest/gtest.h>

using namespace proctest;

TEST(ProcDescriptorTest, ChildSeesOnlyStandardDescriptors)
{
    // Opened the way code outside the framework might: inheritable.
    const int leaky = ::open("/dev/null", O_RDONLY);
    ASSERT_GE(leaky, 0);
    PipedChild child = startShell("ls /proc/$$/fd; :");
    ::close(leaky);
    ASSERT_TRUE(child.spawned.ok());
    EXPECT_EQ(readFrom(child.out.parentEnd.get()), "0\n1\n2\n");
    EXPECT_EQ(child.spawned.child.reapBlocking(), 0);
}
