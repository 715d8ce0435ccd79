/*
 * Checks the text of the request and return channel names, which carry the queue capacity current
 * at the time of the call, and the reduction of a method expression to a bare method name.
 */
#include "core/remote/RpcNames.h"

#include <gtest/gtest.h>

using namespace ry::ipc;
using namespace ry::ipc::detail;

TEST(RpcNamesTest, ChannelNamesCarryTheCapacity)
{
    ASSERT_EQ(rpcQueueCapacity(), 100u);
    EXPECT_EQ(rpcRequestChannelName("createTun"), "__rpc__|100|createTun");
    EXPECT_EQ(requestChannelName("createTun"), "__rpc__|100|createTun");
    EXPECT_EQ(rpcReturnChannelName("createTun", 1234), "__rpc_ret__|100|createTun|1234");
    EXPECT_EQ(rpcReturnChannelName("m", -5), "__rpc_ret__|100|m|-5");

    // The capacity is shared state, so the default of 100 is put back at the end; otherwise later
    // tests would build names with 7.
    rpcQueueCapacityRef().store(7);
    EXPECT_EQ(rpcQueueCapacity(), 7u);
    EXPECT_EQ(rpcRequestChannelName("createTun"), "__rpc__|7|createTun");
    EXPECT_EQ(requestChannelName("createTun"), "__rpc__|7|createTun");
    EXPECT_EQ(rpcReturnChannelName("createTun", 1234), "__rpc_ret__|7|createTun|1234");
    rpcQueueCapacityRef().store(100);
}

TEST(RpcNamesTest, NormalizeMethodName)
{
    struct Case {
        const char* input;
        const char* expected;
    };
    // Only the first scope goes, so a::b::c gives b::c, and text inside quotes keeps its
    // ampersand.
    const Case cases[] = {
        {"&HalvoVpnAgent::createTun", "createTun"},
        {"( &Cls::tunIsOpen )", "tunIsOpen"},
        {"((x))", "x"},
        {" \"a &b\" ", "a &b"},
        {"a::", "a::"},
        {"   ", ""},
        {"plain", "plain"},
        {"\t& Cls :: m\r\n", "m"},
        {"&&x", "x"},
        {"a::b::c", "b::c"},
        {"\"", "\""},
        {"()", ""},
        {"(", "("},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.input);
        EXPECT_EQ(normalizeMethodName(c.input), c.expected);
    }
}
