/*
 * Pins the exact text the IPC naming helpers produce: hashes, their hex form, signal memory names
 * and cleaned-up domain names. The hashes and signal names are compared with literals rather than
 * recomputed, so a change to the hash or to the way the parts are joined fails here even when
 * every caller changes with it.
 */
#include "core/remote/IpcNames.h"

#include <gtest/gtest.h>
#include <string>

using namespace ry::ipc::detail;

TEST(IpcNamesTest, HashAndChannelNames)
{
    EXPECT_EQ(nameHash(""), 0x14650fb0739d0383ull);
    EXPECT_EQ(nameHash("abc"), 0xe16801510db89efdull);
    EXPECT_EQ(hashHex(0), "0000000000000000");
    EXPECT_EQ(hashHex(0xe16801510db89efdull), "e16801510db89efd");
    // Short values are padded on the left to 16 digits, and the letters come out in lower case.
    EXPECT_EQ(hashHex(0xABull), "00000000000000ab");

    struct Case {
        const char* domain;
        const char* object;
        const char* channel;
        const char* expected;
    };
    const Case cases[] = {
        {"tunvpn", "tunvpn/HalvoVpnAgent", "__config__|HalvoVpnAgent", "ry_sig_d4241c5ff9cf2cfc"},
        {"tunvpn", "__ry_ipc__", "__registryChanged__", "ry_sig_2a8736224b445e6f"},
        {"tunvpn", "tunvpn/HalvoVpnAgent", "__rpc__|100|createTun", "ry_sig_3e3dc53bbb84315c"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.expected);
        EXPECT_EQ(signalShmName(c.domain, c.object, c.channel), c.expected);
    }
    // The domain is hashed as given, not sanitised.
    EXPECT_NE(signalShmName("__tunvpn__", "o", "c"), signalShmName("tunvpn", "o", "c"));
}

TEST(IpcNamesTest, SanitizeDomain)
{
    const std::string exactly32(32, 'd');
    struct Case {
        const char* label;
        std::string domain;
        std::string expected;
    };
    // Outer underscores are stripped after replacement, not before: " /?" first turns into three
    // underscores, then into nothing, and so ends as "root".
    const Case cases[] = {
        {"blank and slash inside, underscores around", "__a b/c__", "a_b_c"},
        {"only underscores", "____", "root"},
        {"empty", "", "root"},
        {"only replaced bytes", " /?", "root"},
        {"kept bytes", "Az-9._x", "Az-9._x"},
        {"32 bytes stay", exactly32, exactly32},
        {"40 letters are cut and hashed", std::string(40, 'a'), std::string(32, 'a') + "_0421b351e04b974b"},
        {"bytes 0x80 and above", "a\x80\xff" "b", "a__b"},
        {"underscores inside stay", "a__b", "a__b"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(sanitizeDomain(RyString(c.domain)), RyString(c.expected));
    }
    // The hash of a long domain is over the raw text, before replacement.
    const std::string raw = std::string(40, 'a') + " ";
    // The trailing blank makes the raw text 41 bytes, so its suffix differs from the one for 40
    // letters although the first 32 characters agree.
    EXPECT_EQ(sanitizeDomain(RyString(raw)), RyString(std::string(32, 'a') + "_" + formatHex64(ryFnv1a64(raw))));
}
