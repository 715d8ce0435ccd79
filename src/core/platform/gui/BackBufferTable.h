// BackBufferTable: one RGB24 back buffer per X window, the surface window
// frames are painted into before their dirty rectangle is put on the
// window.
//
// acquire hands out the window's buffer of exactly the asked size (made or
// replaced on a size change, kept across frames otherwise). With MIT-SHM
// 1.2 the buffer lives in a memfd segment (MFD_CLOEXEC) the server maps
// too, and put is an ShmPutImage asking for completion; the next acquire of
// that buffer first waits for the completion (at most 100 ms, other events
// staying queued; past that the caller is told and drawing goes on), so a
// frame is never drawn over while the server still reads the last. Without
// MIT-SHM the buffer is plain memory and put sends PutImage in row bands no
// larger than a request may be. put flushes. release drops a window's
// buffer (the window's destruction and its DestroyNotify both call it).
// Only a screen of depth 24 is written (RGB24 is its pixel layout
// exactly); elsewhere put does nothing and answers false.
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
    // `late`, when given, tells whether the wait for the last put's
    // completion ran out.
    CairoCanvas* acquire(XConnection& connection, std::uint32_t window, int width, int height,
                         bool* late = nullptr);
    bool put(XConnection& connection, std::uint32_t window, const CanvasRect& rect);
    void release(XConnection& connection, std::uint32_t window);
    // Every buffer of windows of `connection`, before it closes.
    void releaseAll(XConnection& connection);
    std::size_t size() const;
    // A completion of a put, consumed (true) or not this table's.
    bool handleEvent(XConnection& connection, const void* event);
    // Whether the window's buffer is shared with the server; tests.
    bool TEST_shared(std::uint32_t window) const;

private:
    struct Entry {
        std::unique_ptr<CairoCanvas> canvas;
        std::uint32_t gc = 0;
        XConnection* owner = nullptr;
        std::uint32_t segment = 0;  // 0: plain memory
        void* mapping = nullptr;
        std::size_t bytes = 0;
        bool putPending = false;  // the server may still read the buffer
    };
    static bool sharedMemoryUsable(XConnection& connection);
    // Frees the entry's server and memory resources (canvas first).
    static void drop(XConnection& connection, Entry& entry);
    // False when the completion did not come in time.
    bool waitForCompletion_(XConnection& connection, std::uint32_t window, Entry& entry);
    mutable std::mutex mutex_;
    std::map<std::uint32_t, Entry> entries_;  // under mutex_
};

}  // namespace ry::plat::gui
