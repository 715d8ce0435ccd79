/*
 * Puts the write-ahead log through a round trip and then through damage. A fixed set of batches is
 * written, one record per batch, and read back whole, cut short, with a bit flipped, or followed
 * by a hand-built payload whose checksum is right. The reader has two ways of refusing: a bad
 * record still gives an OK status, with a damaged flag, the record's start offset and the records
 * before it, while a bad 16-byte file header gives a corrupt status and no records. Sequence
 * numbers run on across records, one for each operation.
 */
#include "TableTestSupport.h"

#include "core/platform/crypto/Crc32.h"
#include "core/storage/embeddeddb/RyEmbeddedDbWal.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

using namespace ryEmbeddedDbDetail;
using tabletest::bytesOf;
using Operation = RyEmbeddedDbBatch::Operation;

namespace {

// Must give the same batches on each call: the fixture writes one set, and the test compares what
// it reads with a second. The batches hold 1, 1, 5, 1 and 3 operations, so their first sequences
// are 1, 2, 3, 8 and 9, and the last operation has 11.
std::vector<RyEmbeddedDbBatch> sampleBatches()
{
    std::vector<RyEmbeddedDbBatch> batches(5);
    batches[0].put(bytesOf("alpha"), bytesOf("one"));
    // The key starts with a zero byte, so it has to travel by length and not as a C string. The
    // index name without any keys belongs to the operation too and has to come back with it.
    batches[1].put(bytesOf(std::string(1, '\0') + "binary"), bytesOf(std::string(3000, 'v')),
                   {{RyString("byName"), {}}});
    // Values from 4 KiB on are appended to the record rather than written
    // into room made for them: both kinds, on either side of the boundary,
    // between short operations.
    std::string longValue(5000, '\0');
    // Since 7 is odd, the pattern runs through all 256 byte values before it repeats: 0, 7, 14,
    // and at i = 37 the 259 wraps to 3. A value written a few bytes out of place therefore no
    // longer compares equal.
    for (std::size_t i = 0; i < longValue.size(); ++i)
        longValue[i] = static_cast<char>(i * 7);
    batches[2].put(bytesOf("long"), bytesOf(longValue), {{RyString("byName"), {bytesOf("l")}}});
    batches[2].put(bytesOf("short"), bytesOf("s"));
    batches[2].remove(bytesOf("gone"));
    batches[2].put(bytesOf("at the boundary"), bytesOf(longValue.substr(0, 4096)));
    // Starts one byte into the pattern, so it differs from its neighbour in content as well as in
    // length.
    batches[2].put(bytesOf("below it"), bytesOf(longValue.substr(1, 4095)), {{RyString("byAge"), {bytesOf("b")}}});
    batches[3].remove(bytesOf("never-there"));
    // The last one is cut at every length: small, but every field kind.
    batches[4].put(bytesOf("user:7"), bytesOf("Ann"),
                   {{RyString("byName"), {bytesOf("ann"), bytesOf("a")}}, {RyString("byAge"), {bytesOf("\x29")}}});
    batches[4].remove(bytesOf("alpha"));
    // An empty value has to come back as a put with no bytes, distinct from a removal.
    batches[4].put(bytesOf("empty"), RyByteArray());
    return batches;
}

class RyEmbeddedDbWalTest : public ::testing::Test {
protected:
    std::string path() const { return folder_.path() + "/WAL-1.log"; }

    // Writes the sample batches from sequence 1 on; answers each record's
    // start offset.
    std::vector<std::uint64_t> writeSample()
    {
        WalWriter_ writer;
        RyString error;
        // EXPECT and not ASSERT in this method: a failing ASSERT returns without a value, which a
        // function with a result cannot do.
        EXPECT_TRUE(writer.create(RyString(path()), &error)) << error.toStdString();
        std::vector<std::uint64_t> offsets;
        std::uint64_t sequence = 1;
        for (const RyEmbeddedDbBatch& batch : sampleBatches()) {
            // Taken before the append, when the writer's byte count is still the start of the
            // coming record; afterwards it would be its end.
            offsets.push_back(writer.bytes());
            RyByteArray record;
            appendWalRecord(record, sequence, batch.operations());
            // The payload size is worked out apart from the encoding, so the two have to agree for
            // each kind of operation.
            EXPECT_EQ(record.size(), kWalRecordHeaderBytes + walPayloadBytes(batch.operations()));
            EXPECT_TRUE(writer.append(record, &error)) << error.toStdString();
            // A record stores only its first sequence; the operations after it count up from
            // there, so the next record starts this many further on.
            sequence += batch.size();
        }
        EXPECT_TRUE(writer.sync(&error));
        return offsets;
    }

