/*
 * Turns an icon description into pixels for a requested side. createNativeIcon asks its sources in
 * turn and returns the first result that is not null, ending with a drawn picture. The embedded
 * set and the stored images share one size rule, pickSize, which sees only a list of sides and
 * answers with an index into it. Each of these two offers a single candidate: if that one cannot
 * be used, the next source is asked, not another size of the same source.
 */
#include "core/gui/painting/RyIcon.h"

#include "core/gui/painting/RyApplicationIconSet.h"
#include "core/gui/painting/RyGeneratedIcons.h"
#include "core/platform/gui/IconFile.h"
#include "core/platform/gui/PngReader.h"

#include <cstdint>

namespace {

// Entries further off than this from the request never count as larger or
// smaller; the fallback is then the first entry.
constexpr std::int64_t kIconFarOff = 999999;
constexpr std::int32_t kIconMaxStoredSide = 32767;

}  // namespace

RyIcon RyIcon::applicationIcon()
{
    RyIcon icon;
    icon.useApplicationIcon_ = true;
    return icon;
}

// One pass keeps the best larger and the best smaller index, and a larger one wins however near
// the smaller is. For sizes {16, 48, 32} and a request of 24 the differences are -8, 24 and 8:
// `larger` moves from 48 to 32 and index 2 is returned, although 16 is just as near.
int RyIcon::pickSize(const std::vector<int>& sizes, int requested)
{
    if (sizes.empty()) {
        return -1;
    }
    if (requested <= 0) {
        return 0;
    }
    int larger = -1;
    int smaller = -1;
    std::int64_t bestExcess = 0;
    std::int64_t bestShortfall = 0;
    for (std::size_t i = 0; i < sizes.size(); ++i) {
        // Widened before subtracting, since a very negative stored size minus the request would
        // overflow an int.
        const std::int64_t difference = std::int64_t(sizes[i]) - requested;
        const int index = static_cast<int>(i);
        if (difference == 0) {
            return index;
        }
        if (difference > 0 && difference < kIconFarOff && (larger < 0 || difference < bestExcess)) {
            larger = index;
            bestExcess = difference;
        }
        if (difference < 0 && -difference < kIconFarOff && (smaller < 0 || -difference < bestShortfall)) {
            smaller = index;
            bestShortfall = -difference;
        }
    }
    return larger >= 0 ? larger : smaller >= 0 ? smaller : 0;
}

RyImage RyIcon::imageForSize(int requested) const
{
    // Built in the order of images_, so the picked index is valid there too. The nominal size
    // decides, not the image's own width.
    std::vector<int> sizes;
    sizes.reserve(images_.size());
    for (const Entry& entry : images_) {
        sizes.push_back(entry.size);
    }
    const int picked = pickSize(sizes, requested);
    if (picked < 0) {
        RyImage none;
        // A default RyImage already claims format 1, so the empty answer has to reset it.
        none.format = 0;
        return none;
    }
    return images_[static_cast<std::size_t>(picked)].image;
}

ry::plat::gui::NativeIcon RyIcon::fromStoredImage_(const RyImage& image)
{
    if (image.format != 1 || !image.hasAllPixels() || image.width > kIconMaxStoredSide || image.height > kIconMaxStoredSide) {
        return {};
    }
    // Both hold straight 0xAARRGGBB rows: the pixels carry over as they are.
    const std::size_t count = static_cast<std::size_t>(image.width) * static_cast<std::size_t>(image.height);
    // The buffer may be longer than the sides need. Only the first `count` values are copied,
    // which keeps the icon's pixels in step with its sides.
    return ry::plat::gui::NativeIcon{image.width, image.height,
                                     std::vector<std::uint32_t>(image.pixels.begin(), image.pixels.begin() + count)};
}

ry::plat::gui::NativeIcon RyIcon::fromApplicationSet_(int side)
{
    const RyEmbeddedPictures set = ryApplicationIconSet();
    std::vector<int> sides;
    for (std::size_t i = 0; i < set.count; ++i) {
        sides.push_back(set.entries[i].side);
    }
    // An empty set gives -1 and so a null icon, which sends createNativeIcon on to its next
    // source.
    const int picked = pickSize(sides, side);
    if (picked < 0) {
        return {};
    }
    const RyEmbeddedPicture& picture = set.entries[static_cast<std::size_t>(picked)];
    return ry::plat::gui::decodePngIcon(picture.data, picture.size);
}

ry::plat::gui::NativeIcon RyIcon::createNativeIcon(int side) const
{
    // Settled once, so each source gets a positive side and pickSize's answer for 0 or less is not
    // reached from here.
    const int s = side > 0 ? side : ry::plat::gui::kSmallIconSide;
    if (useApplicationIcon_) {
        ry::plat::gui::NativeIcon icon = fromApplicationSet_(s);
        if (!icon.isNull()) {
            return icon;
        }
    }
    if (!iconPath_.isEmpty()) {
        ry::plat::gui::NativeIcon icon = ry::plat::gui::readIconFile(iconPath_.toStdString(), s);
        if (!icon.isNull()) {
            return icon;
        }
    }
    if (!images_.empty()) {
        ry::plat::gui::NativeIcon icon = fromStoredImage_(imageForSize(s));
        if (!icon.isNull()) {
            return icon;
        }
    }
    return RyGeneratedIcons::applicationIcon(s);
}

ry::plat::gui::NativeIcon RyIcon::nativeIconFromImage(const RyImage& image, int fallbackSide)
{
    ry::plat::gui::NativeIcon icon = fromStoredImage_(image);
    return icon.isNull() ? RyGeneratedIcons::applicationIcon(fallbackSide) : icon;
}
