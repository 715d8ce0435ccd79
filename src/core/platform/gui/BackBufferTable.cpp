#include "core/platform/gui/BackBufferTable.h"

#include <algorithm>
#include <vector>
#include <xcb/xcb.h>

namespace ry::plat::gui {

BackBufferTable& BackBufferTable::instance()
{
    static BackBufferTable table;
    return table;
}

CairoCanvas* BackBufferTable::acquire(XConnection& c, std::uint32_t window, int width, int height)
{
    if (window == 0 || width < 1 || height < 1 || width > 32767 || height > 32767) {
        return nullptr;
    }
    const std::lock_guard<std::mutex> lock(mutex_);
    Entry& entry = entries_[window];
    entry.owner = &c;
    if (entry.canvas != nullptr && entry.canvas->width() == width && entry.canvas->height() == height) {
        return entry.canvas.get();
    }
    entry.canvas = CairoCanvas::createImage(width, height);
    if (entry.canvas == nullptr) {
        if (entry.gc != 0) {
            xcb_free_gc(c.raw(), entry.gc);
        }
        entries_.erase(window);
        return nullptr;
    }
    if (entry.gc == 0) {
        entry.gc = xcb_generate_id(c.raw());
        xcb_create_gc(c.raw(), entry.gc, window, 0, nullptr);
    }
    return entry.canvas.get();
}

bool BackBufferTable::put(XConnection& c, std::uint32_t window, const CanvasRect& rect)
{
    const std::lock_guard<std::mutex> lock(mutex_);
    const auto it = entries_.find(window);
    if (it == entries_.end() || it->second.owner != &c || c.screen() == nullptr || c.screen()->root_depth != 24) {
        return false;
    }
    const CairoCanvas& canvas = *it->second.canvas;
    const int left = std::max(rect.x, 0);
    const int top = std::max(rect.y, 0);
    const int right = std::min(rect.x + std::max(rect.width, 0), canvas.width());
    const int bottom = std::min(rect.y + std::max(rect.height, 0), canvas.height());
    if (right <= left || bottom <= top) {
        return true;
    }
    const int width = right - left;
    const std::size_t rowBytes = static_cast<std::size_t>(width) * 4;
    // A request carries at most this many bytes; the header needs some.
    const std::size_t maxBytes = static_cast<std::size_t>(xcb_get_maximum_request_length(c.raw())) * 4 - 64;
    const int rowsPerBand = static_cast<int>(std::max<std::size_t>(1, maxBytes / rowBytes));
    std::vector<std::uint32_t> band;
    for (int y = top; y < bottom; y += rowsPerBand) {
        const int rows = std::min(rowsPerBand, bottom - y);
        band.resize(static_cast<std::size_t>(width) * static_cast<std::size_t>(rows));
        for (int r = 0; r < rows; ++r) {
            const std::uint32_t* source = canvas.row(y + r) + left;
            std::copy(source, source + width, band.begin() + static_cast<std::ptrdiff_t>(r) * width);
        }
        xcb_put_image(c.raw(), XCB_IMAGE_FORMAT_Z_PIXMAP, window, it->second.gc, static_cast<std::uint16_t>(width),
                      static_cast<std::uint16_t>(rows), static_cast<std::int16_t>(left), static_cast<std::int16_t>(y),
                      0, 24, static_cast<std::uint32_t>(band.size() * 4),
                      reinterpret_cast<const std::uint8_t*>(band.data()));
    }
    xcb_flush(c.raw());
    return true;
}

void BackBufferTable::release(XConnection& c, std::uint32_t window)
{
    const std::lock_guard<std::mutex> lock(mutex_);
    const auto it = entries_.find(window);
    if (it == entries_.end() || it->second.owner != &c) {
        return;
    }
    if (it->second.gc != 0) {
        xcb_free_gc(c.raw(), it->second.gc);
    }
    entries_.erase(it);
}

void BackBufferTable::releaseAll(XConnection& c)
{
    const std::lock_guard<std::mutex> lock(mutex_);
    for (auto it = entries_.begin(); it != entries_.end();) {
        if (it->second.owner == &c) {
            if (it->second.gc != 0) {
                xcb_free_gc(c.raw(), it->second.gc);
            }
            it = entries_.erase(it);
        } else {
            ++it;
        }
    }
}

std::size_t BackBufferTable::size() const
{
    const std::lock_guard<std::mutex> lock(mutex_);
    return entries_.size();
}

}  // namespace ry::plat::gui