    RyEmbeddedDbStatus read(std::vector<WalRecord_>& records, bool& damaged, std::uint64_t& at)
    {
        return WalReader_().read(RyString(path()), records, damaged, at);
    }

    TempFolder folder_;
};

}  // namespace

TEST_F(RyEmbeddedDbWalTest, BatchesComeBackAsWritten)
{
    const std::vector<std::uint64_t> offsets = writeSample();
    std::vector<WalRecord_> records;
    // Starts as the opposite of the expected answer, so the check below fails if the reader leaves
    // the flag untouched.
    bool damaged = true;
    std::uint64_t at = 1;
    ASSERT_TRUE(read(records, damaged, at).ok());
    EXPECT_FALSE(damaged);
    const auto batches = sampleBatches();
    ASSERT_EQ(records.size(), batches.size());
    std::uint64_t sequence = 1;
    for (std::size_t i = 0; i < records.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(records[i].firstSequence, sequence);
        EXPECT_EQ(records[i].offset, offsets[i]);
        EXPECT_EQ(records[i].operations, batches[i].operations());
        sequence += batches[i].size();
        // The last sequence is inclusive: the third record starts at 3, holds five operations and
        // ends at 7.
        EXPECT_EQ(records[i].lastSequence(), sequence - 1);
    }
    // Eight bytes of magic, the version 1 as four bytes with the lowest first, and four zero
    // bytes. The explicit length 16 is needed because the text would otherwise end at the first
    // zero.
    EXPECT_EQ(tabletest::readAll(path()).substr(0, 16), std::string("RYDBWAL1\x01\0\0\0\0\0\0\0", 16));
}

TEST_F(RyEmbeddedDbWalTest, ATornOrFlippedLastRecordKeepsEveryEarlierOne)
{
    const std::vector<std::uint64_t> offsets = writeSample();
    const std::string whole = tabletest::readAll(path());
    const std::uint64_t last = offsets.back();
    std::vector<std::string> damagedFiles;
    // Begins one byte into the last record, since a cut at its very start leaves a whole file;
    // that case is checked at the end.
    for (std::uint64_t length = last + 1; length < whole.size(); ++length)
        damagedFiles.push_back(whole.substr(0, length));
    // A record is a 4-byte length, a 4-byte checksum and the payload, so these offsets hit the
    // first checksum byte, the first payload byte and the last payload byte.
    for (const std::uint64_t flip : {last + 4, last + 8, static_cast<std::uint64_t>(whole.size() - 1)}) {
        std::string flipped = whole;
        flipped[flip] = static_cast<char>(flipped[flip] ^ 0x10);
        damagedFiles.push_back(flipped);
    }
    for (const std::string& bytes : damagedFiles) {
        SCOPED_TRACE(bytes.size());
        tabletest::writeAll(path(), bytes);
        std::vector<WalRecord_> records;
        bool damaged = false;
        std::uint64_t at = 0;
        ASSERT_TRUE(read(records, damaged, at).ok());
        EXPECT_TRUE(damaged);
        // The offset reported is where the damaged record starts, wherever in it the damage lies,
        // and so also the length of the intact part of the file.
        EXPECT_EQ(at, last);
        EXPECT_EQ(records.size(), offsets.size() - 1);
    }
    // Cut exactly at a record boundary, nothing is damaged.
    tabletest::writeAll(path(), whole.substr(0, last));
    std::vector<WalRecord_> records;
    bool damaged = true;
    std::uint64_t at = 0;
    ASSERT_TRUE(read(records, damaged, at).ok());
    EXPECT_FALSE(damaged);
    EXPECT_EQ(records.size(), offsets.size() - 1);
}

