/*
 * Follows real descriptors through moves, release and reset, asking the kernel after each step
 * whether the descriptor is still open.
 */
#include "core/platform/handle/UniqueFd.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

using namespace ry::plat;

namespace {

bool isOpen(int fd)
{
    // F_GETFD changes nothing and fails on a closed descriptor, which makes it a plain test for
    // openness.
    return ::fcntl(fd, F_GETFD) != -1;
}

int openNull()
{
    return ::open("/dev/null", O_RDONLY | O_CLOEXEC);
}

}  // namespace

TEST(UniqueFdTest, ClosesOnceAndHandsOver)
{
    int raw = openNull();
    ASSERT_GE(raw, 0);
    {
        UniqueFd fd(raw);
        EXPECT_TRUE(fd.valid());
        UniqueFd moved(std::move(fd));
        EXPECT_FALSE(fd.valid());
        EXPECT_EQ(moved.get(), raw);
        UniqueFd assigned;
        assigned = std::move(moved);
        EXPECT_EQ(assigned.get(), raw);
        EXPECT_TRUE(isOpen(raw));
    }
    EXPECT_FALSE(isOpen(raw));

    raw = openNull();
    UniqueFd kept(raw);
    EXPECT_EQ(kept.release(), raw);
    EXPECT_FALSE(kept.valid());
    EXPECT_TRUE(isOpen(raw));

    UniqueFd owner(raw);
    const int second = openNull();
    owner.reset(second);
    EXPECT_FALSE(isOpen(raw));
    // Resetting to the descriptor already held must not close it, or the owner would keep a dead
    // number.
    owner.reset(second);
    EXPECT_TRUE(isOpen(second));
    owner.reset();
    EXPECT_FALSE(isOpen(second));
    EXPECT_FALSE(owner);
}
