// The guard of every *NetnsTest case: it runs only inside the namespace that
// ry_netns_run made (RY_TEST_NETNS=1 and the interfaces exactly lo, ry0 and
// ry1), so a case run by hand on the host binds and sends nothing there.
#pragma once

#include <cstdlib>
#include <gtest/gtest.h>
#include <net/if.h>
#include <set>
#include <string>

namespace ry::test {

inline bool insideTestNamespace()
{
    const char* flag = std::getenv("RY_TEST_NETNS");
    if (flag == nullptr || std::string(flag) != "1")
        return false;
    struct if_nameindex* list = ::if_nameindex();
    if (list == nullptr)
        return false;
    std::set<std::string> names;
    for (const struct if_nameindex* i = list; i->if_index != 0; ++i)
        names.insert(i->if_name);
    ::if_freenameindex(list);
    return names == std::set<std::string>{"lo", "ry0", "ry1"};
}

// The index of ry0, where the IPv6 group tests join.
inline unsigned testNamespaceVethIndex()
{
    return ::if_nametoindex("ry0");
}

}  // namespace ry::test

#define RY_SKIP_UNLESS_TEST_NETNS()                                                                     \
    do {                                                                                                \
        if (!::ry::test::insideTestNamespace())                                                         \
            GTEST_SKIP() << "runs only through ry_netns_run, in a network namespace of its own";        \
    } while (0)
