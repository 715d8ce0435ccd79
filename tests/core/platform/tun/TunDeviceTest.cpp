// The parts of the tun module that need neither root nor a namespace: name
// mapping, descriptor refusal and the namespace entry's thread check (and
// the replaceable command runner the adapter configures through). The kernel
// device itself is exercised in the TUN namespace suites.
#include "core/platform/fake/proc/FakeCommandRunner.h"
#include "core/platform/proc/CommandRunner.h"
#include "core/platform/tun/TunDevice.h"

#include <algorithm>
#include <array>
#include <condition_variable>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <mutex>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace ry::plat::tun;

namespace {

// Accepts 1 to kMaxInterfaceNameBytes bytes and refuses control bytes, blank, DEL, slash and
// colon. Bytes from 0x80 up pass, because the loop reads each one as unsigned; as a signed char
// they would be negative and fall under the 0x20 test.
bool validInterfaceName(const std::string& name)
{
    if (name.empty() || name.size() > kMaxInterfaceNameBytes)
        return false;
    for (const unsigned char c : name) {
        if (c <= 0x20 || c == 0x7F || c == '/' || c == ':')
            return false;
    }
    return true;
}

}  // namespace

TEST(TunDeviceTest, InterfaceNamesForFriendlyNames)
{
    struct Case {
        const char* label;
        std::string friendly;
        std::string expected;  // empty: only checked for validity
    };
    const std::string longName = "Ry Mesh Adapter For The Office Network X";  // 40 bytes
    ASSERT_EQ(longName.size(), 40u);
    const std::vector<Case> cases = {
        {"short name stays", "RyVPN", "RyVPN"},
        {"blank becomes dash", "My VPN", "My-VPN"},
        {"fifteen bytes stay", "abcdefghijklmno", "abcdefghijklmno"},
        {"colon and slash", "a:b/c", "a-b-c"},
        {"long name", longName, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const std::string mapped = interfaceNameFor(c.friendly);
        EXPECT_TRUE(validInterfaceName(mapped)) << mapped;
        if (!c.expected.empty()) {
            EXPECT_EQ(mapped, c.expected);
        }
    }
    const std::string mapped = interfaceNameFor(longName);
    EXPECT_EQ(mapped.size(), 15u);
    // A long name keeps its first 10 bytes after mapping, then a dash and four hex digits:
    // "Ry-Mesh-Ad" is 10, the dash makes 11, the digits 15.
    EXPECT_EQ(mapped.substr(0, 11), "Ry-Mesh-Ad-");
    EXPECT_EQ(mapped.find_first_not_of("0123456789abcdef", 11), std::string::npos) << mapped;
    EXPECT_EQ(interfaceNameFor(longName), mapped) << "not deterministic";
    // FNV-1a 64 of "Ry Mesh Adapter For The Office Network X", low 16 bits.
    std::uint64_t hash = 0xCBF29CE484222325ull;
    // The hash runs over the friendly name as given, blanks included, not over the mapped one. The
    // multiplication wraps modulo 2^64.
    for (const unsigned char ch : longName) {
        hash ^= ch;
        hash *= 0x100000001B3ull;
    }
    // Four digits and the terminating NUL; %04x keeps leading zeros, so the suffix has a fixed
    // width.
    char hex[5];
    std::snprintf(hex, sizeof hex, "%04x", static_cast<unsigned>(hash & 0xFFFF));
    EXPECT_EQ(mapped.substr(11), hex);
    // Two long names sharing their first 10 bytes stay apart.
    EXPECT_NE(interfaceNameFor("Ry Mesh Adapter One"), interfaceNameFor("Ry Mesh Adapter Two"));
    // The empty name maps to itself, which validInterfaceName would refuse, so this case stands
    // outside the table.
    EXPECT_EQ(interfaceNameFor(""), "");
}

TEST(TunDeviceTest, AdoptRefusesWhatIsNotATunAndLeavesItOpen)
{
    int ends[2];
    ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
    auto device = makeKernelDevice();
    // A pipe end is a valid descriptor but no TUN. On refusal the caller still owns it, which is
    // why the test closes both ends itself.
    EXPECT_NE(device->adopt(ends[0]), 0);
    EXPECT_EQ(device->descriptor(), -1);
    EXPECT_GE(::fcntl(ends[0], F_GETFD), 0) << "a refused descriptor was closed";
    EXPECT_EQ(device->adopt(-1), 6);
    ::close(ends[0]);
    ::close(ends[1]);
}

TEST(TunDeviceTest, NamespaceEntryRefusesAProcessWithThreads)
{
    std::mutex m;
    std::condition_variable cv;
    bool release = false;
    // Parked until `release` is set, so the process surely has a second thread while the namespace
    // entry is tried.
    std::thread other([&] {
        std::unique_lock<std::mutex> hold(m);
        cv.wait(hold, [&] { return release; });
    });
    EXPECT_EQ(enterPrivateNetworkNamespace(), 170);
    {
        // Set under the mutex, so the change cannot fall between the waiter's test of `release`
        // and its sleep. If the waiter has not reached its wait yet, it finds the flag true and
        // does not sleep.
        std::lock_guard<std::mutex> hold(m);
        release = true;
    }
    cv.notify_one();
    other.join();
}

TEST(CommandRunnerTest, CurrentCanBeReplacedForTests)
{
    using ry::plat::proc::CommandRunner;
    using ry::plat::proc::FakeCommandRunner;
    EXPECT_EQ(&CommandRunner::current(), &CommandRunner::host());
    {
        ry::plat::proc::ScopedFakeCommandRunner fake;
        // One result is scripted for two runs: the first gives exit code 4, and the second, with
        // the script used up, succeeds. Both are recorded in call order.
        fake.script(FakeCommandRunner::exitedWith(4, "out"));
        EXPECT_EQ(&CommandRunner::current(), &fake);
        const auto first = CommandRunner::current().run("ip", {"link"});
        EXPECT_EQ(first.exitCode, 4);
        EXPECT_EQ(first.output, "out");
        EXPECT_TRUE(CommandRunner::current().run("ip", {"addr"}).succeeded());
        ASSERT_EQ(fake.calls().size(), 2u);
        EXPECT_EQ(fake.calls()[1].arguments, std::vector<std::string>{"addr"});
    }
    EXPECT_EQ(&CommandRunner::current(), &CommandRunner::host());
}

TEST(TunDeviceTest, VnetHeaderIsLittleEndianOnTheDescriptor)
{
    TunVnetHeader header;
    header.flags = TunVnetHeader::kNeedsChecksum;
    header.gsoType = TunVnetHeader::kGsoTcpV4 | TunVnetHeader::kGsoEcn;
    header.headerLength = 0x0134;
    header.gsoSize = 0x0564;
    header.checksumStart = 0x0014;
    header.checksumOffset = 0x0010;
    std::uint8_t raw[TunVnetHeader::kSize] = {};
    header.encode(raw);
    // Two single bytes, then four 16-bit fields with the low byte first: headerLength 0x0134
    // becomes 34 01 and gsoSize 0x0564 becomes 64 05.
    const std::uint8_t expected[TunVnetHeader::kSize] = {0x01, 0x81, 0x34, 0x01, 0x64, 0x05, 0x14, 0x00, 0x10, 0x00};
    EXPECT_TRUE(std::equal(std::begin(raw), std::end(raw), std::begin(expected)));
    EXPECT_EQ(TunVnetHeader::decode(raw), header);
    EXPECT_EQ(TunVnetHeader::decode(std::array<std::uint8_t, 10>{}.data()), TunVnetHeader{});
}
