/*
 * Pins the control URL handling with tables of plain strings: building the URL from a host
 * setting, port, secure flag and hotspot, deciding whether a URL counts as secure, and taking the
 * host out of it. The functions get their whole input as arguments, so no fixture or setup order
 * is needed.
 */
#include "client/agent/ControlUrl.h"

#include <gtest/gtest.h>

#include <string>

namespace {

struct UrlCase {
    const char* name;
    const char* host;
    int port;
    bool secure;
    const char* hotspot;
    const char* expected;
};

const UrlCase kUrlCases[] = {
    {"https with path, trailing slash and hotspot", "https://coord.example.test/ws/", 9800, false, "hs-1",
     "wss://coord.example.test/ws/hs-1"},
    {"hotspot already at the end", "https://coord.example.test/ws/hs-1/", 9800, false, "hs-1",
     "wss://coord.example.test/ws/hs-1"},
    {"http becomes ws, the rest keeps its case", "HTTP://Coord.Test/Path", 1, true, "",
     "ws://Coord.Test/Path"},
    {"wss kept as written", "WSS://h:9900//", 1, false, " hs ", "WSS://h:9900/hs"},
    {"bare host", " coord.test ", 9800, false, "", "ws://coord.test:9800"},
    {"bare host with a port still gets one", "coord.test:9900", 9800, true, "hs-2", "wss://coord.test:9900:9800/hs-2"},
    {"empty host with a hotspot", "  ", 9800, true, "hs-1", ""},
};

}  // namespace

TEST(ControlUrlTest, DerivationTable)
{
    for (const UrlCase& c : kUrlCases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(controlurl::buildControlUrl(c.host, c.port, c.secure, c.hotspot).toStdString(), c.expected);
    }
}

TEST(ControlUrlTest, SecureOnlyForWss)
{
    // Blanks in front and letter case do not matter, but https does not count, although
    // buildControlUrl turns it into wss.
    EXPECT_TRUE(controlurl::isSecureControlUrl(" WSS://h:1/x"));
    EXPECT_TRUE(controlurl::isSecureControlUrl("wss://h"));
    EXPECT_FALSE(controlurl::isSecureControlUrl("ws://h:1"));
    EXPECT_FALSE(controlurl::isSecureControlUrl("https://h"));
    EXPECT_FALSE(controlurl::isSecureControlUrl(""));
}

TEST(ControlUrlTest, HostPartAndHostName)
{
    struct Case {
        const char* url;
        const char* hostPart;
        const char* hostName;
    };
    // Loopback hosts give an empty host part while the host name is still returned; text without
    // "://" gives neither.
    const Case cases[] = {
        {"wss://10.1.2.3:9800/x", "10.1.2.3", "10.1.2.3"},
        {"wss://127.0.0.1:9800/x", "", "127.0.0.1"},
        {"wss://localhost/x", "", "localhost"},
        {"wss://coord.test/hs", "coord.test", "coord.test"},
        {"wss://[::1]:9800/x", "[", "::1"},
        {"wss://h:1", "h", "h"},
        {"wss://a:b:c/x", "a", "a:b:c"},
        {"ws", "", ""},
        {"coord.test:9800", "", ""},
        {"wss://", "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.url);
        EXPECT_EQ(controlurl::controlServerHostPart(c.url).toStdString(), c.hostPart);
        EXPECT_EQ(controlurl::controlServerHostName(c.url).toStdString(), c.hostName);
    }
}
