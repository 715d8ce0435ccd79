/*
 * Checks how transport names and lists are normalised, how a peer's supported transports are read
 * from JSON, and how one transport is chosen from a preference and the support flags of both
 * sides. Unknown names are dropped along the way, and in most places an empty result turns into
 * "wss".
 */
#include "mesh/wire/MeshV2Transport.h"

#include "core/types/RyJsonDocument.h"
#include "core/types/RyJsonObject.h"
#include "support/json/JsonTestText.h"

#include <gtest/gtest.h>

namespace {

using ry::test::parsedObject;

}  // namespace

TEST(MeshV2TransportTest, NamesAndLists)
{
    EXPECT_EQ(parseDataTransport(" UDP "), MeshV2DataTransport::Udp);
    EXPECT_EQ(parseDataTransport("Auto"), MeshV2DataTransport::Auto);
    EXPECT_EQ(parseDataTransport("tcp"), MeshV2DataTransport::None);
    EXPECT_EQ(normalizeDataTransport("\tWSS\n"), "wss");
    EXPECT_EQ(normalizeDataTransport("tcp"), "");
    EXPECT_EQ(dataTransportName(MeshV2DataTransport::None), "");

    struct Row {
        const char* text;
        const char* normalised;
        bool wss;
        bool udp;
    };
    // A list keeps the order of first appearance, so "UDP, Wss, udp, auto" becomes "udp,wss".
    // "auto" is a preference and not a transport, so it is dropped like the unknown "tcp"; when
    // nothing is left, the result is "wss".
    const Row rows[] = {
        {"UDP, Wss, udp, auto", "udp,wss", true, true},
        {"", "wss", true, false},
        {"auto,tcp", "wss", true, false},
        {" udp ,, ", "udp", false, true},
        {"wss,udp", "wss,udp", true, true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.text);
        EXPECT_EQ(normalizeSupportedTransports(row.text), row.normalised);
        bool wss = false;
        bool udp = false;
        transportSupportFlags(row.text, wss, udp);
        EXPECT_EQ(wss, row.wss);
        EXPECT_EQ(udp, row.udp);
    }
    // Splitting only trims, lowers the case and skips blanks. It keeps unknown names such as "a",
    // which are filtered elsewhere.
    EXPECT_EQ(splitTransportList(" A, ,b "), (std::vector<RyString>{"a", "b"}));
    std::vector<RyString> list;
    // The return value says whether the list grew: the second "udp" is a repeat once the case is
    // lowered.
    EXPECT_TRUE(addTransportToken(list, "UDP"));
    EXPECT_FALSE(addTransportToken(list, "udp"));
    EXPECT_FALSE(addTransportToken(list, "auto"));
    EXPECT_EQ(transportListFromFlags(false, false), "wss");
    EXPECT_EQ(transportListFromFlags(true, true), "wss,udp");
    EXPECT_EQ(transportListFromFlags(false, true), "udp");
}

TEST(MeshV2TransportTest, SupportedTransportsFromJsonRules)
{
    struct Row {
        const char* json;
        const char* list;
    };
    // In the first row the "e2eeSupportedTransports" text wins over the "supported" array. The
    // number 7 in an array is ignored. An empty array or a lone false flag still gives "wss", but
    // an object that says nothing about support gives an empty list, so callers can tell the two
    // apart.
    const Row rows[] = {
        {R"({"e2eeSupportedTransports":"UDP, Wss","supported":["wss"]})", "udp,wss"},
        {R"({"supported":["udp","UDP",7]})", "udp"},
        {R"({"supported":[]})", "wss"},
        {R"({"supported":"udp","supportsUdp":true})", "udp"},
        {R"({"supportsWss":false})", "wss"},
        {R"({"preferred":"udp"})", ""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.json);
        EXPECT_EQ(supportedTransportsFromJson(parsedObject(row.json)), row.list);
    }
}

TEST(MeshV2TransportTest, SelectionNeverFallsBackAcrossAnExplicitPreference)
{
    using T = MeshV2DataTransport;
    struct Row {
        const char* name;
        T preference;
        bool lW, lU, pW, pU;
        T expected;
    };
    // The first two rows have the same flags: auto settles for WSS, while an explicit udp gives
    // None. As a preference None acts like auto; as a result it means that no transport can be
    // used.
    const Row rows[] = {
        {"auto, peer WSS only", T::Auto, true, true, true, false, T::Wss},
        {"udp, peer WSS only", T::Udp, true, true, true, false, T::None},
        {"auto prefers UDP", T::Auto, true, true, true, true, T::Udp},
        {"none acts as auto", T::None, true, true, true, true, T::Udp},
        {"wss without local WSS", T::Wss, false, true, true, true, T::None},
        {"auto with nothing shared", T::Auto, true, false, false, true, T::None},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(selectDataTransport(row.preference, row.lW, row.lU, row.pW, row.pU), row.expected);
    }
}
