#include "tools/RyNode/RyLaunch/RyLaunchPresence.h"

#include "LaunchTestSupport.h"

#include "core/types/RyJsonArray.h"
#include "core/types/RyJsonDocument.h"

using namespace launchtest;

namespace {

RyList<RyJsonValue> rowsOf(const std::string& json)
{
    RyList<RyJsonValue> rows;
    const RyJsonArray array = RyJsonDocument::fromJson(RyString(json)).root().toArray();
    for (std::size_t i = 0; i < array.size(); ++i)
        rows.append(array.at(i));
    return rows;
}

}  // namespace

class RyLaunchPresenceTest : public LaunchEnvironment {};

TEST_F(RyLaunchPresenceTest, NewestConfigStamp)
{
    struct Case {
        const char* name;
        std::string rows;
        std::uint64_t stamp;
    };
    const Case cases[] = {
        {"nothing listed", "[]", 0},
        {"one config entry", R"([{"object": "t/a", "signal": "__config__|a", "lastSeenMs": 1234.0}])", 1234},
        {"the largest of several", R"([{"object": "t/a", "signal": "__config__|a", "lastSeenMs": 50.0},
                                       {"object": "t/a", "signal": "__config__|b", "lastSeenMs": 70.9},
                                       {"object": "t/a", "signal": "__config__|c", "lastSeenMs": 60}])", 70},
        {"no bar after the prefix", R"([{"object": "t/a", "signal": "__config__", "lastSeenMs": 9.0}])", 0},
        {"another channel", R"([{"object": "t/a", "signal": "status", "lastSeenMs": 9.0}])", 0},
        {"another object", R"([{"object": "t/b", "signal": "__config__|b", "lastSeenMs": 9.0}])", 0},
        {"an integer stamp", R"([{"object": "t/a", "signal": "__config__|a", "lastSeenMs": 77}])", 77},
        {"true as 1", R"([{"object": "t/a", "signal": "__config__|a", "lastSeenMs": true}])", 1},
        {"a negative stamp as 0", R"([{"object": "t/a", "signal": "__config__|a", "lastSeenMs": -5.5}])", 0},
        {"rows that are not objects", R"([3, "t/a", null])", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(RyLaunchPresence::newestConfigStamp(rowsOf(c.rows), RyString("t/a")), c.stamp);
    }
    // Built, not parsed: the parser types a quoted number as a number.
    RyJsonObject text = parseObject(R"({"object": "t/a", "signal": "__config__|a"})");
    text.insert(RyString("lastSeenMs"), RyJsonValue(RyString("88")));
    RyList<RyJsonValue> rows;
    rows.append(RyJsonValue(text));
    EXPECT_EQ(RyLaunchPresence::newestConfigStamp(rows, RyString("t/a")), 0u) << "a text stamp";
}

TEST_F(RyLaunchPresenceTest, ListingsAreSharedFor250Ms)
{
    RyLaunchPresence presence;
    const RyString domain("pr-share");
    const std::int64_t started = steadyNs();
    int calls = 0;
    ry::ipc::RegistryListStatus status = ry::ipc::RegistryListStatus::Unavailable;
    while (presence.TEST_listingCount(domain) < 3) {
        (void)presence.listing(domain, status);
        ++calls;
    }
    const std::int64_t elapsed = steadyNs() - started;
    EXPECT_EQ(status, ry::ipc::RegistryListStatus::Listed);
    EXPECT_GT(calls, 3) << "every call listed again";
    // Two renewals need two share periods (less the tick rounding).
    EXPECT_GE(elapsed, (2 * static_cast<std::int64_t>(RyLaunchPresence::kShareMs) - 2) * 1000000);
    // Another domain has its own listing.
    (void)presence.listing(RyString("pr-other"), status);
    EXPECT_EQ(presence.TEST_listingCount(RyString("pr-other")), 1u);
}
