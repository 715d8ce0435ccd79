/*
 * Builds announces from a group hash and a nonce, checks which pairs isValid accepts, and sends
 * one through encodeOfflineDatagram and the JSON parser and back.
 */
#include "client/agent/mesh/OfflineAnnounce.h"

#include "client/agent/mesh/OfflineDatagram.h"
#include "core/platform/crypto/RandomBytes.h"
#include "core/types/RyJsonDocument.h"
#include "core/types/RyJsonObject.h"
#include "core/types/RyJsonValue.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Leaves the buffer untouched and reports failure, so callers must handle a refused request.
bool refusingRandomSource(void*, std::size_t)
{
    return false;
}

}  // namespace

TEST(OfflineAnnounceTest, ValidityTable)
{
    struct Row {
        const char* name;
        RyString groupHash;
        RyString nonce;
        bool valid;
    };
    // The accepted minimum lies between 31 and 32 characters of group hash. Forty blanks are long
    // enough but still rejected, so length alone does not decide.
    const Row rows[] = {
        {"32-byte group hash", RyString(32, 'a'), "00ff", true},
        {"31-byte group hash", RyString(31, 'a'), "00ff", false},
        {"blank group hash", RyString(40, ' '), "00ff", false},
        {"blank nonce", RyString(64, 'a'), " \t ", false},
        {"empty nonce", RyString(64, 'a'), "", false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ((OfflineAnnounce{row.groupHash, row.nonce}).isValid(), row.valid);
    }
}

TEST(OfflineAnnounceTest, GoldenDatagramAndReadBack)
{
    const OfflineAnnounce announce{RyString(64, 'c'), "0123456789abcdef01234567"};
    const RyByteArray datagram = encodeOfflineDatagram(announce.toJson());
    // The comparison is byte for byte: keys in alphabetical order, a space after each colon and
    // none after a comma.
    EXPECT_EQ(std::string(datagram.data(), static_cast<std::size_t>(datagram.size())),
              "{\"groupHash\": \"" + std::string(64, 'c')
                  + "\",\"nonce\": \"0123456789abcdef01234567\",\"protocolVersion\": 2,"
                    "\"type\": \"mesh-v2-offline-announce\"}");
    const RyJsonObject received = RyJsonDocument::fromJsonBytes(datagram).object();
    EXPECT_TRUE(isOfflineAnnounce(received));
    const OfflineAnnounce reread = OfflineAnnounce::fromJson(received);
    EXPECT_EQ(reread.groupHash, announce.groupHash);
    EXPECT_EQ(reread.nonce, announce.nonce);
    EXPECT_TRUE(reread.isValid());
}

TEST(OfflineAnnounceTest, NonceFromAFailingRandomSourceIsInvalid)
{
    // The guard must exist before randomHexText runs. Twelve bytes would normally give 24 digits;
    // a refused request gives empty text, which isValid then rejects.
    ry::plat::ScopedRandomSource failing(refusingRandomSource);
    const OfflineAnnounce announce{RyString(64, 'c'), randomHexText(12)};
    EXPECT_EQ(announce.nonce, "");
    EXPECT_FALSE(announce.isValid());
}
