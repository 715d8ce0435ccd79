/*
 * Checks that meshRemoteLogText turns control bytes into blanks and cuts a text longer than 128
 * bytes without splitting a UTF-8 character.
 */
#include "mesh/wire/MeshLogText.h"

#include <gtest/gtest.h>

#include <string>

TEST(MeshLogTextTest, Table)
{
    // 127 ASCII bytes, then a 3-byte character over bytes 127-129.
    const std::string straddling = std::string(127, 'a') + "\xE2\x82\xAC" + std::string(70, 'b');
    const std::string exact(128, 'x');
    struct Row {
        const char* name;
        std::string text;
        std::string expected;
    };
    // The explicit length 10 keeps what follows the embedded zero byte. The literal is split after
    // \x7f because the next letter, e, would otherwise be read as one more hex digit.
    const Row rows[] = {
        {"control bytes become blanks", std::string("a\rb\nc\0d\x7f" "e\x1f", 10), "a b c d e "},
        {"empty", "", ""},
        {"exactly 128 bytes", exact, exact},
        {"129 bytes", exact + "y", exact + "..."},
        {"cut before a straddling character", straddling, std::string(127, 'a') + "..."},
        {"character ending at byte 128 is kept", std::string(125, 'a') + "\xE2\x82\xAC" + "zz",
         std::string(125, 'a') + "\xE2\x82\xAC" + "..."},
        {"utf-8 kept as it is", "caf\xC3\xA9", "caf\xC3\xA9"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(meshRemoteLogText(row.text).toStdString(), row.expected);
    }
}
