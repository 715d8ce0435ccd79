/*
 * Decodes the console's embedded PNG pictures and repacks them as one icon value, so that the
 * windows and the tray show the same pictures.
 */
#include "client/console/ConsoleIcons.h"

#include "core/gui/painting/RyImage.h"
#include "core/platform/gui/PngReader.h"

std::vector<ry::plat::gui::NativeIcon> consoleWindowPictures()
{
    std::vector<ry::plat::gui::NativeIcon> pictures;
    const RyEmbeddedPictures set = consoleIconSet();
    for (std::size_t i = 0; i < set.count; ++i) {
        const RyEmbeddedPicture& entry = set.entries[i];
        ry::plat::gui::NativeIcon picture = ry::plat::gui::decodePngIcon(entry.data, entry.size);
        if (!picture.isNull()) {
            pictures.push_back(std::move(picture));
        }
    }
    return pictures;
}

RyIcon consoleIcon()
{
    RyIcon icon;
    for (const ry::plat::gui::NativeIcon& picture : consoleWindowPictures()) {
        RyImage image(picture.width, picture.height);
        // An image that came out null, or whose pixel count differs from the picture's, is
        // skipped, because the next step replaces the whole pixel buffer.
        if (image.isNull() || image.pixels.size() != picture.argb.size()) {
            continue;
        }
        image.pixels = picture.argb;
        icon.addImage(image, picture.width);
    }
    return icon;
}
