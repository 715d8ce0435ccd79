/*
 * Seals secrets with a master key kept in a file under the data folder and checks when the blobs
 * open again. Sealing creates the key on first use and reuses it afterwards; opening never creates
 * one. Two kinds of refusal are kept apart: Failed when the blob does not open, including when no
 * key exists, and Unavailable when the folder or the key file itself cannot be used. The tests
 * also cover key file permissions, several processes creating the key at once, and wiping of
 * strings.
 */
#include "core/platform/crypto/SecretProtector.h"

#include "core/platform/TempFolder.h"

#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

using namespace ry::plat;

namespace {

// Has to be the same for sealing and opening; a blob sealed with this text does not open with
// another.
constexpr const char* kEntropy = "HALVO|HalvoVpnAgent|userSession";

// Gives a test its own temporary folder, while the protector is the one shared by the process. The
// data folder inside is not created here, so the first protect call has to make it along with the
// key.
class SecretProtectorTest : public ::testing::Test {
protected:
    SecretProtector& protector = SecretProtector::system();
    TempFolder temp;

    std::string data() const { return temp / "data"; }
    std::string keyPath() const { return data() + "/RyVolt/master.key"; }

    // A failed protect is recorded but does not stop the test, so the caller may go on with an
    // unusable blob.
    std::string seal(std::string_view plain, std::string_view entropy = kEntropy)
    {
        std::string blob;
        EXPECT_EQ(protector.protect(data(), plain, entropy, blob), SecretOutcome::Ok);
        return blob;
    }

    // Uses lstat, so a symbolic link is judged by itself and not by its target. A missing file
    // gives 0, which matches no mode the tests expect.
    static mode_t modeOf(const std::string& path)
    {
        struct stat st {};
        return ::lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
    }
    static bool exists(const std::string& path)
    {
        struct stat st {};
        return ::lstat(path.c_str(), &st) == 0;
    }
    static void writeBytes(const std::string& path, const std::string& bytes)
    {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out << bytes;
    }
};

}  // namespace

TEST_F(SecretProtectorTest, RoundTripAndBlobLayout)
{
    for (const std::string& plain : {std::string(), std::string("token-value"), std::string(1000, 'z'),
                                    std::string("nul\0inside", 10)}) {
        SCOPED_TRACE(plain.size());
        const std::string blob = seal(plain);
        // The fixed 32 bytes are a 4-byte magic, a nonce from offset 4 to 15 and a 16-byte tag at
        // the end. The ciphertext between them is as long as the plain text, so "token-value"
        // gives 43 bytes.
        ASSERT_EQ(blob.size(), 32 + plain.size());
        EXPECT_EQ(blob.substr(0, 4), "RYV1");
        // An empty string is found at position 0 of any blob, so the search would fail for it.
        if (!plain.empty()) {
            EXPECT_EQ(blob.find(plain), std::string::npos);
        }
        std::string back = "stale content";
        ASSERT_EQ(protector.unprotect(data(), blob, kEntropy, back), SecretOutcome::Ok);
        EXPECT_EQ(back, plain);
    }
}

TEST_F(SecretProtectorTest, SameSecretSealsDifferentlyEachTime)
{
    // Key, entropy and plain text are equal in both calls, so the blobs can differ only through
    // what is drawn anew for each one.
    EXPECT_NE(seal("same"), seal("same"));
}

TEST_F(SecretProtectorTest, MasterKeyIsMadeOncePrivately)
{
    const std::string first = seal("a");
    EXPECT_EQ(modeOf(data() + "/RyVolt"), 0700u);
    EXPECT_EQ(modeOf(keyPath()), 0600u);
    struct stat st {};
    ASSERT_EQ(::stat(keyPath().c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 32);
    std::ifstream in(keyPath(), std::ios::binary);
    std::ostringstream before;
    before << in.rdbuf();
    // The second seal finds a key in place and must leave its bytes as they are.
    seal("b");
    std::ifstream again(keyPath(), std::ios::binary);
    std::ostringstream after;
    after << again.rdbuf();
    EXPECT_EQ(before.str(), after.str());
    // Only the key remains in its folder: the temporary name is gone.
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(data() + "/RyVolt"))
        names.push_back(entry.path().filename().string());
    EXPECT_EQ(names, std::vector<std::string>{"master.key"});
}

