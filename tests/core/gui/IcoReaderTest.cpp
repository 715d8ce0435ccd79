// The icon readers on hostile and well-formed input: PNG through cairo,
// ICO with PNG and 32-bit BMP entries, icon files on disk. Everything
// refused must come back as "no icon" without reading outside the buffer
// (the sanitizer build checks that).
#include "core/platform/gui/IcoReader.h"

#include "core/platform/gui/IconFile.h"
#include "core/platform/gui/PngReader.h"
#include "support/fdprobe/ExecFdProbe.h"
#include "support/gui/TestPictures.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace {

using ry::plat::gui::NativeIcon;
using ry::test::Bytes;

// Builds icon files in memory, damages some of them on purpose and hands them to the ICO, PNG and
// file readers. Decoded pictures are compared pixel by pixel, and refused ones must come back as a
// null icon. This helper picks one entry for the wanted side, 16 unless a test says otherwise.
NativeIcon decodeIco(const Bytes& bytes, int side = 16)
{
    return ry::plat::gui::decodeIcoIcon(bytes.data(), bytes.size(), side);
}

// Icon files of the tests live in a private folder.
class IcoReaderTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // A writable array and not a pointer to a literal, because mkdtemp replaces the X
        // characters in place.
        char pattern[] = "/tmp/ry-icofile-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir_ = pattern;
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }
    // Returns the full path for the reader. The temporary stream is closed when its statement
    // ends, so all bytes are in the file by then.
    std::string write(const char* name, const Bytes& bytes)
    {
        const std::string path = dir_ + "/" + name;
        std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                     static_cast<std::streamsize>(bytes.size()));
        return path;
    }
    // Held without a trailing slash; write() adds the separator.
    std::string dir_;
};

TEST_F(IcoReaderTest, PngAndBmpEntriesDecodeExactly)
{
    const auto pixels16 = ry::test::patternPixels(16, 16);
    auto pixels32 = ry::test::patternPixels(32, 32, 0x80);
    pixels32[0] = 0;  // transparent
    const Bytes ico = ry::test::icoOf({ry::test::pngOf(16, 16, pixels16), ry::test::bmpEntryOf(32, 32, pixels32)});

    // Returns all usable entries in directory order, while decodeIco() chooses one of them by
    // side.
    const std::vector<NativeIcon> entries = ry::plat::gui::decodeIcoEntries(ico.data(), ico.size());
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0], (NativeIcon{16, 16, pixels16})) << "the PNG entry";
    EXPECT_EQ(entries[1], (NativeIcon{32, 32, pixels32})) << "the BMP entry keeps straight alpha as stored";

    // An exact width wins over the wider entry.
    EXPECT_EQ(decodeIco(ico, 16).width, 16);
    EXPECT_EQ(decodeIco(ico, 20).width, 32) << "the narrowest wider entry";
    EXPECT_EQ(decodeIco(ico, 48).width, 32) << "else the widest narrower one";
    EXPECT_EQ(decodeIco(ico, 0).width, 16) << "no side asks for the small icon";
}

TEST_F(IcoReaderTest, OldBmpEntryWithoutAlphaTakesItsMask)
{
    // Alpha 0 in each pixel marks an old icon without an alpha channel. Taken literally it would
    // be invisible, so the mask decides instead.
    auto pixels = ry::test::patternPixels(8, 2, 0);
    // A 40-byte header is followed by 8 x 2 x 4 = 64 colour bytes, so the mask starts at byte 104.
    Bytes entry = ry::test::bmpEntryOf(8, 2, pixels);
    // Mask rows follow the colour rows bottom-up: the first stored mask row
    // is the picture's last row; its first bit hides pixel (0, 1).
    entry[40 + 8 * 2 * 4] = 0x80;
    const NativeIcon icon = decodeIco(ry::test::icoOf({entry}), 8);
    ASSERT_EQ(icon.width, 8);
    // Index 8 is row 1, column 0 in a picture 8 pixels wide.
    EXPECT_EQ(icon.argb[8], 0u) << "masked out";
    EXPECT_EQ(icon.argb[0], pixels[0] | 0xff000000u) << "opaque elsewhere";
}

