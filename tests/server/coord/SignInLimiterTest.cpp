#include "server/coord/SignInLimiter.h"

#include <gtest/gtest.h>

TEST(SignInLimiterTest, SlidingWindow)
{
    SignInLimiter limiter(3, 1000, 100);
    for (int t : {0, 100, 200})
        limiter.recordFailure("k", t);
    EXPECT_TRUE(limiter.isBlocked("k", 300));
    EXPECT_TRUE(limiter.isBlocked("k", 999));
    EXPECT_FALSE(limiter.isBlocked("k", 1000)) << "the first failure left the window";
    EXPECT_FALSE(limiter.isBlocked("other", 300));
    limiter.recordFailure("k", 1000);
    EXPECT_TRUE(limiter.isBlocked("k", 1050));
    limiter.clear("k");
    EXPECT_FALSE(limiter.isBlocked("k", 1050));
}

TEST(SignInLimiterTest, KeepsAtMostItsKeysDroppingTheOldest)
{
    SignInLimiter limiter(1, 1000000, 3);
    for (const char* key : {"a", "b", "c"})
        limiter.recordFailure(key, 0);
    limiter.recordFailure("a", 1);  // touched again: "b" is now the oldest
    limiter.recordFailure("d", 2);
    EXPECT_EQ(limiter.keyCount(), 3u);
    EXPECT_FALSE(limiter.isBlocked("b", 3));
    for (const char* key : {"a", "c", "d"})
        EXPECT_TRUE(limiter.isBlocked(key, 3)) << key;
}