TEST_F(SecretProtectorTest, BlobsThatDoNotOpen)
{
    const std::string blob = seal("the secret");
    struct Row {
        const char* name;
        std::string blob;
        std::string entropy;
    };
    auto flipped = [&](std::size_t at) {
        std::string b = blob;
        // Flipping one bit always changes the byte, whatever random value it had.
        b[at] = static_cast<char>(b[at] ^ 0x01);
        return b;
    };
    // The plain text has 10 bytes, so the blob has 42: offset 16 is the first ciphertext byte and
    // 41 the last of the tag. The 20-byte cut is shorter than the fixed 32, while the cut by one
    // is long enough but shifts where the tag is read.
    const Row rows[] = {
        {"other entropy", blob, "HALVO|HalvoVpnAgent|other"},
        {"empty entropy", blob, ""},
        {"magic flipped", flipped(0), kEntropy},
        {"nonce flipped", flipped(4), kEntropy},
        {"ciphertext flipped", flipped(16), kEntropy},
        {"tag flipped", flipped(blob.size() - 1), kEntropy},
        {"cut to 20 bytes", blob.substr(0, 20), kEntropy},
        {"cut by one", blob.substr(0, blob.size() - 1), kEntropy},
        {"empty", "", kEntropy},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Filled beforehand, because a failure must also empty the output and not leave old text
        // that looks like a result.
        std::string out = "left over";
        EXPECT_EQ(protector.unprotect(data(), row.blob, row.entropy, out), SecretOutcome::Failed);
        EXPECT_TRUE(out.empty());
    }
}

TEST_F(SecretProtectorTest, AnotherKeyDoesNotOpenTheBlob)
{
    const std::string blob = seal("x");
    ASSERT_EQ(::unlink(keyPath().c_str()), 0);
    seal("y");  // makes a fresh key
    std::string out;
    // The new key is itself in order, so the answer is Failed and not Unavailable.
    EXPECT_EQ(protector.unprotect(data(), blob, kEntropy, out), SecretOutcome::Failed);
}

TEST_F(SecretProtectorTest, NoKeyAtAllFailsWithoutMakingOne)
{
    std::string out;
    EXPECT_EQ(protector.unprotect(data(), std::string(40, 'R'), kEntropy, out), SecretOutcome::Failed);
    EXPECT_FALSE(exists(keyPath()));
    EXPECT_FALSE(exists(data()));
}

TEST_F(SecretProtectorTest, EmptyDataFolderIsUnavailable)
{
    std::string blob = "old";
    EXPECT_EQ(protector.protect("", "x", kEntropy, blob), SecretOutcome::Unavailable);
    EXPECT_TRUE(blob.empty());
    std::string out = "old";
    EXPECT_EQ(protector.unprotect("", std::string(40, 'R'), kEntropy, out), SecretOutcome::Unavailable);
    EXPECT_TRUE(out.empty());
}

TEST_F(SecretProtectorTest, KeyFailingTheChecksIsRefusedAndLeftAlone)
{
    // Holds one way to damage a good key. The lambdas capture nothing, which lets them convert to
    // a plain function pointer.
    struct Row {
        const char* name;
        void (*spoil)(const std::string& key);
    };
    // Each row breaks one thing: the mode, the length of 32 or the file type. The link's target is
    // still a private key of the right size, so the link alone must cause the refusal.
    const Row rows[] = {
        {"readable by others (0644)", [](const std::string& key) { ::chmod(key.c_str(), 0644); }},
        {"group readable (0640)", [](const std::string& key) { ::chmod(key.c_str(), 0640); }},
        {"31 bytes", [](const std::string& key) { ::truncate(key.c_str(), 31); }},
        {"33 bytes", [](const std::string& key) { ::truncate(key.c_str(), 33); }},
        {"symbolic link to a good key",
         [](const std::string& key) {
             ::rename(key.c_str(), (key + ".real").c_str());
             ::symlink((key + ".real").c_str(), key.c_str());
         }},
        {"a directory",
         [](const std::string& key) {
             ::unlink(key.c_str());
             ::mkdir(key.c_str(), 0700);
         }},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Every row needs its own folder, since the spoiled key stays in place and would block the
        // next one.
        TempFolder fresh;
        const std::string folder = fresh / "data";
        const std::string key = folder + "/RyVolt/master.key";
        std::string blob;
        ASSERT_EQ(protector.protect(folder, "s", kEntropy, blob), SecretOutcome::Ok);
        row.spoil(key);
        struct stat before {};
        ASSERT_EQ(::lstat(key.c_str(), &before), 0);

        std::string again = "old";
        // Replacing the bad key would look helpful, but blobs sealed under the old one could then
        // never be opened.
        EXPECT_EQ(protector.protect(folder, "s", kEntropy, again), SecretOutcome::Unavailable);
        EXPECT_TRUE(again.empty());
        std::string out = "old";
        EXPECT_EQ(protector.unprotect(folder, blob, kEntropy, out), SecretOutcome::Unavailable);
        EXPECT_TRUE(out.empty());

        struct stat after {};
        // Compared by lstat, so in the link row it is the link that must be unchanged.
        ASSERT_EQ(::lstat(key.c_str(), &after), 0);
        EXPECT_EQ(after.st_mode, before.st_mode);
        EXPECT_EQ(after.st_size, before.st_size);
    }
}

