/*
 * Checks RyFile's plain open, read and write calls, its log messages and its path helpers on real
 * files in a temporary folder. The typical path is to open in a named mode, act, close, and
 * compare the bytes on disk through a helper outside RyFile. Failures show as false or an empty
 * result, and captures set up just before the calls tell whether a reason was logged. The
 * descriptor test goes below the class and looks the open files up in /proc.
 */
#include "core/io/RyFile.h"

#include "core/platform/TempFolder.h"
#include "core/types/CapturedLogLines.h"
#include "core/types/RyByteArray.h"
#include "support/files/TestFiles.h"

#include <climits>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <memory>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

constexpr const char* kFileCategory = "ry.core.io.ryfile";

using ry::test::readFile;
using ry::test::writeFile;

// The descriptors of this process open on `path`, with their close-on-exec
// flag.
std::vector<std::pair<int, bool>> descriptorsOn(const std::string& path)
{
    std::vector<std::pair<int, bool>> found;
    // Linux lists each open descriptor here as a link to its file. The link gives the resolved
    // path, so the caller has to pass a canonical one.
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        char target[PATH_MAX];
        // readlink adds no terminating NUL, so the text is built from the returned length. Entries
        // that cannot be read are passed over.
        const ssize_t n = ::readlink(entry.path().c_str(), target, sizeof target - 1);
        if (n <= 0 || std::string(target, static_cast<std::size_t>(n)) != path)
            continue;
        const int fd = std::stoi(entry.path().filename().string());
        const int flags = ::fcntl(fd, F_GETFD);
        // A failed fcntl counts as a missing flag, so it makes the test fail, not pass.
        found.emplace_back(fd, flags >= 0 && (flags & FD_CLOEXEC) != 0);
    }
    return found;
}

class RyFileTest : public ::testing::Test {
protected:
    TempFolder temp;
    std::string path(const char* name) const { return temp / name; }
};

}  // namespace

TEST_F(RyFileTest, ClassNames)
{
    RyFile file(RyString("x"));
    EXPECT_EQ(file.className(), "RyFile");
    EXPECT_EQ(file.classHierarchy(), (RyList<RyString>{"RyFile", "RyIODevice", "RyObject"}));
    RyIODevice device;
    EXPECT_EQ(device.className(), "RyIODevice");
}

TEST_F(RyFileTest, Modes)
{
    const std::string name = path("data.txt");
    writeFile(name, "old");
    // Braces keep this from being read as the declaration of a function with a parameter called
    // name.
    RyFile file{RyString(name)};

    // Append keeps what is there.
    ASSERT_TRUE(file.open(RyFile::Append));
    EXPECT_TRUE(file.isOpen());
    EXPECT_TRUE(file.write(RyString("+more")));
    file.close();
    EXPECT_EQ(readFile(name), "old+more");

    // Write empties the file.
    ASSERT_TRUE(file.open(RyFile::Write));
    // Checked before any write: the opening itself empties the file.
    EXPECT_EQ(readFile(name), "");
    // An empty byte array on a good stream: true, nothing written.
    EXPECT_TRUE(file.write(RyByteArray()));
    // No CR/LF translation: three bytes on disk.
    EXPECT_TRUE(file.write(RyString("a\nb")));
    file.close();
    EXPECT_EQ(readFile(name), "a\nb");

    // After close: writes fail, reads give nothing.
    EXPECT_FALSE(file.write(RyString("late")));
    EXPECT_EQ(file.readAll(), "");

    ASSERT_TRUE(file.open(RyFile::Read));
    // The device read is the file's binary read.
    EXPECT_EQ(static_cast<RyIODevice&>(file).read(2), "a\n");
    // Goes on from where the device read stopped: two of the three bytes are gone, and "b" is
    // left.
    EXPECT_EQ(file.readAll(), "b");
    file.close();

    // An invalid mode opens nothing.
    {
        CapturedLogLines log(kFileCategory);
        // The file is closed at this point, which matters: on an open one the mode is not looked
        // at and nothing is logged.
        EXPECT_FALSE(file.open(5));
        EXPECT_FALSE(file.isOpen());
        EXPECT_TRUE(log.onlyLineContains("Mode d'ouverture invalide."));
    }

    // Read needs an existing file.
    RyFile missing{RyString(path("missing.txt"))};
    EXPECT_FALSE(missing.open(RyFile::Read));
    EXPECT_FALSE(missing.isOpen());
    // Nor can a folder be opened as a file.
    RyFile folder{RyString(temp.path())};
    EXPECT_FALSE(folder.open(RyFile::Read));
}

TEST_F(RyFileTest, ByteWritesKeepEveryByte)
{
    const std::string name = path("bytes.bin");
    RyFile file{RyString(name)};
    ASSERT_TRUE(file.open(RyFile::Write));
    // The length is given because the literal starts with a NUL and would otherwise make an empty
    // string.
    const std::string bytes("\0\r\n\xff", 4);
    EXPECT_TRUE(file.write(RyByteArray(bytes.data(), bytes.size())));
    file.close();
    EXPECT_EQ(readFile(name), bytes);
}

