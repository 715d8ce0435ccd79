// HalvoMcpBridgeAgent under many large bridge.rpc calls at once: the bytes
// it holds stay within its budget (the rest are refused 503), a ping is
// still answered meanwhile, and the memory goes back afterwards.
#include "McpBridgeProcess.h"

#include "client/mcp_bridge/McpBridgeByteBudget.h"
#include "support/net/PeerProcess.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

namespace mcpbridgememorytest {
namespace {

using ry::test::commandOutput;
using ry::test::fileText;
using ry::test::freeLoopbackPort;
using ry::test::McpBridgeProcess;
using ry::test::PeerProcess;

constexpr int kCalls = 16;
constexpr std::size_t kBodyBytes = 16u << 20;  // the bridge's largest body
// The peak's growth per byte of budget (copies of bodies and replies held
// while a call is parsed, forwarded and answered), and what may stay
// resident once every call ended.
constexpr std::uint64_t kPeakPerBudgetByte = 6;
constexpr std::uint64_t kLeftAfterwards = 24u << 20;

// A "Vm...:" figure of /proc/<pid>/status in bytes; 0 when absent.
std::uint64_t statusBytes(std::uint32_t pid, const std::string& field)
{
    std::istringstream lines(fileText("/proc/" + std::to_string(pid) + "/status"));
    for (std::string line; std::getline(lines, line);)
        if (line.rfind(field + ":", 0) == 0)
            return std::strtoull(line.c_str() + field.size() + 1, nullptr, 10) * 1024;
    return 0;
}

}  // namespace

TEST(McpBridgeMemoryTest, ManyLargeCallsAtOnceStayWithinTheBudgetAndPingsAreAnswered)
{
    PeerProcess service(RY_TEST_PEERS_DIR "/mcp_echo_service.py", {});
    ASSERT_NE(service.port(), 0);
    McpBridgeProcess bridge;
    bridge.writeFile("services.json", R"({"services": [{"id": "echo", "endpoint": "http://127.0.0.1:)" +
                                          std::to_string(service.port()) + R"(/mcp"}]})");
    const std::string port = std::to_string(freeLoopbackPort());
    ASSERT_TRUE(bridge.startListening({"--services_file=services.json", "--port=" + port}));
    const std::string mcp = "http://127.0.0.1:" + port + "/mcp";
    const std::string headers = bridge.folder() + "/headers.txt";
    ASSERT_EQ(commandOutput("/usr/bin/curl -s -o /dev/null -w '%{http_code}' -D " + headers + " -d '{\"jsonrpc\": "
                            "\"2.0\", \"id\": 1, \"method\": \"initialize\", \"params\": {\"protocolVersion\": "
                            "\"2025-06-18\"}}' '" + mcp + "'"),
              "200");
    std::string session;
    std::istringstream lines(fileText(headers));
    for (std::string line; std::getline(lines, line);)
        if (line.rfind("mcp-session-id: ", 0) == 0)
            session = line.substr(16, 48);
    ASSERT_EQ(session.size(), 48u);
    const std::string named = "-H 'Mcp-Session-Id: " + session + "' -H 'Content-Type: application/json' ";

    // One call of the largest body: the service's reply is as large.
    const std::string head = R"({"jsonrpc": "2.0", "id": 7, "method": "tools/call", "params": {"name": "bridge.rpc", )"
                             R"("arguments": {"serviceId": "echo", "request": {"jsonrpc": "2.0", "id": 1, )"
                             R"("method": "tools/call", "params": {"data": ")";
    const std::string tail = R"("}}}}})";
    {
        std::ofstream big(bridge.folder() + "/big.json", std::ios::binary | std::ios::trunc);
        big << head << std::string(kBodyBytes - head.size() - tail.size(), 'a') << tail;
    }
    const std::string ping = "/usr/bin/curl -s -o /dev/null --max-time 30 -w '%{http_code} %{time_total}' " + named +
                             "-d '{\"jsonrpc\": \"2.0\", \"id\": 2, \"method\": \"ping\"}' '" + mcp + "'";
    ASSERT_EQ(commandOutput(ping).substr(0, 3), "200");
    const std::uint64_t baseline = statusBytes(bridge.pid(), "VmRSS");
    ASSERT_GT(baseline, 0u);

    const std::string folder = bridge.folder();
    std::string calls = "cd '" + folder + "' && (for i in $(seq " + std::to_string(kCalls) +
                        "); do (/usr/bin/curl -s -o out$i.json --max-time 120 -w '%{http_code}\\n' " + named +
                        "--data-binary @big.json '" + mcp + "' >> codes.txt) & done; wait; touch done) &";
    ASSERT_EQ(std::system(calls.c_str()), 0);
    double slowest = 0;
    int pings = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(180);
    while (!std::filesystem::exists(folder + "/done")) {
        ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the large calls never ended";
        const std::string answer = commandOutput(ping);
        EXPECT_EQ(answer.substr(0, 3), "200") << "a ping went unanswered while the large calls ran";
        slowest = std::max(slowest, std::atof(answer.c_str() + 4));
        ++pings;
    }
    const std::uint64_t peak = statusBytes(bridge.pid(), "VmHWM");
    int ok = 0;
    int refused = 0;
    std::istringstream codes(fileText(folder + "/codes.txt"));
    for (std::string code; std::getline(codes, code);) {
        ok += code == "200" ? 1 : 0;
        refused += code == "503" ? 1 : 0;
    }
    std::printf("large calls: %d answered, %d refused 503; peak %llu MiB over a %llu MiB start; %d pings, the "
                "slowest %.3f s\n",
                ok, refused, static_cast<unsigned long long>(peak >> 20),
                static_cast<unsigned long long>(baseline >> 20), pings, slowest);
    EXPECT_EQ(ok + refused, kCalls) << fileText(folder + "/codes.txt");
    // A call answered 200 either carries the whole echo or, when the reply
    // found no room, the tool's own 503.
    int echoed = 0;
    for (int i = 1; i <= kCalls; ++i) {
        const std::string out = fileText(folder + "/out" + std::to_string(i) + ".json");
        if (out.size() > kBodyBytes)
            ++echoed;
        else if (!out.empty() && out.find("Too many bytes in flight") == std::string::npos)
            ADD_FAILURE() << "call " << i << ": " << out.substr(0, 300);
    }
    std::printf("%d calls carried the whole echo\n", echoed);
    EXPECT_GE(echoed, 1);
    // Sixteen calls of 16 MiB did not fit the budget at once.
    EXPECT_GE(refused, 1);
#if defined(RY_SANITIZE)
    // The sanitizer's allocator keeps freed blocks in quarantine: resident
    // figures say nothing about the bridge there. The refusals still count.
    (void)peak;
    std::printf("resident figures not checked under the sanitizers\n");
#else
    EXPECT_LT(peak - baseline, kPeakPerBudgetByte * McpBridgeByteBudget::kDefaultBytes);

    // Everything freed goes back to the system.
    const auto settle = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    std::uint64_t now = statusBytes(bridge.pid(), "VmRSS");
    while (now > baseline + kLeftAfterwards && std::chrono::steady_clock::now() < settle) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        now = statusBytes(bridge.pid(), "VmRSS");
    }
    EXPECT_LE(now, baseline + kLeftAfterwards) << "resident " << (now >> 20) << " MiB after the calls";
#endif
    EXPECT_EQ(commandOutput(ping).substr(0, 3), "200");
    bridge.terminate();
    EXPECT_EQ(bridge.waitExit(), 0);
}

}  // namespace mcpbridgememorytest
