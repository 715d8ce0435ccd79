#include "server/coord/PasswordHasher.h"

#include <gtest/gtest.h>

TEST(PasswordHasherTest, RoundTripAndStoredForm)
{
    const std::string stored = PasswordHasher::hash("correct horse");
    ASSERT_EQ(stored.rfind("scrypt$32768$8$1$", 0), 0u) << stored;
    // 16 salt bytes and 32 key bytes in padded base64.
    EXPECT_EQ(stored.size(), std::string("scrypt$32768$8$1$").size() + 24 + 1 + 44);
    EXPECT_TRUE(PasswordHasher::verify("correct horse", stored));
    EXPECT_FALSE(PasswordHasher::verify("correct horse ", stored));
    EXPECT_FALSE(PasswordHasher::verify("", stored));
    EXPECT_NE(PasswordHasher::hash("correct horse"), stored) << "salts differ";
}

TEST(PasswordHasherTest, MalformedStoredTextsRefuse)
{
    const std::string good = PasswordHasher::hash("pw");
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
        EXPECT_FALSE(PasswordHasher::verify("pw", row.stored));
    }
    EXPECT_TRUE(PasswordHasher::verify("pw", good));
    EXPECT_FALSE(PasswordHasher::verifyDummy("pw"));
}