TEST_F(IcoReaderTest, RefusedInputGivesNoImage)
{
    const auto pixels = ry::test::patternPixels(16, 16);
    const Bytes good = ry::test::icoOf({ry::test::bmpEntryOf(16, 16, pixels)});
    // Proves that the base file decodes, so a refusal further down comes from the change made to
    // it.
    ASSERT_FALSE(decodeIco(good).isNull());

    Bytes truncated = good;
    // The directory still states the old length, so the entry now runs past the end of the buffer.
    truncated.resize(good.size() - 100);
    Bytes offsetPastEnd = good;
    // The file header takes 6 bytes, and within a directory entry the offset is the little-endian
    // number at bytes 12 to 15. With 0x7f in its top byte it points almost 2 GiB into the file.
    offsetPastEnd[6 + 12] = 0xff;  // offset byte 0
    offsetPastEnd[6 + 15] = 0x7f;  // offset byte 3
    Bytes sizePastEnd = good;
    // Top byte of the entry's length at bytes 8 to 11: 0x10 there claims at least 256 MiB.
    sizePastEnd[6 + 11] = 0x10;
    // Room for the 6-byte header and only 4 of the 16 bytes of the first directory entry.
    Bytes shortDirectory(good.begin(), good.begin() + 10);
    Bytes cursor = good;
    // The type field is 1 for icons and 2 for cursors.
    cursor[2] = 2;
    Bytes tooLarge = good;
    // One byte over the limit. The entry itself stays intact, so only the total size can cause the
    // refusal.
    tooLarge.resize(ry::plat::gui::kMaxIconFileBytes + 1, 0);
    // Each entry is fine by itself, so only their number can get the file refused.
    std::vector<Bytes> many(65, ry::test::bmpEntryOf(16, 16, pixels));
    const Bytes png = ry::test::pngOf(16, 16, pixels);

    struct Case {
        const char* name;
        Bytes bytes;
    };
    const Case cases[] = {
        {"empty", {}},
        {"truncated file", truncated},
        {"offset past the end", offsetPastEnd},
        {"size past the end", sizePastEnd},
        {"directory cut short", shortDirectory},
        {"count 0", ry::test::icoOf({ry::test::bmpEntryOf(16, 16, pixels)}, 16, 0)},
        {"count 65535", ry::test::icoOf({ry::test::bmpEntryOf(16, 16, pixels)}, 16, 65535)},
        {"65 entries", ry::test::icoOf(many)},
        {"not an icon (type 2)", cursor},
        {"above 4 MiB", tooLarge},
        {"8-bit entry", ry::test::icoOf({ry::test::bmpEntryOf(16, 16, pixels, 8)})},
        {"24-bit entry", ry::test::icoOf({ry::test::bmpEntryOf(16, 16, pixels, 24)})},
        {"1-bit entry", ry::test::icoOf({ry::test::bmpEntryOf(16, 16, pixels, 1)})},
        {"BMP claiming 10000 x 10000", ry::test::icoOf({ry::test::bmpEntryOf(16, 16, pixels, 32, 10000)})},
        {"PNG claiming 10000 x 10000", ry::test::icoOf({ry::test::pngOf(16, 16, pixels, 10000, 10000)})},
        {"PNG of side 257", ry::test::icoOf({ry::test::pngOf(257, 1, ry::test::patternPixels(257, 1))})},
        {"PNG cut short", ry::test::icoOf({Bytes(png.begin(), png.begin() + 40)})},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_TRUE(decodeIco(c.bytes).isNull());
    }
    // One refused entry does not spoil the others.
    const Bytes mixed = ry::test::icoOf({ry::test::bmpEntryOf(16, 16, pixels, 8), ry::test::pngOf(16, 16, pixels)});
    EXPECT_EQ(decodeIco(mixed), (NativeIcon{16, 16, pixels}));
}

