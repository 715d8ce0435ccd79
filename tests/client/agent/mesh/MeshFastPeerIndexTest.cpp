// The integer peer lookup against the directory's own: for every address of
// the sweep, over directories built to hit each of its rules, both name the
// same peer or none.
#include "client/agent/mesh/MeshFastPeerIndex.h"

#include "client/agent/mesh/MeshFastRouteAuthority.h"
#include "client/agent/mesh/MeshPeerDirectory.h"
#include "core/types/RyJsonDocument.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// EXPECT is used because ASSERT cannot appear in a function that returns a value. Malformed text
// therefore fails the test and prints itself, but the caller still gets whatever array() yields.
RyJsonArray fastIndexDevices(const std::string& text)
{
    const RyJsonDocument document = RyJsonDocument::fromJson(RyString(text));
    EXPECT_TRUE(document.isArray()) << text;
    return document.array();
}

std::string fastIndexDevice(const std::string& id, const std::string& reservedIp, const std::vector<std::string>& cidrs)
{
    std::string text = R"({"id": ")" + id + R"(", "reservedIp": ")" + reservedIp + R"(", "siteRoutes": [)";
    for (std::size_t i = 0; i < cidrs.size(); ++i)
        text += (i == 0 ? "" : ",") + std::string(R"({"cidr": ")") + cidrs[i] + R"("})";
    return text + "]}";
}

std::uint32_t fastIndexIp(int a, int b, int c, int d)
{
    return (static_cast<std::uint32_t>(a) << 24) | (static_cast<std::uint32_t>(b) << 16)
        | (static_cast<std::uint32_t>(c) << 8) | static_cast<std::uint32_t>(d);
}

}  // namespace

TEST(MeshFastPeerIndexTest, NamesTheSamePeerAsTheDirectoryForEveryAddress)
{
    struct Row {
        const char* name;
        std::vector<std::string> devices;
        bool clearRoutes;
    };
    const std::vector<Row> rows = {
        {"reserved addresses, canonical or not",
         {fastIndexDevice("peer-a", "10.0.0.5", {}), fastIndexDevice("peer-b", "10.0.0.08", {}),
          fastIndexDevice("peer-c", " 10.0.0.9 ", {}), fastIndexDevice("peer-d", "10.0.+0.10", {})},
         false},
        {"longest prefix and ties",
         {fastIndexDevice("peer-a", "10.0.0.5", {"192.168.0.0/16"}),
          fastIndexDevice("peer-b", "10.0.0.6", {"192.168.1.0/24", "172.16.0.0/12"}),
          fastIndexDevice("peer-c", "10.0.0.7", {"192.168.1.0/24", "192.168.3.0/24", "192.168.3.0/24"}),
          fastIndexDevice("peer-d", "10.0.0.8", {"192.168.2.1/24", "10.0.0.0/30", "10.0.0.0/8"})},
         false},
        {"a reserved address inside another's route",
         {fastIndexDevice("peer-a", "10.0.0.5", {"10.0.0.0/24"}), fastIndexDevice("peer-b", "10.0.0.6", {})}, false},
        {"an id given twice",
         {fastIndexDevice("peer-a", "10.0.0.5", {"192.168.9.0/24"}),
          fastIndexDevice("peer-a", "10.0.0.15", {"192.168.10.0/24"})},
         false},
        {"routes cleared",
         {fastIndexDevice("peer-a", "10.0.0.5", {"192.168.0.0/16"}), fastIndexDevice("peer-b", "10.0.0.6", {})}, true},
    };
    std::vector<std::uint32_t> sweep;
    for (int d = 0; d <= 20; ++d)
        sweep.push_back(fastIndexIp(10, 0, 0, d));
    for (const std::uint32_t a : {fastIndexIp(192, 168, 0, 1), fastIndexIp(192, 168, 1, 1), fastIndexIp(192, 168, 2, 1),
                                  fastIndexIp(192, 168, 3, 200), fastIndexIp(192, 168, 9, 3), fastIndexIp(192, 168, 10, 3),
                                  fastIndexIp(172, 16, 5, 5), fastIndexIp(172, 31, 255, 255), fastIndexIp(172, 32, 0, 1),
                                  fastIndexIp(10, 200, 0, 1), fastIndexIp(8, 8, 8, 8), 0u, 0xFFFFFFFFu})
        sweep.push_back(a);
    for (const Row& row : rows) {
        std::string list = "[";
        for (std::size_t i = 0; i < row.devices.size(); ++i)
            list += (i == 0 ? "" : ",") + row.devices[i];
        list += "]";
        MeshPeerDirectory directory;
        // No row uses the id "self", so no listed device shares the id passed here.
        directory.rebuild(fastIndexDevices(list), "self");
        // Clearing comes before the index is constructed, so the index is built from the directory
        // in its cleared state.
        if (row.clearRoutes)
            directory.clearRoutes();
        const MeshFastPeerIndex index(directory);
        int found = 0;
        for (const std::uint32_t address : sweep) {
            const RyString text = MeshFastRouteAuthority::dotted(address);
            SCOPED_TRACE(std::string(row.name) + " / " + text.toStdString());
            const MeshPeerEntry* expected = directory.findForAddress(text);
            const RyString* got = index.peerFor(address);
            // Must stop the test on a mismatch, since got is dereferenced below on the strength of
            // expected alone.
            ASSERT_EQ(got != nullptr, expected != nullptr);
            if (expected != nullptr) {
                EXPECT_EQ(*got, expected->clientId);
                ++found;
            }
        }
        // Cleared routes take the address index with them; every other row
        // must name someone, or it compares nothing.
        if (row.clearRoutes) {
            EXPECT_EQ(found, 0) << row.name;
        } else {
            EXPECT_GT(found, 0) << row.name << ": the sweep found no peer at all";
        }
    }
}

TEST(MeshFastPeerIndexTest, ExactCanonicalTexts)
{
    struct Row {
        const char* text;
        bool canonical;
    };
    // Stricter than MeshFastRouteAuthority::canonicalAddress, whose test accepts blanks around the
    // address: here a single leading space is enough to be refused.
    const Row rows[] = {{"10.0.0.5", true}, {" 10.0.0.5", false}, {"10.0.0.05", false}, {"10.0.0.+5", false},
                        {"10.0.0", false},  {"", false}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.text);
        std::uint32_t address = 0;
        EXPECT_EQ(MeshFastPeerIndex::exactCanonical(row.text, address), row.canonical);
    }
}
