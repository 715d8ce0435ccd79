/*
 * Checks digests, AES and text encryption against fixed vectors, against the openssl command line
 * where it is installed, and against a provider that fails at a chosen step. Small helpers turn
 * text and hex into bytes and back, one class runs the external tool through files, and another
 * collects log lines. The digest table is shared: several tests take their expected values from it
 * by position. Raw operations report failure by throwing, while the text operations ending in AES
 * log a line and return empty text, so the tests check exceptions for the first and captured lines
 * for the second.
 */
#include "core/types/RyCrypto.h"

#include "core/platform/fake/crypto/FaultyCryptoProvider.h"
#include "core/base/RyLogger.h"
#include "core/types/RyString.h"
#include "support/expect/ExpectThrowText.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <random>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace {

using Bytes = std::vector<std::uint8_t>;
using Fault = ry::plat::fake::FaultyCryptoProvider::Fault;

// Copies by length, so embedded NULs stay in, and a char such as \xff becomes 255 even where char
// is signed.
Bytes bytesOf(const std::string& text)
{
    return Bytes(text.begin(), text.end());
}

// Writes the high half of each byte first, in lower case, to match the spelling of the vectors:
// 0xE9 gives "e9".
std::string hexOf(const Bytes& bytes)
{
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (const std::uint8_t b : bytes) {
        out.push_back(digits[b >> 4]);
        out.push_back(digits[b & 0x0F]);
    }
    return out;
}

