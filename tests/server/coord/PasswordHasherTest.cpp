#include "server/coord/PasswordHasher.h"

#include <gtest/gtest.h>

// The service's hasher: its cost is what stored files hold.
TEST(PasswordHasherTest, RoundTripAndStoredForm)
{
    const PasswordHasher hasher;
    const std::string stored = hasher.hash("correct horse");
    ASSERT_EQ(stored.rfind("scrypt$32768$8$1$", 0), 0u) << stored;
    // 16 salt bytes and 32 key bytes in padded base64.
    EXPECT_EQ(stored.size(), std::string("scrypt$32768$8$1$").size() + 24 + 1 + 44);
    EXPECT_TRUE(hasher.verify("correct horse", stored));
    EXPECT_FALSE(hasher.verify("correct horse ", stored));
    EXPECT_FALSE(hasher.verify("", stored));
    EXPECT_NE(hasher.hash("correct horse"), stored) << "salts differ";
}

TEST(PasswordHasherTest, MalformedStoredTextsRefuse)
{
    const PasswordHasher hasher;
    const std::string good = hasher.hash("pw");
    const std::string rest = good.substr(std::string("scrypt$32768$8$1$").size());
    const std::string salt = rest.substr(0, rest.find('$'));
    const std::string key = rest.substr(rest.find('$') + 1);
    struct Row {
        const char* name;
        std::string stored;
    };
    const Row rows[] = {
        {"another N", "scrypt$16384$8$1$" + rest},
        {"another r", "scrypt$32768$4$1$" + rest},
        {"truncated salt", "scrypt$32768$8$1$" + salt.substr(0, 20) + "$" + key},
        {"non-base64 key", "scrypt$32768$8$1$" + salt + "$" + key.substr(0, 40) + "!!!="},
        {"key without padding", "scrypt$32768$8$1$" + salt + "$" + key.substr(0, 43)},
        {"no key", "scrypt$32768$8$1$" + salt},
        {"unknown scheme", "bcrypt$32768$8$1$" + rest},
        {"empty", ""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_FALSE(hasher.verify("pw", row.stored));
    }
    EXPECT_TRUE(hasher.verify("pw", good));
    EXPECT_FALSE(hasher.verifyDummy("pw"));
}

// A cheaper cost writes its own parameters, and the two hashers refuse each
// other's texts: a test hasher never opens the service's, nor the reverse.
TEST(PasswordHasherTest, ACheaperCostKeepsToItsOwnTexts)
{
    const PasswordHasher service;
    const PasswordHasher cheap(PasswordHasher::Cost{1024, 8, 1});
    const std::string stored = cheap.hash("correct horse");
    ASSERT_EQ(stored.rfind("scrypt$1024$8$1$", 0), 0u) << stored;
    EXPECT_EQ(stored.size(), std::string("scrypt$1024$8$1$").size() + 24 + 1 + 44);
    EXPECT_TRUE(cheap.verify("correct horse", stored));
    EXPECT_FALSE(cheap.verify("correct horse!", stored));
    EXPECT_FALSE(service.verify("correct horse", stored));
    EXPECT_FALSE(cheap.verify("correct horse", service.hash("correct horse")));
    EXPECT_FALSE(cheap.verifyDummy("correct horse"));
    // A cost scrypt refuses (N not a power of two) hashes to nothing.
    EXPECT_EQ(PasswordHasher(PasswordHasher::Cost{1000, 8, 1}).hash("pw"), "");
}