TEST_F(SecretProtectorTest, KeyOwnedByAnotherUserIsRefused)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "changing a file's owner needs root";
    const std::string blob = seal("s");
    // Mode and size stay right, so only the owner can be the reason for the refusal.
    ASSERT_EQ(::chown(keyPath().c_str(), 65534, 65534), 0);
    std::string again;
    EXPECT_EQ(protector.protect(data(), "s", kEntropy, again), SecretOutcome::Unavailable);
    std::string out;
    EXPECT_EQ(protector.unprotect(data(), blob, kEntropy, out), SecretOutcome::Unavailable);
}

TEST_F(SecretProtectorTest, ProcessesRacingOnAFreshFolderShareOneKey)
{
    constexpr int kChildren = 6;
    int gate[2];
    // Serves as a starting gate: nothing is ever written, and the children wait for end of file.
    ASSERT_EQ(::pipe2(gate, O_CLOEXEC), 0);
    std::vector<pid_t> children;
    for (int i = 0; i < kChildren; ++i) {
        const pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            ::close(gate[1]);
            char go;
            // Returns 0 once the last write end is closed. The child closed its own copy first, or
            // it would wait for itself for ever.
            if (::read(gate[0], &go, 1) != 0)
                ::_exit(3);
            std::string blob;
            const std::string plain = "secret-" + std::to_string(i);
            // Leaves through _exit, so the child's copy of the fixture is not torn down while the
            // parent and the other children still use the folder. The exit codes tell the steps
            // apart: 3 for the gate, 1 for sealing, 2 for writing the blob.
            if (SecretProtector::system().protect(data(), plain, kEntropy, blob) != SecretOutcome::Ok)
                ::_exit(1);
            std::ofstream out(temp / ("blob" + std::to_string(i)), std::ios::binary);
            out << blob;
            // Closed by hand because _exit does not flush streams; a failed write then shows in
            // the stream state tested next.
            out.close();
            ::_exit(out ? 0 : 2);
        }
        children.push_back(pid);
    }
    ::close(gate[0]);
    ::close(gate[1]);  // every child starts at once
    for (pid_t pid : children) {
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    }
    for (int i = 0; i < kChildren; ++i) {
        SCOPED_TRACE(i);
        std::ifstream in(temp / ("blob" + std::to_string(i)), std::ios::binary);
        std::ostringstream blob;
        blob << in.rdbuf();
        std::string out;
        // Opens each blob with the one key that remained. A child that had sealed with a key of
        // its own that lost the race would fail here.
        ASSERT_EQ(protector.unprotect(data(), blob.str(), kEntropy, out), SecretOutcome::Ok);
        EXPECT_EQ(out, "secret-" + std::to_string(i));
    }
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(data() + "/RyVolt"))
        names.push_back(entry.path().filename().string());
    EXPECT_EQ(names, std::vector<std::string>{"master.key"});
}

TEST_F(SecretProtectorTest, SecureWipeEmptiesAndKeepsTheBuffer)
{
    // At 100 characters the text lies on the heap, not inside the string object. Shrinking to 3
    // leaves old content behind the size, so a wipe of size() bytes alone would miss it.
    std::string text(100, 'k');
    const char* buffer = text.data();
    text.resize(3);
    secureWipe(text);
    EXPECT_TRUE(text.empty());
    ASSERT_EQ(text.data(), buffer);
    // Past the size, inside the same allocation: the earlier content is gone.
    EXPECT_EQ(std::string(buffer, 100), std::string(100, '\0'));
}