// Reads two digits per byte. The bound i + 1 < size keeps substr on whole pairs, so a lone last
// digit is dropped, and empty text gives no bytes.
Bytes fromHex(const std::string& hex)
{
    Bytes out;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
        out.push_back(static_cast<std::uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return out;
}

// Bytes 0, 1, 2, ... of the given length.
Bytes counting(std::size_t length)
{
    Bytes out(length);
    // Values start at 3 and rise by 7, wrapping at 256: 3, 10, 17, and at index 37 the sum 262 is
    // stored as 6. As 7 and 256 share no factor, a value comes back only after 256 bytes, which
    // makes a shifted or lost byte visible.
    for (std::size_t i = 0; i < length; ++i)
        out[i] = static_cast<std::uint8_t>(i * 7 + 3);
    return out;
}

// The openssl command line as an independent peer: each call writes its input
// to a file in a private folder and reads back what the tool wrote.
class OpensslCli {
public:
    // Two random numbers in the folder name keep test processes that run at the same time out of
    // each other's files.
    OpensslCli()
    {
        std::random_device random;
        dir_ = std::filesystem::temp_directory_path() / ("ry-crypto-test-" + std::to_string(random()) + std::to_string(random()));
        std::filesystem::create_directory(dir_);
    }
    ~OpensslCli()
    {
        // The overload taking an error code is used because an exception leaving a destructor
        // would end the test program; a folder that cannot be removed is simply left behind.
        std::error_code ignored;
        std::filesystem::remove_all(dir_, ignored);
    }
    // The destructor deletes the folder, so a copy would remove it while the other object still
    // uses it.
    OpensslCli(const OpensslCli&) = delete;
    OpensslCli& operator=(const OpensslCli&) = delete;

    // The shell returns a non-zero status when the command is not found, so a missing tool and one
    // that fails both answer false. Tests ask this first and skip themselves.
    static bool available() { return std::system("openssl version >/dev/null 2>&1") == 0; }

    // Runs "openssl <arguments> -out <output>" with the input file as "-in
    // <input>" or, for commands that take it so (dgst), as the last operand;
    // false when the tool fails.
    bool run(const std::string& arguments, const Bytes& input, Bytes& output, bool inputAsOperand = false) const
    {
        // Both file names are the same for each call, so one object must not run two commands at
        // once.
        const std::filesystem::path in = dir_ / "in";
        const std::filesystem::path out = dir_ / "out";
        {
            // The inner block closes the file, and so flushes it, before the tool starts reading
            // it.
            std::ofstream file(in, std::ios::binary | std::ios::trunc);
            file.write(reinterpret_cast<const char*>(input.data()), static_cast<std::streamsize>(input.size()));
        }
        // Drops the result of the previous call, so that old output cannot pass for the new one.
        // On the first call there is no such file, which remove reports by returning false, not by
        // throwing.
        std::filesystem::remove(out);
        // The paths are quoted against spaces in the temporary folder's name, while the arguments
        // go in bare so that the shell splits them into separate options.
        const std::string inFile = "'" + in.string() + "'";
        const std::string command = "openssl " + arguments + " -out '" + out.string() + "' " +
                                    (inputAsOperand ? inFile : "-in " + inFile) + " 2>/dev/null";
        if (std::system(command.c_str()) != 0)
            return false;
        std::ifstream file(out, std::ios::binary);
        output.assign(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
        return true;
    }

private:
    std::filesystem::path dir_;
};

// Lines written to the logger while it lives that hold `needle`.
class LogCapture {
public:
    // The callback keeps a pointer to this object, which is why copying is deleted and the
    // destructor must unregister it.
    explicit LogCapture(std::string needle) : needle_(std::move(needle))
    {
        id_ = RyLogger::instance().addCallback([this](const std::string& line) {
            if (line.find(needle_) == std::string::npos)
                return;
            // Lines may be logged from another thread while a test calls take(), so the list is
            // locked. The needle needs no lock, as it does not change after construction.
            std::lock_guard<std::mutex> lock(mutex_);
            lines_.push_back(line);
        });
    }
    ~LogCapture() { RyLogger::instance().removeCallback(id_); }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    // Hands over the lines and leaves the list empty, so each case in a loop sees only the lines
    // logged since the last call.
    std::vector<std::string> take()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return std::exchange(lines_, {});
    }

private:
    std::string needle_;
    std::int64_t id_ = 0;
    std::mutex mutex_;
    std::vector<std::string> lines_;
};

using ry::test::expectThrowText;

// One digest algorithm with its openssl option name, its length in bytes and its lower-case hex
// results for no input and for "abc". The hex texts are twice as long as the length: 16 bytes of
// MD5 are 32 digits.
struct DigestCase {
    const char* name;
    RyCrypto::HashType type;
    const char* cliName;
    std::size_t length;
    const char* ofEmpty;
    const char* ofAbc;
};

// The order matters: other tests read row 1 as SHA-1 and row 2 as SHA-256, so new rows belong at
// the end.
const DigestCase kDigests[] = {
    {"MD5", RyCrypto::Md5, "md5", 16, "d41d8cd98f00b204e9800998ecf8427e", "900150983cd24fb0d6963f7d28e17f72"},
    {"SHA-1", RyCrypto::Sha1, "sha1", 20, "da39a3ee5e6b4b0d3255bfef95601890afd80709",
     "a9993e364706816aba3e25717850c26c9cd0d89d"},
    {"SHA-256", RyCrypto::Sha256, "sha256", 32, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855",
     "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
    {"SHA-512", RyCrypto::Sha512, "sha512", 64,
     "cf83e1357eefb8bdf1542850d66d8007d620e4050b5715dc83f4a921d36ce9ce47d0d13c5d85f2b0ff8318d2877eec2f63b931bd47417a81a538327af927da3e",
     "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a2192992a274fc1a836ba3c23a3feebbd454d4423643ce80e2a9ac94fa54ca49f"},
};

}  // namespace

TEST(RyCryptoTest, DigestsMatchKnownVectors)
{
    for (const DigestCase& c : kDigests) {
        SCOPED_TRACE(c.name);
        const Bytes empty = RyCrypto::hash({}, c.type);
        EXPECT_EQ(empty.size(), c.length);
        EXPECT_EQ(hexOf(empty), c.ofEmpty);
        EXPECT_EQ(hexOf(RyCrypto::hash(bytesOf("abc"), c.type)), c.ofAbc);
    }
}

TEST(RyCryptoTest, DigestsMatchOpensslCli)
{
    if (!OpensslCli::available())
        GTEST_SKIP() << "openssl command line not installed";
    OpensslCli cli;
    // The third input is 1002 bytes, longer than one block of each digest. Its tail is built with
    // an explicit length of 2, since otherwise the text would end at the NUL.
    const std::string inputs[] = {"", "abc", std::string(1000, 'x') + std::string("\0\xff", 2)};
    for (const DigestCase& c : kDigests) {
        for (const std::string& input : inputs) {
            SCOPED_TRACE(std::string(c.name) + " of " + std::to_string(input.size()) + " bytes");
            Bytes expected;
            // The dgst command takes its input file as the last operand, hence the final true, and
            // -binary makes it write raw bytes instead of hex. The assertion stops the test if the
            // tool fails, before an empty result is compared.
            ASSERT_TRUE(cli.run(std::string("dgst -") + c.cliName + " -binary", bytesOf(input), expected, true));
            EXPECT_EQ(RyCrypto::hash(bytesOf(input), c.type), expected);
        }
    }
}

// A type number that is not one of the known digests must give SHA-256 rather than an error.
TEST(RyCryptoTest, OtherTypeValuesSelectSha256)
{
    const Bytes expected = fromHex(kDigests[2].ofAbc);
    for (const int value : {2, 7, -1, 4, 1000}) {
        SCOPED_TRACE(value);
        EXPECT_EQ(RyCrypto::hash(bytesOf("abc"), static_cast<RyCrypto::HashType>(value)), expected);
    }
}

TEST(RyCryptoTest, AesMatchesStandardBlockVectors)
{
    // Single-block known answers for AES-128/192/256 (key bytes 00, 01, 02, ...).
    struct Case {
        const char* name;
        std::size_t keySize;
        const char* cipher;
    };
    const Case cases[] = {
        {"AES-128", 16, "69c4e0d86a7b0430d8cdb78070b4c55a"},
        {"AES-192", 24, "dda97ca4864cdfe06eaf70a0ec0d7191"},
        {"AES-256", 32, "8ea2b7ca516745bfeafc49904b496089"},
    };
    const Bytes plain = fromHex("00112233445566778899aabbccddeeff");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes key(c.keySize);
        for (std::size_t i = 0; i < key.size(); ++i)
            key[i] = static_cast<std::uint8_t>(i);
        // A full 16-byte block still gets padding, so the output is two blocks. Only the first can
        // be compared with the published answer; the second is the encrypted padding.
        const Bytes encrypted = RyCrypto::aes(plain, key, true);
        ASSERT_EQ(encrypted.size(), 32u);
        EXPECT_EQ(hexOf(Bytes(encrypted.begin(), encrypted.begin() + 16)), c.cipher);
        // Decryption keeps the padding: the whole padding block comes back.
        Bytes padded = plain;
        // Inserts sixteen bytes of value 16, the padding for an input that already ends on a block
        // boundary.
        padded.insert(padded.end(), 16, 16);
        EXPECT_EQ(RyCrypto::aes(encrypted, key, false), padded);
        // This single block carries no padding and still decrypts, which shows that decryption
        // does not look for any.
        EXPECT_EQ(RyCrypto::aes(fromHex(c.cipher), key, false), plain);
    }
}

