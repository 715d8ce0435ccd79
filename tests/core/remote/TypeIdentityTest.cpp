/*
 * Checks that the id of an argument list is the 64-bit FNV-1a hash of a fixed function-signature
 * text, and pins both the text and the hash. Fourteen argument lists go through the id, the joined
 * names and the type name, and the results are compared with literal ids and with texts assembled
 * in the test. Further tests pin the single argument names and the id computed by several threads
 * at once.
 */
#include "core/remote/TypeIdentity.h"

#include <cstdio>
#include <gtest/gtest.h>
#include <string>
#include <thread>
#include <vector>

using namespace ry::ipc::detail;

namespace {

using u64 = std::uint64_t;
using u32 = std::uint32_t;
using str = RyString;

struct Row {
    const char* label;
    std::uint64_t id;
    std::string names;  // the joined argument names
    std::uint64_t expected;
    RyString typeName;
};

// Passes one argument pack to all three templates, so a table row cannot mix the id of one list
// with the names of another.
template <typename... Args>
Row row(const char* label, std::uint64_t expected)
{
    return Row{label, type_id<Args...>(), ipcJoinedArgNames<Args...>(), expected, type_name<Args...>()};
}

// Sixteen zero-padded digits and the terminator fill the 17 bytes exactly. Failed comparisons then
// print ids in the form of the table's literals.
std::string hex(std::uint64_t v)
{
    char buf[17];
    std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(v));
    return buf;
}

}  // namespace

TEST(TypeIdentityTest, GoldenIdsOfTheFourteenSignatures)
{
    const Row rows[] = {
        row<u64>("u64", 0x973318bb3ad7820full),
        row<u64, str>("u64, str", 0x8d7329135cc7a2f3ull),
        row<u64, u32, str>("u64, u32, str", 0x616012bcff0e0a91ull),
        row<u64, u32, str, str>("u64, u32, str, str", 0xdd1e9f8ec3558e01ull),
        row<u64, u32, str, str, str>("u64, u32, str, str, str", 0x1f7f165052d1bb71ull),
        row<u64, u32, str, str, str, str>("u64, u32, str, str, str, str", 0x22ad1391b4e4f161ull),
        row<u64, u32, str, str, str, bool>("u64, u32, str, str, str, bool", 0x9301032a9e3e5865ull),
        row<u64, bool, str, bool>("u64, bool, str, bool", 0x671e3cc11a26995bull),
        row<int, int, int>("int, int, int", 0xb4aec649ffc41f12ull),
        row<int, str>("int, str", 0xdd48ad99408e0d08ull),
        row<str>("str", 0xcad1bdc1eab43109ull),
        row<str, str, str>("str, str, str", 0xdff56949c7f1b4a9ull),
        row<str, bool>("str, bool", 0xbebbc2f37b1afb2dull),
        row<bool, str>("bool, str", 0xc46819c8926bf8fdull),
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.label);
        EXPECT_EQ(hex(r.id), hex(r.expected));
        const std::string idText = "unsigned __int64 __cdecl ry::ipc::detail::type_id<" + r.names + ">(void)";
        // Recomputes the id from a text built here: if only the literal is wrong, this check still
        // passes while the one above fails.
        EXPECT_EQ(r.id, ryFnv1a64(idText));
        EXPECT_EQ(r.typeName, RyString("class RyString __cdecl ry::ipc::detail::type_name<" + r.names + ">(void)"));
    }
    EXPECT_EQ(rows[0].names, "unsigned __int64");
    // 50 characters up to and including the opening angle bracket, 16 for the name and 7 for the
    // closing part make 73; a counted terminator would give 74.
    EXPECT_EQ(typeIdText<u64>().size(), 73u);
    EXPECT_EQ((typeIdText<u64, u32, str>()),
              "unsigned __int64 __cdecl ry::ipc::detail::type_id<unsigned __int64,unsigned int,class RyString>(void)");
    EXPECT_EQ(type_name<u64>(), "class RyString __cdecl ry::ipc::detail::type_name<unsigned __int64>(void)");
    // Argument order is part of the hashed text. The extra parentheses keep the macro from
    // splitting at the template comma.
    EXPECT_NE((type_id<bool, str>()), (type_id<str, bool>()));
    // The public name gives the same ids.
    EXPECT_EQ((ry::ipc::payloadTypeId<u64, u32, str>()), (type_id<u64, u32, str>()));
    EXPECT_EQ(hex(ry::ipc::payloadTypeId<str, bool>()), hex(0xbebbc2f37b1afb2dull));
}

TEST(TypeIdentityTest, ArgumentNames)
{
    EXPECT_STREQ(IpcArgName<std::uint64_t>::value, "unsigned __int64");
    EXPECT_STREQ(IpcArgName<std::uint32_t>::value, "unsigned int");
    EXPECT_STREQ(IpcArgName<std::int32_t>::value, "int");
    EXPECT_STREQ(IpcArgName<bool>::value, "bool");
    EXPECT_STREQ(IpcArgName<RyString>::value, "class RyString");
    // const and the reference leave no trace in the name, and the comma is joined without a space.
    EXPECT_EQ((ipcJoinedArgNames<const RyString&, bool>()), "class RyString,bool");
}

TEST(TypeIdentityTest, FirstUseFromManyThreadsAgrees)
{
    // Sized before the threads start, so each one writes its own element and nothing reallocates
    // under them.
    std::vector<std::uint64_t> seen(8);
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < seen.size(); ++i)
        threads.emplace_back([&seen, i] { seen[i] = type_id<u32, u32, bool, bool>(); });
    for (auto& t : threads)
        t.join();
    for (std::uint64_t id : seen)
        EXPECT_EQ(id, (ryFnv1a64(typeIdText<u32, u32, bool, bool>())));
}
