/*
 * Checks that type names come out in the demangler's spelling and that each type has one cached
 * string, shared by typeName and typeNameOf and by concurrent callers. The probe types give names
 * whose text is fully known here.
 */
#include "core/platform/text/TypeName.h"

#include <gtest/gtest.h>
#include <map>
#include <thread>
#include <vector>

using namespace ry::plat;

struct RyTypeNameProbe {};
template <typename T>
struct RyTypeNameBox {};
namespace probe_space {
struct Inner {};
}  // namespace probe_space

namespace {
// Used only by the race test, so the map type built from it has no cached name before the threads
// start.
struct RaceProbe {};
}  // namespace

TEST(TypeNameTest, CanonicalSpellings)
{
    EXPECT_EQ(typeNameOf<RyTypeNameProbe>(), "RyTypeNameProbe");
    EXPECT_EQ(typeNameOf<int>(), "int");
    EXPECT_EQ(typeNameOf<long long>(), "long long");
    EXPECT_EQ(typeNameOf<RyTypeNameBox<int>>(), "RyTypeNameBox<int>");
    EXPECT_EQ(typeNameOf<std::vector<int>>(), "std::vector<int, std::allocator<int> >");
    EXPECT_EQ(typeNameOf<probe_space::Inner>(), "probe_space::Inner");
    EXPECT_EQ(typeNameOf<const char*>(), "char const*");
}

TEST(TypeNameTest, OneCachedTextPerType)
{
    const std::string& first = typeName(typeid(RyTypeNameProbe));
    // Compares addresses, not text: equal strings in two places would fail.
    EXPECT_EQ(&first, &typeName(typeid(RyTypeNameProbe)));
    EXPECT_EQ(&first, &typeNameOf<RyTypeNameProbe>());
    EXPECT_NE(&first, &typeNameOf<int>());
}

TEST(TypeNameTest, ConcurrentFirstCallersShareOneEntry)
{
    // Each thread writes only its own slot, and the slots are read after the joins, so no lock is
    // needed.
    std::vector<const std::string*> seen(8, nullptr);
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < seen.size(); ++i)
        threads.emplace_back([&seen, i] { seen[i] = &typeName(typeid(std::map<int, RaceProbe>)); });
    for (std::thread& t : threads)
        t.join();
    for (const std::string* name : seen)
        EXPECT_EQ(name, seen.front());
}

TEST(TypeNameTest, DemangleKeepsWhatItCannotRead)
{
    // "i" is the mangled code for int. Unreadable text comes back unchanged, and null gives an
    // empty string.
    EXPECT_EQ(demangleTypeName("i"), "int");
    EXPECT_EQ(demangleTypeName("not a mangled name"), "not a mangled name");
    EXPECT_EQ(demangleTypeName(nullptr), "");
}