TEST(RyCryptoTest, AesAgreesWithOpensslCli)
{
    if (!OpensslCli::available())
        GTEST_SKIP() << "openssl command line not installed";
    OpensslCli cli;
    for (const std::size_t keySize : {16u, 24u, 32u}) {
        const Bytes key = counting(keySize);
        // The tool names ciphers by key bits: 24 bytes become "aes-192-ecb".
        const std::string cipherName = "aes-" + std::to_string(keySize * 8) + "-ecb";
        // Lengths sit on and around the block boundary, where the amount of padding jumps from 1
        // byte (15) to 16 (16) and back to 15 (17).
        for (const std::size_t length : {0u, 1u, 15u, 16u, 17u, 100u}) {
            SCOPED_TRACE(cipherName + ", " + std::to_string(length) + " bytes");
            const Bytes plain = counting(length);
            const Bytes ours = RyCrypto::aes(plain, key, true);
            Bytes theirs;
            ASSERT_TRUE(cli.run("enc -" + cipherName + " -K " + hexOf(key), plain, theirs));
            EXPECT_EQ(ours, theirs);
            Bytes back;
            // In this direction the tool checks and strips the padding itself, so getting the
            // plain bytes back also proves that the padding is well formed.
            ASSERT_TRUE(cli.run("enc -d -" + cipherName + " -K " + hexOf(key), ours, back));
            EXPECT_EQ(back, plain);
        }
    }
}

