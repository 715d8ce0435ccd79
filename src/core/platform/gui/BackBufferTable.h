// BackBufferTable: one RGB24 back buffer per X window, the surface window
// frames are painted into before their dirty rectangle is put on the
// window.
//
// acquire hands out the window's buffer of exactly the asked size (made or
// replaced on a size change, kept across frames otherwise); put copies a
// rectangle of it onto the window with PutImage in row bands no larger
// than a request may be, then flushes; release drops a window's buffer (the
// window's destruction and its DestroyNotify both call it). Only a screen
// of depth 24 is written (RGB24 is its pixel layout exactly); elsewhere
// put does nothing and answers false.
//
// Threads: any; one mutex guards the table and every buffer in it.
#pragma once

#include "core/platform/gui/CairoCanvas.h"
#include "core/platform/gui/XConnection.h"

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>

namespace ry::plat::gui {

class BackBufferTable {
public:
    static BackBufferTable& instance();

    // Null for a size outside 1 ... 32767 or when no surface can be made.
    // The canvas stays valid until the window's next acquire with another
    // size or its release; only the painting thread draws on it.
    CairoCanvas* acquire(XConnection& connection, std::uint32_t window, int width, int height);
    bool put(XConnection& connection, std::uint32_t window, const CanvasRect& rect);
    void release(XConnection& connection, std::uint32_t window);
    // Every buffer of windows of `connection`, before it closes.
    void releaseAll(XConnection& connection);
    std::size_t size() const;

private:
    struct Entry {
        std::unique_ptr<CairoCanvas> canvas;
        std::uint32_t gc = 0;
        XConnection* owner = nullptr;
    };
    mutable std::mutex mutex_;
    std::map<std::uint32_t, Entry> entries_;  // under mutex_
};

}  // namespace ry::plat::gui
