// RyIcon: the icon of a window or of the notification-area icon, a value.
// It holds any of: stored images, each with the nominal size in pixels it
// stands for; the UTF-8 path of an icon file (PNG, or ICO with PNG or
// 32-bit BMP entries); the flag to use the running program's own icon. It
// is "set" when it holds any of them.
//
// createNativeIcon turns it into a NativeIcon (the straight-ARGB picture a
// window manager shows) for a side; the first source that gives a picture
// wins, and it never fails:
//   1. the program's own icon (useApplicationIcon): the embedded set's
//      picture of exactly that side, else the one imageForSize's rule
//      picks among the set's sides;
//   2. the icon file (iconPath): its picture for that side (IconFile.h;
//      unreadable, too large or undecodable files fall through);
//   3. the stored images: imageForSize's pick, used only when it has format
//      1, sides 1 ... 32767 and at least width x height pixels;
//   4. the generic application picture (RyGeneratedIcons).
// A side of 0 or less asks for the small icon side, 16. The picture keeps
// its own size: sources 1 and 2 give the nearest they have, not a scaled
// copy.
//
// Copies are independent; const use from several threads is safe.
#pragma once

#include "core/gui/painting/RyImage.h"
#include "core/platform/gui/NativeIcon.h"
#include "core/types/RyString.h"

#include <vector>

class RyIcon {
public:
    struct Entry {
        RyImage image;
        int size = 0;
        friend bool operator==(const Entry&, const Entry&) = default;
    };

    RyIcon() = default;
    // An icon made from the file at `path` (UTF-8).
    explicit RyIcon(const RyString& path) : iconPath_(path) {}
    // An icon that names the running program's own icon.
    static RyIcon applicationIcon();

    // Appends an entry; nothing is checked until the image is used.
    void addImage(const RyImage& image, int size) { images_.push_back(Entry{image, size}); }
    void setIconPath(const RyString& path) { iconPath_ = path; }
    void setUseApplicationIcon(bool use) noexcept { useApplicationIcon_ = use; }
    const std::vector<Entry>& images() const noexcept { return images_; }
    const RyString& iconPath() const noexcept { return iconPath_; }
    bool useApplicationIcon() const noexcept { return useApplicationIcon_; }
    bool isSet() const noexcept { return !images_.empty() || !iconPath_.isEmpty() || useApplicationIcon_; }

    // A copy of the stored image for `requested`. Without entries: an empty
    // image (width, height and format 0). A request of 0 or less: the first
    // entry. Otherwise the first entry of that size; else, among entries
    // larger by less than 999999, the one larger by the least; else, among
    // those smaller by less than 999999, the one smaller by the least (the
    // earlier one on a tie in both); else the first entry.
    RyImage imageForSize(int requested) const;

    // See the header comment.
    ry::plat::gui::NativeIcon createNativeIcon(int side) const;
    // Source 3 alone for one image: its picture when it passes the checks
    // there, else the generic picture at `fallbackSide` (0 or less: 16).
    static ry::plat::gui::NativeIcon nativeIconFromImage(const RyImage& image,
                                                         int fallbackSide = ry::plat::gui::kSmallIconSide);
    // The index imageForSize's rule picks among `sizes`, -1 for none.
    static int pickSize(const std::vector<int>& sizes, int requested);

    friend bool operator==(const RyIcon&, const RyIcon&) = default;

private:
    // Null when the image fails the checks of source 3.
    static ry::plat::gui::NativeIcon fromStoredImage_(const RyImage& image);
    static ry::plat::gui::NativeIcon fromApplicationSet_(int side);

    std::vector<Entry> images_;
    RyString iconPath_;
    bool useApplicationIcon_ = false;
};
