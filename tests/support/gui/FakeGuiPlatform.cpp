/*
 * Installs itself as the widgets' platform on construction, then answers queries from public
 * fields the test sets and logs requests in lists the test reads. The destructor reinstates the
 * saved predecessor, so nested fakes must end in reverse order of creation.
 */
#include "support/gui/FakeGuiPlatform.h"

FakeGuiPlatform::FakeGuiPlatform() : previous_(setWidgetPlatform(this)) {}

FakeGuiPlatform::~FakeGuiPlatform()
{
    setWidgetPlatform(previous_);
}

void FakeGuiPlatform::invalidateWindowRect(const RyNativeWindowRef& window, const RyRect& rect)
{
    dirty.push_back({window.handle, rect});
}

std::optional<RyPoint> FakeGuiPlatform::clientScreenOrigin(const RyNativeWindowRef& window)
{
    // Refused only when both pointers are null; either one alone is enough to get the shared
    // origin.
    if (window.handle == nullptr && window.window == nullptr) {
        return std::nullopt;
    }
    return origin;
}

std::optional<RyRect> FakeGuiPlatform::outerFrame(const RyNativeWindowRef& window)
{
    if (window.handle == nullptr && window.window == nullptr) {
        return std::nullopt;
    }
    return frame;
}

CursorType FakeGuiPlatform::cursorShape(const RyNativeWindowRef& window)
{
    // The key is the handle alone, so references with a null handle share one entry.
    const auto it = cursors_.find(window.handle);
    return it != cursors_.end() ? it->second : CursorType::Arrow;
}

void FakeGuiPlatform::setCursorShape(const RyNativeWindowRef& window, CursorType shape)
{
    cursors_[window.handle] = shape;
    cursorRequests.emplace_back(cursorShapeName(shape));
}

std::vector<RyRect> FakeGuiPlatform::dirtyRects() const
{
    std::vector<RyRect> rects;
    for (const Dirty& d : dirty) {
        rects.push_back(d.rect);
    }
    return rects;
}

void FakeGuiPlatform::clearRecords()
{
    // Only the logs are emptied: cursor shapes, origin and frame keep their values.
    dirty.clear();
    wakeUps = 0;
    cursorRequests.clear();
}