TEST(RyCryptoTest, AesPadsWholeBlocksAndChecksSizes)
{
    const Bytes key = counting(32);
    struct Case {
        std::size_t input;
        std::size_t output;
    };
    // Output is the next multiple of 16 above the input, never the input size itself: 15 gives 16,
    // 16 gives 32, 33 gives 48.
    for (const Case c : {Case{0, 16}, Case{15, 16}, Case{16, 32}, Case{33, 48}}) {
        SCOPED_TRACE(c.input);
        const Bytes encrypted = RyCrypto::aes(counting(c.input), key, true);
        EXPECT_EQ(encrypted.size(), c.output);
        const Bytes decrypted = RyCrypto::aes(encrypted, key, false);
        ASSERT_EQ(decrypted.size(), c.output);
        EXPECT_EQ(Bytes(decrypted.begin(), decrypted.begin() + static_cast<std::ptrdiff_t>(c.input)), counting(c.input));
        // Since the padding is kept, the last byte tells how many bytes to cut off: for 33 bytes
        // of input it is 48 - 33 = 15. Callers of the raw operation must do this themselves.
        EXPECT_EQ(decrypted.back(), c.output - c.input);
    }
    // Decrypting nothing gives nothing, although encrypting nothing gives a whole block of
    // padding.
    EXPECT_TRUE(RyCrypto::aes({}, key, false).empty());
    for (const std::size_t keySize : {16u, 24u, 32u})
        EXPECT_EQ(RyCrypto::aes(counting(5), counting(keySize), true).size(), 16u);

    const std::string keyText = "Invalid AES key size. Key must be 16, 24, or 32 bytes.";
    for (const std::size_t keySize : {0u, 15u, 20u, 33u}) {
        SCOPED_TRACE(keySize);
        expectThrowText<std::invalid_argument>([&] { RyCrypto::aes(counting(4), counting(keySize), true); }, keyText);
    }
    // Decryption needs whole blocks. A wrong input length is a runtime_error, unlike a wrong key
    // size, which is an invalid_argument.
    for (const std::size_t length : {1u, 15u, 17u}) {
        SCOPED_TRACE(length);
        expectThrowText<std::runtime_error>([&] { RyCrypto::aes(counting(length), key, false); },
                                            "Failed to decrypt data.");
    }
}

