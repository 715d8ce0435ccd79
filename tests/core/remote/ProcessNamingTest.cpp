/*
 * Checks that the machine name comes from COMPUTERNAME, trimmed, with the host name used when the
 * variable is unset and "node" when nothing but blanks is left, and that random ids are twelve
 * lowercase hex digits. The naming test changes the process environment, so a guard object puts it
 * back at scope end.
 */
#include "core/remote/ProcessNaming.h"

#include <cstdlib>
#include <gtest/gtest.h>
#include <optional>
#include <string>
#include <unistd.h>

using namespace ry::ipc;

namespace {

// Restores COMPUTERNAME as it was when the test began.
class ComputerNameGuard {
public:
    ComputerNameGuard()
    {
        // An unset variable leaves saved_ without a value, which differs from one set to "". The
        // destructor needs that difference to choose between unsetting and restoring.
        if (const char* v = std::getenv("COMPUTERNAME"))
            saved_ = v;
    }
    ~ComputerNameGuard()
    {
        if (saved_)
            ::setenv("COMPUTERNAME", saved_->c_str(), 1);
        else
            ::unsetenv("COMPUTERNAME");
    }

private:
    std::optional<std::string> saved_;
};

std::string trimmedHostName()
{
    // The zeroed buffer and the size less one keep a NUL at the end even if the name is cut off.
    char buf[256] = {};
    ::gethostname(buf, sizeof buf - 1);
    std::string h = buf;
    const auto first = h.find_first_not_of(" \t\r\n");
    if (first == std::string::npos)
        return "node";
    // For " host1 " first is 1 and the last non-blank is 5, so the length is 5 - 1 + 1 = 5.
    return h.substr(first, h.find_last_not_of(" \t\r\n") - first + 1);
}

}  // namespace

TEST(ProcessNamingTest, LocalMachineName)
{
    ComputerNameGuard guard;
    struct Case {
        const char* label;
        const char* computerName;  // null: unset
        std::string expected;
    };
    const Case cases[] = {
        {"trimmed", " host1 ", "host1"},
        {"blanks", " \t ", "node"},
        {"empty", "", "node"},
        {"unset", nullptr, trimmedHostName()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        if (c.computerName)
            ::setenv("COMPUTERNAME", c.computerName, 1);
        else
            ::unsetenv("COMPUTERNAME");
        EXPECT_EQ(localMachineName(), RyString(c.expected));
    }
}

TEST(ProcessNamingTest, RandomHexIdIsTwelveHexDigits)
{
    for (int i = 0; i < 200; ++i) {
        const RyString id = randomHexId();
        ASSERT_EQ(id.size(), 12u) << id.toStdString();
        EXPECT_EQ(id.toStdString().find_first_not_of("0123456789abcdef"), std::string::npos) << id.toStdString();
    }
}