TEST_F(RyFileTest, LogLines)
{
    const std::string name = path("log.txt");
    writeFile(name, "content");
    struct Row {
        const char* name;
        int mode;
        // A plain function pointer is enough, as the actions capture nothing and get the file as
        // their argument.
        void (*action)(RyFile& file);
        const char* expected;  // null: nothing logged
    };
    // The byte write logs "ecriture" and the text write "écriture". That literal is split after
    // the é because c is also a hex digit and would be drawn into the escape.
    const Row rows[] = {
        {"readAll on a file opened for writing", RyFile::Write, [](RyFile& f) { EXPECT_EQ(f.readAll(), ""); },
         "Fichier non ouvert en mode lecture."},
        {"byte write on a file opened for reading", RyFile::Read,
         [](RyFile& f) { EXPECT_FALSE(f.write(RyByteArray("x", 1))); }, "Fichier non ouvert en mode ecriture."},
        {"text write on a file opened for reading", RyFile::Read,
         [](RyFile& f) { EXPECT_FALSE(f.write(RyString("x"))); }, "Fichier non ouvert en mode \xc3\xa9" "criture."},
        {"readAll on a file opened for reading", RyFile::Read,
         [](RyFile& f) { EXPECT_EQ(f.readAll(), "content"); }, nullptr},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Opening for writing empties the file, so it is filled again for each row.
        writeFile(name, "content");
        RyFile file{RyString(name)};
        ASSERT_TRUE(file.open(row.mode));
        // Set up after the opening, so that only lines from the action are counted.
        CapturedLogLines log(kFileCategory);
        row.action(file);
        if (row.expected) {
            EXPECT_TRUE(log.onlyLineContains(row.expected)) << log.count();
        } else {
            EXPECT_EQ(log.count(), 0u);
        }
    }

    {
        SCOPED_TRACE("never opened");
        RyFile file{RyString(name)};
        CapturedLogLines log(kFileCategory);
        EXPECT_EQ(file.readAll(), "");
        // readAll() on a file that was never opened is silent, while a write in the same state
        // logs one line.
        EXPECT_EQ(log.count(), 0u);
        EXPECT_FALSE(file.write(RyString("x")));
        EXPECT_EQ(log.count(), 1u);
    }
    {
        SCOPED_TRACE("empty path");
        RyFile file{RyString()};
        CapturedLogLines log(kFileCategory);
        EXPECT_FALSE(file.open(RyFile::Write));
        EXPECT_TRUE(log.onlyLineContains("Chemin du fichier non d\xc3\xa9" "fini."));
    }
}

TEST_F(RyFileTest, SecondOpenIsRefusedAndTheFirstFileStays)
{
    const std::string first = path("a.txt");
    RyFile file{RyString(first)};
    ASSERT_TRUE(file.open(RyFile::Write));
    CapturedLogLines log(kFileCategory);
    EXPECT_FALSE(file.open(RyFile::Read));
    // 7 is refused without a log line about the mode, because the open state is checked first.
    EXPECT_FALSE(file.open(7));
    EXPECT_EQ(log.count(), 0u);
    EXPECT_TRUE(file.isOpen());
    EXPECT_EQ(file.openMode(), RyFile::Write);
    EXPECT_TRUE(file.write(RyString("still A")));
    file.close();
    EXPECT_EQ(readFile(first), "still A");
}

TEST_F(RyFileTest, DescriptorIsCloseOnExecAndGoesWithTheFile)
{
    // The temporary folder may itself be reached through a link, and the comparison in
    // descriptorsOn() is exact.
    const std::string name = std::filesystem::canonical(temp.path()).string() + "/fd.txt";
    writeFile(name, "x");
    {
        RyFile reading{RyString(name)};
        ASSERT_TRUE(reading.open(RyFile::Read));
        RyFile appending{RyString(name)};
        ASSERT_TRUE(appending.open(RyFile::Append));
        const auto open = descriptorsOn(name);
        // Both objects are open on one name, and each must have a descriptor of its own.
        ASSERT_EQ(open.size(), 2u);
        for (const auto& [fd, cloexec] : open) {
            SCOPED_TRACE(fd);
            EXPECT_TRUE(cloexec);
        }
    }
    // Neither file was closed by hand: leaving the block must be enough to release both
    // descriptors.
    EXPECT_TRUE(descriptorsOn(name).empty());
}

TEST_F(RyFileTest, GetDirectory)
{
    struct Row {
        const char* path;
        const char* expected;
    };
    // The text from the last separator on is cut off, and backslashes come out as slashes.
    // "dir/sub/" therefore loses only its final slash, and "/file" gives an empty string, not the
    // root.
    const Row rows[] = {
        {"C:\\dir\\file.txt", "C:/dir"},
        {"dir/sub/", "dir/sub"},
        {"file.txt", ""},
        {"/file", ""},
        {"/a/b/c.json", "/a/b"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.path);
        CapturedLogLines log(kFileCategory);
        EXPECT_EQ(RyFile(RyString(row.path)).getDirectory(), row.expected);
        EXPECT_EQ(log.count(), 0u);
    }
    CapturedLogLines log(kFileCategory);
    // The answer is empty for a bare file name too; only the log line tells a missing path apart.
    EXPECT_EQ(RyFile(RyString()).getDirectory(), "");
    EXPECT_TRUE(log.onlyLineContains("Chemin du fichier non d\xc3\xa9" "fini."));
}

TEST_F(RyFileTest, Exists)
{
    writeFile(path("f"), "");
    EXPECT_TRUE(RyFile::exists(RyString(path("f"))));
    // The folder is there, but only a file counts; the empty one above is enough.
    EXPECT_FALSE(RyFile::exists(RyString(temp.path())));
    EXPECT_FALSE(RyFile::exists(RyString(path("missing"))));
}
