/*
 * Checks the binary side of RyFile on real files: opening by numeric mode, reading, seeking,
 * copying in chunks and creating a file exclusively. Each test has a temporary folder from the
 * fixture, writes its input there and reads results back with a separate helper, so that RyFile
 * does not vouch for itself. Where a log line is expected, a capture limited to one category is
 * set up before the call. Steps within a test share the folder, and some rely on what earlier ones
 * left there.
 */
#include "core/io/RyFile.h"

#include "core/platform/TempFolder.h"
#include "core/types/CapturedLogLines.h"
#include "support/files/TestFiles.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

constexpr const char* kBinaryCategory = "ry.core.io.ryfile";

using ry::test::readFile;
using ry::test::writeFile;

bool exists(const std::string& path)
{
    // The error code keeps a failed lookup from throwing. symlink_status does not follow links, so
    // even a dangling link counts as existing.
    std::error_code ec;
    return std::filesystem::exists(std::filesystem::symlink_status(path, ec));
}

class RyFileBinaryTest : public ::testing::Test {
protected:
    TempFolder temp;
    std::string path(const std::string& name) const { return temp / name; }
};

TEST_F(RyFileBinaryTest, EdgeCases)
{
    writeFile(path("four"), "abcd");
    std::filesystem::create_directory(path("folder"));
    writeFile(path("name"), "payload");
    writeFile(path("empty"), "");
    struct Case {
        const char* name;
        std::function<void(CapturedLogLines&)> run;
    };
    // The actions run in list order on one folder. Several of them use the file "four" and expect
    // its four bytes, so none may change it.
    const std::vector<Case> cases = {
        {"a missing folder gives false and keeps the recorded mode",
         [&](CapturedLogLines&) {
             RyFile f(RyString(path("missing/x")));
             EXPECT_FALSE(f.openBinary(1));
             // 0 is also what a file that was never opened reports. The second half therefore
             // records 2 first, which cannot be mistaken for it.
             EXPECT_EQ(f.openMode(), 0);
             std::filesystem::create_directory(path("gone"));
             RyFile g(RyString(path("gone/x")));
             ASSERT_TRUE(g.openBinary(2));
             g.close();
             // Taking the folder away makes the same object fail on its next open.
             std::filesystem::remove_all(path("gone"));
             EXPECT_FALSE(g.openBinary(1));
             EXPECT_EQ(g.openMode(), 2);
         }},
        {"an empty path logs the unaccented text",
         [&](CapturedLogLines& log) {
             RyFile f(RyString(""));
             EXPECT_FALSE(f.openBinary(0));
             // openBinary() logs this text without accents, while open() logs it with them.
             EXPECT_TRUE(log.onlyLineContains("[ERROR] [ry.core.io.ryfile] Chemin du fichier non defini."));
         }},
        {"read(10) on 4 bytes gives 4, then empty; a huge request gives the same",
         [&](CapturedLogLines&) {
             RyFile f(RyString(path("four")));
             ASSERT_TRUE(f.openBinary(0));
             EXPECT_EQ(f.read(10).toStdString(), "abcd");
             EXPECT_EQ(f.read(10).toStdString(), "");
             // The seek has to work after a read has already run into the end of the file.
             f.seek(0);
             // Asks for 1 GiB of a 4-byte file: the result is as long as what was there, not as
             // what was asked for.
             EXPECT_EQ(f.read(std::int64_t{1} << 30).toStdString(), "abcd");
             f.seek(2);
             EXPECT_EQ(f.read(1).toStdString(), "c");
         }},
        {"read(1) after openBinary(2) throws",
         [&](CapturedLogLines&) {
             RyFile f(RyString(path("four")));
             ASSERT_TRUE(f.openBinary(2));
             try {
                 f.read(1);
                 // Reached only if read() did not throw. The try block is written out to compare
                 // the message, since EXPECT_THROW checks only the type.
                 ADD_FAILURE() << "no exception";
             } catch (const std::runtime_error& e) {
                 EXPECT_STREQ(e.what(), "Fichier non ouvert en mode lecture.");
             }
             EXPECT_TRUE(f.isOpen());
         }},
        {"seek on a closed file throws",
         [&](CapturedLogLines&) {
             RyFile f(RyString(path("four")));
             try {
                 f.seek(0);
                 ADD_FAILURE() << "no exception";
             } catch (const std::runtime_error& e) {
                 EXPECT_STREQ(e.what(), "Fichier non ouvert.");
             }
         }},
        {"an open file answers false and stays open",
         [&](CapturedLogLines&) {
             RyFile f(RyString(path("four")));
             ASSERT_TRUE(f.openBinary(0));
             EXPECT_FALSE(f.openBinary(1));
             EXPECT_EQ(f.openMode(), 0);
             // The refused open must not have touched the file, which opening for writing could
             // have emptied.
             EXPECT_EQ(readFile(path("four")), "abcd");
         }},
        {"a copy into a folder without and with a trailing slash gives folder/name",
         [&](CapturedLogLines&) {
             EXPECT_TRUE(RyFile::copyByChunk(RyString(path("name")), RyString(path("folder")), false, 64));
             EXPECT_EQ(readFile(path("folder/name")), "payload");
             // Removed so that the second copy cannot pass on the file the first one left.
             std::filesystem::remove(path("folder/name"));
             EXPECT_TRUE(RyFile::copyByChunk(RyString(path("name")), RyString(path("folder/")), true, 1));
             EXPECT_EQ(readFile(path("folder/name")), "payload");
             // On this system a backslash is an ordinary character in a file name, so joining with
             // one would create this file beside the folder.
             EXPECT_FALSE(exists(path("folder\\name")));
         }},
        {"an empty source gives an empty destination",
         [&](CapturedLogLines&) {
             EXPECT_TRUE(RyFile::copyByChunk(RyString(path("empty")), RyString(path("empty.copy")), false, 4));
             EXPECT_TRUE(exists(path("empty.copy")));
             EXPECT_EQ(readFile(path("empty.copy")), "");
         }},
        {"a missing source creates nothing",
         [&](CapturedLogLines& log) {
             EXPECT_FALSE(RyFile::copyByChunk(RyString(path("nothing")), RyString(path("nothing.copy")), false, 4));
             // A destination created before the source is known to open would be left behind
             // empty.
             EXPECT_FALSE(exists(path("nothing.copy")));
             EXPECT_TRUE(log.onlyLineContains("Failed to open source file: " + path("nothing")));
         }},
        {"a copy over several chunks keeps every byte",
         [&](CapturedLogLines&) {
             // i * 7 cut to one byte runs through all 256 values before it repeats, as 7 and 256
             // share no factor. The data thus holds NULs and line ends, and a lost byte shifts all
             // that follow.
             std::string big(5000, '\0');
             for (std::size_t i = 0; i < big.size(); ++i)
                 big[i] = static_cast<char>(i * 7);
             writeFile(path("big"), big);
             EXPECT_TRUE(RyFile::copyByChunk(RyString(path("big")), RyString(path("big.copy")), false, 1));
             EXPECT_EQ(readFile(path("big.copy")), big);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // One capture for each case, so a line logged by one cannot count in the next.
        CapturedLogLines log(kBinaryCategory);
        c.run(log);
    }
}

TEST_F(RyFileBinaryTest, ModeBits)
{
    // The blocks work on this one file in turn: it becomes "xyz!" in the second and "q" in the
    // last, so their order matters.
    writeFile(path("data"), "xyz");
    {
        SCOPED_TRACE("3: read and write");
        RyFile missing(RyString(path("absent")));
        // Mode 3 neither creates a missing file nor, as shown below, empties an existing one.
        EXPECT_FALSE(missing.openBinary(3));
        EXPECT_FALSE(exists(path("absent")));
        RyFile f(RyString(path("data")));
        ASSERT_TRUE(f.openBinary(3));
        EXPECT_EQ(f.openMode(), 3);
        f.close();
        EXPECT_EQ(readFile(path("data")), "xyz");
    }
    {
        SCOPED_TRACE("9: read and append");
        CapturedLogLines log(kBinaryCategory);
        RyFile f(RyString(path("data")));
        // This mode logs a line and opens all the same: writes go to the end of the file, and
        // reads throw.
        ASSERT_TRUE(f.openBinary(9));
        EXPECT_TRUE(log.onlyLineContains("Mode d'ouverture invalide."));
        EXPECT_EQ(f.openMode(), 9);
        f.write(RyString("!"));
        EXPECT_THROW(f.read(1), std::runtime_error);
        f.close();
        EXPECT_EQ(readFile(path("data")), "xyz!");
    }
    {
        SCOPED_TRACE("16: truncate alone");
        RyFile f(RyString(path("data")));
        ASSERT_TRUE(f.openBinary(0));
        f.close();
        EXPECT_FALSE(f.openBinary(16));
        EXPECT_EQ(f.openMode(), 0);
        EXPECT_EQ(readFile(path("data")), "xyz!");
    }
    {
        SCOPED_TRACE("6: write at end truncates as plain write does");
        RyFile f(RyString(path("data")));
        ASSERT_TRUE(f.openBinary(6));
        f.write(RyString("q"));
        f.close();
        EXPECT_EQ(readFile(path("data")), "q");
    }
}

TEST_F(RyFileBinaryTest, CopyFailures)
{
    std::filesystem::create_directory(path("d"));
    writeFile(path("d/f"), "keep me");
    // A second name for the same file, with nothing in the path to show it.
    ASSERT_EQ(::link(path("d/f").c_str(), path("d/hard").c_str()), 0);
    struct Case {
        const char* name;
        std::string destination;
    };
    // Comparing the paths as text would catch only the first case. The folder stands for d/f by
    // the folder/name rule. Each has to be refused before the destination is opened for writing,
    // as that would empty the source.
    const std::vector<Case> cases = {
        {"the same path", path("d/f")},
        {"through d/./f", path("d/./f")},
        {"through a hard link", path("d/hard")},
        {"the folder holding it", path("d")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CapturedLogLines log(kBinaryCategory);
        EXPECT_FALSE(RyFile::copyByChunk(RyString(path("d/f")), RyString(c.destination), false, 64));
        EXPECT_EQ(log.count(), 1u);
        EXPECT_TRUE(log.onlyLineContains("Failed to open destination file: "));
        EXPECT_EQ(readFile(path("d/f")), "keep me");
    }
    // On Linux /dev/full opens normally and fails writes for lack of space, so the copying fails
    // here and not the opening.
    if (exists("/dev/full")) {
        SCOPED_TRACE("a full device");
        CapturedLogLines log(kBinaryCategory);
        EXPECT_FALSE(RyFile::copyByChunk(RyString(path("d/f")), RyString("/dev/full"), false, 64));
        EXPECT_TRUE(
            log.onlyLineContains("Error occurred during file copy from " + path("d/f") + " to /dev/full"));
    }
}

TEST_F(RyFileBinaryTest, PathsWithNulAndExclusiveOpen)
{
    // The NUL is added as a one-character string, since a literal would end at it. A system call
    // given this path would stop at the NUL and act on "abc", so both blocks check that no such
    // file appears.
    const std::string withNul = path("abc") + std::string(1, '\0') + "def";
    {
        SCOPED_TRACE("openBinary with a NUL");
        // Braces are needed: with parentheses this would declare a function with a parameter named
        // withNul.
        RyFile f{RyString(withNul)};
        EXPECT_FALSE(f.openBinary(1));
        EXPECT_FALSE(exists(path("abc")));
    }
    {
        SCOPED_TRACE("copyByChunk with a NUL");
        writeFile(path("src"), "s");
        CapturedLogLines log(kBinaryCategory);
        EXPECT_FALSE(RyFile::copyByChunk(RyString(path("src")), RyString(withNul), false, 4));
        EXPECT_TRUE(log.onlyLineContains("Failed to open destination file: "));
        EXPECT_FALSE(exists(path("abc")));
    }
    {
        SCOPED_TRACE("openBinaryExclusive");
        RyFile f(RyString(path("spool")));
        ASSERT_TRUE(f.openBinaryExclusive());
        EXPECT_EQ(f.openMode(), 1);
        EXPECT_TRUE(f.write(RyString("part")));
        f.close();
        EXPECT_EQ(readFile(path("spool")), "part");
        // Only the owner may read and write the file, 0600 in octal. The mask leaves just the nine
        // permission bits.
        EXPECT_EQ(std::filesystem::status(path("spool")).permissions() & std::filesystem::perms::all,
                  std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
        RyFile again(RyString(path("spool")));
        EXPECT_FALSE(again.openBinaryExclusive());
        EXPECT_EQ(readFile(path("spool")), "part");
        // The target is the "src" written in the block above. The link itself counts as an
        // existing name, so the open fails and does not reach through to the target.
        std::filesystem::create_symlink(path("src"), path("link"));
        RyFile viaLink(RyString(path("link")));
        EXPECT_FALSE(viaLink.openBinaryExclusive());
        EXPECT_EQ(readFile(path("src")), "s");
    }
}

}  // namespace
