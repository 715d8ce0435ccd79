// Session ids, the refusal when no random id can be made, and the bounds.
#include "client/mcp_bridge/McpBridgeSessions.h"

#include "core/platform/crypto/RandomBytes.h"

#include <gtest/gtest.h>

#include <cctype>
#include <set>

namespace mcpbridgesessionstest {
namespace {

bool failingSource(void*, std::size_t)
{
    return false;
}

bool isLowerHex(const std::string& text)
{
    for (char c : text) {
        if (!std::isdigit(static_cast<unsigned char>(c)) && (c < 'a' || c > 'f'))
            return false;
    }
    return true;
}

TEST(McpBridgeSessionsTest, IdsAre48LowerHexDigitsAndDiffer)
{
    McpBridgeSessions sessions;
    const auto a = sessions.create("2025-06-18", "c", "1");
    const auto b = sessions.create("2025-06-18", "c", "1");
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    EXPECT_NE(a->id, b->id);
    for (const auto& s : {a, b}) {
        EXPECT_EQ(s->id.size(), 48u);
        EXPECT_TRUE(isLowerHex(s->id.toStdString())) << s->id.toStdString();
        EXPECT_FALSE(s->initialized);
    }
    EXPECT_EQ(sessions.find(a->id), a);
    EXPECT_TRUE(sessions.remove(a->id));
    EXPECT_FALSE(sessions.remove(a->id));
    EXPECT_EQ(sessions.find(a->id), nullptr);
    EXPECT_EQ(sessions.find(b->id.toStdString().substr(0, 47)), nullptr) << "exact ids only";
}

TEST(McpBridgeSessionsTest, AFailingRandomSourceMakesNoSession)
{
    McpBridgeSessions sessions;
    ASSERT_NE(sessions.create("2025-06-18", "", ""), nullptr);
    ry::plat::ScopedRandomSource failing(&failingSource);
    EXPECT_TRUE(newSessionId().isEmpty());
    EXPECT_EQ(sessions.create("2025-06-18", "", ""), nullptr);
    EXPECT_EQ(sessions.size(), 1u);
}

TEST(McpBridgeSessionsTest, AtMost1024AndTheLeastRecentlyUsedGoes)
{
    McpBridgeSessions sessions;
    std::int64_t now = 1000;
    sessions.TEST_setClock([&] { return now; });
    std::vector<RyString> ids;
    for (std::size_t i = 0; i < McpBridgeSessions::kMaxSessions; ++i) {
        ++now;
        ids.push_back(sessions.create("2025-06-18", "", "")->id);
    }
    ++now;
    ASSERT_NE(sessions.find(ids[1]), nullptr);  // touched: now the most recent
    ++now;
    const auto newest = sessions.create("2025-06-18", "", "");
    EXPECT_EQ(sessions.size(), McpBridgeSessions::kMaxSessions);
    EXPECT_EQ(sessions.find(ids[0]), nullptr) << "the least recently used went";
    EXPECT_NE(sessions.find(ids[1]), nullptr) << "the touched one stayed";
    EXPECT_NE(sessions.find(newest->id), nullptr);
}

TEST(McpBridgeSessionsTest, IdleFor24HoursIsGone)
{
    McpBridgeSessions sessions;
    std::int64_t now = 5;
    sessions.TEST_setClock([&] { return now; });
    const auto kept = sessions.create("2025-06-18", "", "");
    const auto idle = sessions.create("2025-06-18", "", "");
    now += McpBridgeSessions::kIdleLimitNs;
    EXPECT_NE(sessions.find(kept->id), nullptr) << "exactly the limit is not over it";
    now += 1;
    EXPECT_EQ(sessions.find(idle->id), nullptr);
    EXPECT_NE(sessions.find(kept->id), nullptr) << "its use renewed the stamp";
    now += McpBridgeSessions::kIdleLimitNs + 1;
    sessions.create("2025-06-18", "", "");
    EXPECT_EQ(sessions.size(), 1u) << "creation drops the expired";
}

TEST(McpBridgeSessionsTest, ClientTextsKeep256BytesOnACharacterBoundary)
{
    std::string name;
    while (name.size() < 1000)
        name += "\xC3\xA9";  // two bytes each; 256 falls on a boundary
    std::string odd = "a" + name;  // 256 falls inside a character
    McpBridgeSessions sessions;
    const auto session = sessions.create("2025-06-18", RyString(name), RyString(odd));
    EXPECT_EQ(session->clientName.size(), 256u);
    EXPECT_EQ(session->clientVersion.size(), 255u);
    EXPECT_EQ(session->clientVersion.toStdString().back(), '\xA9');
    EXPECT_EQ(McpBridgeSessions::cutUtf8("short", 256).toStdString(), "short");
}

}  // namespace
}  // namespace mcpbridgesessionstest