TEST(RyCryptoTest, TextOperationsMatchVectors)
{
    EXPECT_EQ(hexOf(deriveAesKey(bytesOf("k"))), "8256029e4e0005a0f1aab35d6120bd5938bc143f8eb805b7a55e0b1641eb5904");
    // An empty key text is hashed like other texts, so the result is the SHA-256 of no bytes and
    // still a valid 32-byte key.
    EXPECT_EQ(hexOf(deriveAesKey({})), kDigests[2].ofEmpty);
    const std::string key32 = "0123456789abcdef0123456789abcdef";
    // A key of exactly 32 bytes is returned unchanged, without hashing.
    EXPECT_EQ(deriveAesKey(bytesOf(key32)), bytesOf(key32));

    LogCapture log("ry.core.types.rystring");
    struct Case {
        const char* name;
        std::string plain;
        std::string key;
        std::string cipher;
    };
    // The texts fit in one block after padding, so each result is 16 bytes, or 24 base64
    // characters, even for the empty text.
    const Case cases[] = {
        {"short key text", "hello", "k", "DGUBWPFIP4x76+W3g/tCQw=="},
        {"32-byte key text used as is", "hello", key32, "pZwJZBLuy3mDACEQT4YTBw=="},
        {"empty text", "", "k", "/78NCDuMpdUTpRu4jqprOw=="},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Three ways to encrypt and three to decrypt must agree, so that text written through one
        // can be read through another.
        EXPECT_EQ(RyCrypto::encryptToBase64(c.plain, c.key), c.cipher);
        EXPECT_EQ(RyCrypto::encryptAES(c.plain, c.key), c.cipher);
        EXPECT_EQ(RyCrypto::decryptFromBase64(c.cipher, c.key), c.plain);
        EXPECT_EQ(RyCrypto::decryptAES(c.cipher, c.key), c.plain);
        EXPECT_EQ(RyString(c.plain).encryptAES(RyString(c.key)), c.cipher);
        EXPECT_EQ(RyString(c.cipher).decryptAES(RyString(c.key)), c.plain);
    }

    // A 20-byte key text is hashed, so it works where a 20-byte raw key does not.
    const std::string key20(20, 'q');
    // The explicit length goes past the inner NUL and also takes in the literal's closing one: 37
    // characters plus 1. Padding brings the 38 bytes to 48, which is three blocks.
    const std::string plain = std::string("multi-block text\0with NUL and \xff bytes", 38);
    const std::string cipher = RyCrypto::encryptAES(plain, key20);
    EXPECT_FALSE(cipher.empty());
    // The same text and key give the same cipher text, as nothing random enters the result. The
    // fixed vectors above depend on this.
    EXPECT_EQ(RyCrypto::encryptAES(plain, key20), cipher);
    EXPECT_EQ(RyCrypto::decryptAES(cipher, key20), plain);
    EXPECT_TRUE(log.take().empty());
}

