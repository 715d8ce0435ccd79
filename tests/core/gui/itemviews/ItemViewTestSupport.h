// Shared pieces of the item-view suites: a temporary HOME for cases that
// start the font system, and an image surface painted through the cairo
// painter with pixel reads by colour distance.
#pragma once

#include "core/gui/events/PaintEvent.h"
#include "core/gui/painting/RyCairoPainter.h"
#include "core/gui/painting/RyNativeGraphics.h"
#include "core/gui/painting/RyOffsetPainter.h"
#include "core/platform/gui/CairoCanvas.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

namespace ry::test {

// HOME and the XDG folders in a fresh temporary folder for one test.
class ItemViewHome {
public:
    ItemViewHome()
    {
        char pattern[] = "/tmp/ry-itemview-XXXXXX";
        if (mkdtemp(pattern) != nullptr)
            dir_ = pattern;
        for (const char* name : {"HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME", "XDG_DATA_HOME", "XDG_RUNTIME_DIR"}) {
            const char* old = std::getenv(name);
            saved_[name] = old != nullptr ? std::optional<std::string>(old) : std::nullopt;
            ::setenv(name, dir_.c_str(), 1);
        }
    }
    ~ItemViewHome()
    {
        for (const auto& [name, value] : saved_) {
            if (value)
                ::setenv(name.c_str(), value->c_str(), 1);
            else
                ::unsetenv(name.c_str());
        }
        if (!dir_.empty())
            std::filesystem::remove_all(dir_);
    }
    ItemViewHome(const ItemViewHome&) = delete;
    ItemViewHome& operator=(const ItemViewHome&) = delete;
    const std::string& dir() const noexcept { return dir_; }

private:
    std::string dir_;
    std::map<std::string, std::optional<std::string>> saved_;
};

// A white image surface of the given size; `draw` paints on it through the
// cairo painter.
class ItemViewCanvas {
public:
    ItemViewCanvas(int width, int height) : canvas_(ry::plat::gui::CairoCanvas::createImage(width, height))
    {
        graphics_.canvas = canvas_.get();
        graphics_.kind = RyNativeGraphics::Kind::Image;
        size_ = RyPlatformSize(width, height);
    }
    bool valid() const noexcept { return canvas_ != nullptr; }
    void paint(const std::function<void(RyPainter&)>& draw)
    {
        RyCairoPainter painter;
        RyPlatformPaintEvent target;
        target.nativeContext = &graphics_;
        target.clientSize = size_;
        painter.begin(target);
        painter.clear(RyPaintColor(255, 255, 255));
        draw(painter);
        painter.end();
    }
    // The largest per-channel distance of the pixel from `colour`.
    int distance(int x, int y, const RyPaintColor& colour) const
    {
        const std::uint32_t p = canvas_->pixel(x, y);
        const int r = static_cast<int>((p >> 16) & 0xff), g = static_cast<int>((p >> 8) & 0xff),
                  b = static_cast<int>(p & 0xff);
        return std::max({std::abs(r - colour.red), std::abs(g - colour.green), std::abs(b - colour.blue)});
    }
    bool near(int x, int y, const RyPaintColor& colour, int tolerance = 8) const
    {
        return distance(x, y, colour) <= tolerance;
    }
    int width() const noexcept { return size_.width; }
    int height() const noexcept { return size_.height; }

private:
    std::unique_ptr<ry::plat::gui::CairoCanvas> canvas_;
    RyNativeGraphics graphics_;
    RyPlatformSize size_;
};

}  // namespace ry::test
