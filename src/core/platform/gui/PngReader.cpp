/*
 * Decodes an in-memory PNG into a NativeIcon with straight alpha. decodePngIcon checks the
 * signature, the file size and the sides in the header first, then lets cairo pull the bytes
 * through readPngChunk, whose position lives in a PngStream on the stack. The decoded rows are
 * copied out of the cairo surface, which is destroyed before returning, so the icon owns its
 * pixels.
 */
#include "core/platform/gui/PngReader.h"

#include "core/platform/gui/PixelConversion.h"

#include <cairo.h>

#include <cstring>

namespace ry::plat::gui {

namespace {

constexpr std::uint8_t kPngSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};

struct PngStream {
    const std::uint8_t* data;
    std::size_t size;
    std::size_t offset;
};

cairo_status_t readPngChunk(void* closure, unsigned char* out, unsigned int length)
{
    auto* stream = static_cast<PngStream*>(closure);
    // The offset never passes the size, so this subtraction cannot wrap, whereas offset + length
    // could. A read must be filled whole or fail, so a truncated file ends here.
    if (length > stream->size - stream->offset) {
        return CAIRO_STATUS_READ_ERROR;
    }
    std::memcpy(out, stream->data + stream->offset, length);
    stream->offset += length;
    return CAIRO_STATUS_SUCCESS;
}

std::uint32_t pngBigEndian32(const std::uint8_t* p)
{
    return (std::uint32_t(p[0]) << 24) | (std::uint32_t(p[1]) << 16) | (std::uint32_t(p[2]) << 8) | p[3];
}

}  // namespace

bool hasPngSignature(const std::uint8_t* data, std::size_t size) noexcept
{
    return data != nullptr && size >= sizeof kPngSignature && std::memcmp(data, kPngSignature, sizeof kPngSignature) == 0;
}

NativeIcon decodePngIcon(const std::uint8_t* data, std::size_t size)
{
    // Signature, then the IHDR chunk: length, "IHDR", width, height.
    if (!hasPngSignature(data, size) || size > kMaxIconFileBytes || size < 24 ||
        std::memcmp(data + 12, "IHDR", 4) != 0) {
        return {};
    }
    // The sides are checked before decoding, so a small file announcing a
    // huge picture never makes cairo allocate for it.
    const std::uint32_t headerWidth = pngBigEndian32(data + 16);
    // Bytes 16 to 23 exist because anything shorter than 24 bytes was refused above.
    const std::uint32_t headerHeight = pngBigEndian32(data + 20);
    if (headerWidth < 1 || headerWidth > kMaxIconSide || headerHeight < 1 || headerHeight > kMaxIconSide) {
        return {};
    }
    PngStream stream{data, size, 0};
    cairo_surface_t* surface = cairo_image_surface_create_from_png_stream(readPngChunk, &stream);
    NativeIcon icon;
    if (cairo_surface_status(surface) == CAIRO_STATUS_SUCCESS) {
        cairo_surface_flush(surface);
        const int width = cairo_image_surface_get_width(surface);
        const int height = cairo_image_surface_get_height(surface);
        const int stride = cairo_image_surface_get_stride(surface);
        const cairo_format_t format = cairo_image_surface_get_format(surface);
        const unsigned char* pixels = cairo_image_surface_get_data(surface);
        // Other cairo formats are refused because the copy below reads each pixel as four 8-bit
        // fields of a 32-bit word.
        const bool known = format == CAIRO_FORMAT_ARGB32 || format == CAIRO_FORMAT_RGB24;
        if (known && pixels != nullptr && width == static_cast<int>(headerWidth) &&
            height == static_cast<int>(headerHeight)) {
            icon.width = width;
            icon.height = height;
            icon.argb.resize(static_cast<std::size_t>(width) * static_cast<std::size_t>(height));
            for (int y = 0; y < height; ++y) {
                // Rows are stepped by cairo's stride, which is in bytes and may exceed width * 4.
                const auto* row = reinterpret_cast<const std::uint32_t*>(pixels + static_cast<std::ptrdiff_t>(y) * stride);
                std::uint32_t* out = icon.argb.data() + static_cast<std::size_t>(y) * static_cast<std::size_t>(width);
                if (format == CAIRO_FORMAT_RGB24) {
                    for (int x = 0; x < width; ++x) {
                        // The top byte of an RGB24 pixel is undefined in cairo, so full alpha is
                        // set here.
                        out[x] = 0xff000000u | (row[x] & 0xffffffu);
                    }
                } else {
                    straightenPixels(row, out, static_cast<std::size_t>(width));
                }
            }
        }
    }
    // cairo returns an error surface rather than null when decoding fails, so this runs on both
    // paths.
    cairo_surface_destroy(surface);
    return icon;
}

}  // namespace ry::plat::gui