TEST_F(RyEmbeddedDbWalTest, PayloadsThatPassTheirChecksumButDoNotDecodeAreDamage)
{
    // Payload bytes after the 8-byte record header, each with a valid CRC.
    auto payload = [](std::uint64_t first, std::uint32_t count, const std::string& operations) {
        // The 12-byte head of a payload: the first sequence in eight bytes, then the operation
        // count in four. Count and operations are passed separately so that a row can make them
        // disagree.
        RyByteArray bytes;
        appendU64(bytes, first);
        appendU32(bytes, count);
        bytes.append(operations.data(), operations.size());
        return bytes;
    };
    // One removal as stored: type 1, key length 1 in four bytes, then the key itself, six bytes in
    // all.
    const std::string removeA("\x01\x01\0\0\0a", 6);
    struct Row {
        const char* name;
        RyByteArray payload;
    };
    // Each row breaks one rule of the payload. With first sequence 2^64 - 1 and a count of 2, the
    // second operation would need 2^64, which wraps to 0. In the row with the key past the end,
    // the length says 9 but a single byte follows. The last row has 3 bytes where the head alone
    // takes 12.
    const Row rows[] = {
        {"no operations", payload(1, 0, "")},
        {"sequence 0", payload(0, 1, removeA)},
        {"sequences past 2^64", payload(0xFFFFFFFFFFFFFFFFull, 2, removeA + removeA)},
        {"count above the operations", payload(1, 2, removeA)},
        {"unknown type", payload(1, 1, std::string("\x02\x01\0\0\0a", 6))},
        {"a byte after the operations", payload(1, 1, removeA + "x")},
        {"key past the end", payload(1, 1, std::string("\x01\x09\0\0\0a", 6))},
        {"shorter than its head", RyByteArray("\x01\0\0", 3)},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        RyByteArray file("RYDBWAL1\x01\0\0\0\0\0\0\0", 16);
        // An intact record goes first, so the test also shows that damage behind it does not cost
        // it.
        appendWalRecord(file, 1, {Operation{Operation::Type::Remove, bytesOf("k"), {}, {}}});
        const std::uint64_t bad = file.size();
        // Framed by hand, because appendWalRecord encodes from operations and could not produce
        // these payloads. The checksum covers the payload only, not the length before it.
        appendU32(file, static_cast<std::uint32_t>(row.payload.size()));
        appendU32(file, ry::plat::crc32(row.payload.data(), static_cast<std::size_t>(row.payload.size())));
        file.append(row.payload.data(), row.payload.size());
        tabletest::writeAll(path(), std::string(file.data(), file.size()));
        std::vector<WalRecord_> records;
        bool damaged = false;
        std::uint64_t at = 0;
        ASSERT_TRUE(read(records, damaged, at).ok());
        EXPECT_TRUE(damaged);
        EXPECT_EQ(at, bad);
        EXPECT_EQ(records.size(), 1u);
    }
}

TEST_F(RyEmbeddedDbWalTest, HeaderForms)
{
    struct Row {
        const char* name;
        std::string bytes;
        bool corrupt;
    };
    // The rows change one thing each against the valid first row: the length, the magic, the
    // version or the last four bytes. A header with no records behind it is a valid, empty log.
    const Row rows[] = {
        {"header alone", std::string("RYDBWAL1\x01\0\0\0\0\0\0\0", 16), false},
        {"empty file", "", true},
        {"header cut", std::string("RYDBWAL1\x01\0\0\0\0\0\0", 15), true},
        {"other magic", std::string("RYDBWAL2\x01\0\0\0\0\0\0\0", 16), true},
        {"version 2", std::string("RYDBWAL1\x02\0\0\0\0\0\0\0", 16), true},
        {"reserved word set", std::string("RYDBWAL1\x01\0\0\0\x01\0\0\0", 16), true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        tabletest::writeAll(path(), row.bytes);
        std::vector<WalRecord_> records;
        bool damaged = true;
        std::uint64_t at = 0;
        const RyEmbeddedDbStatus status = read(records, damaged, at);
        if (row.corrupt) {
            EXPECT_EQ(status.code, RyEmbeddedDbStatus::kCorrupt);
            // The message carries the bare file name, without the folder.
            EXPECT_EQ(status.message.toStdString(), "corrupt WAL file: WAL-1.log");
        } else {
            EXPECT_TRUE(status.ok());
            EXPECT_FALSE(damaged);
        }
        EXPECT_TRUE(records.empty());
    }
    std::vector<WalRecord_> records;
    bool damaged = false;
    std::uint64_t at = 0;
    // A file that does not exist is an I/O error and not corruption; 2 is the Windows code
    // ERROR_FILE_NOT_FOUND.
    const RyEmbeddedDbStatus missing = WalReader_().read(RyString(folder_.path() + "/WAL-9.log"), records, damaged, at);
    EXPECT_EQ(missing.code, RyEmbeddedDbStatus::kIoError);
    EXPECT_EQ(missing.message.toStdString(), "CreateFileW failed: 2");
}