TEST_F(IcoReaderTest, PngPicturesAndTheirLimits)
{
    // Width and height differ, so swapping them would be noticed.
    const auto pixels = ry::test::patternPixels(3, 2);
    const Bytes png = ry::test::pngOf(3, 2, pixels);
    EXPECT_EQ(ry::plat::gui::decodePngIcon(png.data(), png.size()), (NativeIcon{3, 2, pixels}));
    // A half-transparent pixel goes through cairo's premultiplied form and
    // back within one step per channel.
    const Bytes half = ry::test::pngOf(1, 1, {0x80ff8040u});
    // Worked through for green: 0x80 at alpha 0x80 is stored as 128 x 128 / 255 = 64, and 64 x 255
    // / 128 gives 127.5 on the way back. Hence the tolerance of 1 on the colours, while alpha must
    // be exact.
    const NativeIcon icon = ry::plat::gui::decodePngIcon(half.data(), half.size());
    ASSERT_EQ(icon.argb.size(), 1u);
    const std::uint32_t p = icon.argb[0];
    EXPECT_EQ(p >> 24, 0x80u);
    EXPECT_NEAR(static_cast<int>((p >> 16) & 0xff), 0xff, 1);
    EXPECT_NEAR(static_cast<int>((p >> 8) & 0xff), 0x80, 1);
    EXPECT_NEAR(static_cast<int>(p & 0xff), 0x40, 1);

    // A valid signature and the start of a header chunk that promises 13 bytes, after which the
    // data ends.
    const Bytes broken = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n', 0, 0, 0, 13, 'I', 'H', 'D', 'R'};
    EXPECT_TRUE(ry::plat::gui::decodePngIcon(broken.data(), broken.size()).isNull());
    EXPECT_TRUE(ry::plat::gui::decodePngIcon(nullptr, 0).isNull());
}

TEST_F(IcoReaderTest, FilesAreToldApartByTheirBytes)
{
    const auto pixels = ry::test::patternPixels(16, 16);
    const Bytes png = ry::test::pngOf(16, 16, pixels);
    // The wanted side of 32 does not scale the picture: a PNG comes back in its own size.
    EXPECT_EQ(ry::plat::gui::readIconFile(write("a.ico", png), 32), (NativeIcon{16, 16, pixels}))
        << "a PNG under any name";
    const Bytes ico = ry::test::icoOf({ry::test::pngOf(16, 16, pixels)});
    EXPECT_EQ(ry::plat::gui::readIconFile(write("b.png", ico), 0).width, 16);
    Bytes large = png;
    // A valid PNG with zeros behind it, one byte above the limit, so its content gives no reason
    // to refuse it.
    large.resize(ry::plat::gui::kMaxIconFileBytes + 1, 0);
    EXPECT_TRUE(ry::plat::gui::readIconFile(write("large.png", large), 16).isNull()) << "refused unread";
    // Shorter than a PNG signature or an ICO header.
    EXPECT_TRUE(ry::plat::gui::readIconFile(write("text.png", Bytes{'h', 'i'}), 16).isNull());
    EXPECT_TRUE(ry::plat::gui::readIconFile(dir_ + "/missing.png", 16).isNull());
    EXPECT_TRUE(ry::plat::gui::readIconFile(dir_, 16).isNull()) << "a folder";
}

// Reading icon files leaves no descriptor behind for a child to inherit.
TEST_F(IcoReaderTest, ChildSeesOnlyStandardDescriptors)
{
    const auto pixels = ry::test::patternPixels(16, 16);
    (void)ry::plat::gui::readIconFile(write("c.png", ry::test::pngOf(16, 16, pixels)), 16);
    EXPECT_EQ(ry::test::descriptorsOfExecedChild(), (std::vector<int>{0, 1, 2}));
}

}  // namespace
