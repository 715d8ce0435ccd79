#include "mesh/wire/MeshHashes.h"

#include <gtest/gtest.h>

TEST(MeshHashesTest, Sha256HexIsLowerCaseHighNibbleFirst)
{
    // FIPS 180-2 examples.
    EXPECT_EQ(sha256Hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(sha256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_EQ(sha256Hex("caf\xC3\xA9").size(), 64u);
}