TEST(RyCryptoTest, TextFailuresLogOneLineAndAnswerEmpty)
{
    LogCapture log("ry.core.types.rystring");
    struct Case {
        const char* name;
        std::string cipher;
        const char* line;
    };
    // In the first row four base64 characters carry three bytes, too few for a block. The other
    // two rows leave no bytes at all and are stopped earlier, with a different message.
    const Case cases[] = {
        {"not whole blocks", "Zm9v", "Decryption error: Failed to decrypt data."},
        {"empty cipher text", "", "Decryption error: Invalid data: empty."},
        {"nothing decodable", "-_-_", "Decryption error: Invalid data: empty."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(RyCrypto::decryptAES(c.cipher, "k"), "");
        EXPECT_EQ(RyString(c.cipher).decryptAES("k"), "");
        const std::vector<std::string> lines = log.take();
        // Two calls were made, so two lines means exactly one for each failure.
        ASSERT_EQ(lines.size(), 2u);
        for (const std::string& line : lines)
            EXPECT_NE(line.find(c.line), std::string::npos) << line;
    }
    // The base64 form throws the text that the AES form only logs, so callers must pick the one
    // whose way of failing they handle.
    expectThrowText<std::invalid_argument>([] { RyCrypto::decryptFromBase64("", "k"); }, "Invalid data: empty.");

    // A wrong key "succeeds": bytes come back, no line is written.
    const std::string cipher = RyCrypto::encryptAES("secret text", "right");
    const std::string wrong = RyCrypto::decryptAES(cipher, "wrong");
    EXPECT_NE(wrong, "secret text");
    // The wrong result is the same each time. Neither a returned text nor a silent log tells the
    // caller that the key was right.
    EXPECT_EQ(RyCrypto::decryptAES(cipher, "wrong"), wrong);
    EXPECT_TRUE(log.take().empty());
}

TEST(RyCryptoTest, ProviderStepFailuresThrowTheirText)
{
    // A null text means that the operation does not use the failing step and must still succeed:
    // digest faults leave AES working, and cipher faults leave hashing working.
    struct Case {
        const char* name;
        Fault fault;
        const char* hashText;
        const char* encryptText;
        const char* decryptText;
    };
    const Case cases[] = {
        {"open digest", Fault::OpenDigest, "Failed to open algorithm provider.", nullptr, nullptr},
        {"digest size", Fault::DigestSize, "Failed to get hash size.", nullptr, nullptr},
        {"create digest", Fault::CreateDigest, "Failed to create hash.", nullptr, nullptr},
        {"update digest", Fault::UpdateDigest, "Failed to hash data.", nullptr, nullptr},
        {"finish digest", Fault::FinishDigest, "Failed to finish hash.", nullptr, nullptr},
        {"open cipher", Fault::OpenCipher, nullptr, "Failed to open AES algorithm provider.",
         "Failed to open AES algorithm provider."},
        {"cipher mode", Fault::CipherMode, nullptr, "Failed to set AES chaining mode to ECB.",
         "Failed to set AES chaining mode to ECB."},
        {"block size", Fault::BlockSize, nullptr, "Failed to get AES block size.", "Failed to get AES block size."},
        {"set key", Fault::SetKey, nullptr, "Failed to generate AES key.", "Failed to generate AES key."},
        {"run cipher", Fault::RunCipher, nullptr, "Failed to encrypt data.", "Failed to decrypt data."},
    };
    const Bytes key = counting(32);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ry::plat::fake::FaultyCryptoProvider provider(c.fault);
        if (c.hashText) {
            expectThrowText<std::runtime_error>([&] { RyCrypto::hash(bytesOf("abc"), RyCrypto::Sha1, provider); },
                                                c.hashText);
        } else {
            EXPECT_EQ(hexOf(RyCrypto::hash(bytesOf("abc"), RyCrypto::Sha1, provider)), kDigests[1].ofAbc);
        }
        if (c.encryptText) {
            // Three bytes to encrypt and one whole block to decrypt are valid inputs with a valid
            // key, so only the provider's fault can cause the exception.
            expectThrowText<std::runtime_error>([&] { RyCrypto::aes(counting(3), key, true, provider); },
                                                c.encryptText);
            expectThrowText<std::runtime_error>([&] { RyCrypto::aes(counting(16), key, false, provider); },
                                                c.decryptText);
        } else {
            EXPECT_EQ(RyCrypto::aes(counting(3), key, true, provider), RyCrypto::aes(counting(3), key, true));
        }
    }

    // The key size is checked after the provider steps, before the key is set.
    ry::plat::fake::FaultyCryptoProvider modeFails(Fault::CipherMode);
    // The 20-byte key is wrong as well, so two errors compete. Setting the mode comes before the
    // size check, and the provider's error is the one reported.
    expectThrowText<std::runtime_error>([&] { RyCrypto::aes(counting(3), counting(20), true, modeFails); },
                                        "Failed to set AES chaining mode to ECB.");
    ry::plat::fake::FaultyCryptoProvider keyFails(Fault::SetKey);
    // Here the size check comes first: the key never reaches the failing step, and the exception
    // type changes to invalid_argument.
    expectThrowText<std::invalid_argument>([&] { RyCrypto::aes(counting(3), counting(20), true, keyFails); },
                                           "Invalid AES key size. Key must be 16, 24, or 32 bytes.");
}

TEST(RyCryptoTest, ConstantTimeEqualsComparesLengthAndEveryByte)
{
    struct Row {
        const char* name;
        std::string a;
        std::string b;
        bool equal;
    };
    // Differences at the first byte, at the last byte and in length alone are separate rows, since
    // a comparison that stops early or trusts a NUL would miss one of them.
    const Row rows[] = {
        {"both empty", "", "", true},
        {"same", "change-me", "change-me", true},
        {"embedded NUL", std::string("a\0b", 3), std::string("a\0b", 3), true},
        {"empty against text", "", "T", false},
        {"prefix", "change", "change-me", false},
        {"longer with trailing NUL", std::string("T\0", 2), "T", false},
        {"last byte", "change-mf", "change-me", false},
        {"first byte", "dhange-me", "change-me", false},
        {"letter case", "t", "T", false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(RyCrypto::constantTimeEquals(row.a, row.b), row.equal);
        // Swapping the arguments must not change the answer, which matters when the lengths
        // differ. Only results are checked here; the time taken is not measured.
        EXPECT_EQ(RyCrypto::constantTimeEquals(row.b, row.a), row.equal);
    }
}
