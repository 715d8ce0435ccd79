/*
 * Keeps a pixel buffer per X window and moves painted rectangles from it to the server. A frame
 * runs acquire, then painting on the returned canvas, then put. A shared-memory put leaves
 * putPending set; it is cleared by handleEvent if the event loop meets the completion first,
 * otherwise by the wait inside the next acquire. Entries are keyed by window id and tagged with
 * the connection that made them, so put, release and handleEvent leave another connection's entry
 * alone. The mutex stays held through acquire's wait, so calls for other windows wait with it.
 */
#include "core/platform/gui/BackBufferTable.h"

#include <algorithm>
#include <cstdlib>
#include <sys/mman.h>
#include <unistd.h>
#include <vector>
#include <xcb/shm.h>
#include <xcb/xcb.h>

namespace ry::plat::gui {

namespace {

constexpr int kCompletionWaitMs = 100;

// The server assigns extension event numbers at run time, so the type is first_event plus a fixed
// offset. 0 can stand for "no MIT-SHM" because no X event has type 0.
std::uint8_t completionType(XConnection& c)
{
    const xcb_query_extension_reply_t* shm = xcb_get_extension_data(c.raw(), &xcb_shm_id);
    return shm != nullptr && shm->present != 0 ? static_cast<std::uint8_t>(shm->first_event + XCB_SHM_COMPLETION)
                                                : 0;
}

}  // namespace

BackBufferTable& BackBufferTable::instance()
{
    static BackBufferTable table;
    return table;
}

// Costs a round trip to the server, which acquire pays only when it builds a buffer, not on a
// frame that reuses one.
bool BackBufferTable::sharedMemoryUsable(XConnection& c)
{
    if (completionType(c) == 0) {
        return false;
    }
    // Segments passed as descriptors need version 1.2.
    xcb_shm_query_version_reply_t* version =
        xcb_shm_query_version_reply(c.raw(), xcb_shm_query_version(c.raw()), nullptr);
    // Version 1.1 is refused, 1.2 and 2.0 pass; a missing reply counts as not usable.
    const bool usable =
        version != nullptr && (version->major_version > 1 || (version->major_version == 1 && version->minor_version >= 2));
    std::free(version);
    return usable;
}

// Keeps gc and owner, so acquire can build a buffer of another size in the same entry; callers
// that erase the entry free the gc themselves. A second call finds nothing left to free.
void BackBufferTable::drop(XConnection& c, Entry& entry)
{
    // The canvas's surface points into the mapping, so it has to go before the munmap below.
    entry.canvas.reset();
    if (entry.segment != 0) {
        // The server handles requests in order, so a put sent earlier still runs before this
        // detach. The munmap below ends only this process's view of the memory.
        xcb_shm_detach(c.raw(), entry.segment);
        entry.segment = 0;
    }
    if (entry.mapping != nullptr) {
        ::munmap(entry.mapping, entry.bytes);
        entry.mapping = nullptr;
        entry.bytes = 0;
    }
    entry.putPending = false;
}

// Called with mutex_ held.
bool BackBufferTable::waitForCompletion_(XConnection& c, std::uint32_t window, Entry& entry)
{
    if (!entry.putPending) {
        return true;
    }
    const std::uint8_t type = completionType(c);
    const XEventPtr done = c.waitForEvent(
        [type, window](const void* raw) {
            const auto* e = static_cast<const xcb_generic_event_t*>(raw);
            // The mask strips the bit that marks events sent by another client. Comparing the
            // drawable leaves the completions of other windows in the queue.
            return (e->response_type & 0x7f) == type &&
                   static_cast<const xcb_shm_completion_event_t*>(raw)->drawable == window;
        },
        kCompletionWaitMs);
    // Cleared after a timeout too, so one lost completion costs a single wait instead of one on
    // every later frame.
    entry.putPending = false;
    return done != nullptr;
}

// Waits for the last put, then reuses the buffer if the size still fits, else builds a new one,
// first in shared memory and then in plain memory.
CairoCanvas* BackBufferTable::acquire(XConnection& c, std::uint32_t window, int width, int height, bool* late)
{
    if (late != nullptr) {
        *late = false;
    }
    // Checked before the table is touched, so a bad size leaves no entry behind. The upper limit
    // also lets put cast sizes and positions to 16-bit fields without loss.
    if (window == 0 || width < 1 || height < 1 || width > 32767 || height > 32767) {
        return nullptr;
    }
    const std::lock_guard<std::mutex> lock(mutex_);
    Entry& entry = entries_[window];
    if (entry.owner != nullptr && entry.owner != &c) {
        // A window id of a connection that closed without releaseAll: its
        // server resources went with it, the memory is still ours.
        entry.canvas.reset();
        if (entry.mapping != nullptr) {
            ::munmap(entry.mapping, entry.bytes);
        }
        // Forgets the gc and segment ids without freeing them on the server: they belonged to the
        // other connection, not to c.
        entry = Entry();
    }
    entry.owner = &c;
    const bool finished = waitForCompletion_(c, window, entry);
    if (late != nullptr) {
        *late = !finished;
    }
    // A reused buffer still holds the pixels of the last frame.
    if (entry.canvas != nullptr && entry.canvas->width() == width && entry.canvas->height() == height) {
        return entry.canvas.get();
    }
    drop(c, entry);
    if (sharedMemoryUsable(c)) {
        // For 100 x 50 pixels the stride is 400 bytes and the segment 20000.
        const std::size_t bytes = static_cast<std::size_t>(CairoCanvas::imageStride(width)) * height;
        const int fd = ::memfd_create("ry-backbuffer", MFD_CLOEXEC);
        void* mapping = MAP_FAILED;
        // A new memfd has length 0; touching mapped pages past its end would raise SIGBUS.
        if (fd >= 0 && ::ftruncate(fd, static_cast<off_t>(bytes)) == 0) {
            mapping = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        }
        if (mapping != MAP_FAILED) {
            // Recorded before the canvas is made, so that the drop below can undo the mapping and
            // the segment if createOver fails.
            entry.mapping = mapping;
            entry.bytes = bytes;
            entry.segment = xcb_generate_id(c.raw());
            // XCB closes the descriptor once the request is sent.
            xcb_shm_attach_fd(c.raw(), entry.segment, fd, 0);
            entry.canvas = CairoCanvas::createOver(mapping, width, height);
        } else if (fd >= 0) {
            ::close(fd);
        }
    }
    // Reached without MIT-SHM and after any failed step of the shared path alike.
    if (entry.canvas == nullptr) {
        drop(c, entry);
        entry.canvas = CairoCanvas::createImage(width, height);
    }
    if (entry.canvas == nullptr) {
        if (entry.gc != 0) {
            xcb_free_gc(c.raw(), entry.gc);
        }
        entries_.erase(window);
        return nullptr;
    }
    // Made once per window and kept across size changes, since it depends on the window and not on
    // the buffer.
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
    if (it == entries_.end() || it->second.owner != &c || it->second.canvas == nullptr || c.screen() == nullptr ||
        c.screen()->root_depth != 24) {
        return false;
    }
    Entry& entry = it->second;
    const CairoCanvas& canvas = *entry.canvas;
    // Clips to the canvas: a rect at (-10, 5) of 30 x 20 on a 100 x 50 canvas becomes left 0,
    // right 20, top 5, bottom 25.
    const int left = std::max(rect.x, 0);
    const int top = std::max(rect.y, 0);
    const int right = std::min(rect.x + std::max(rect.width, 0), canvas.width());
    const int bottom = std::min(rect.y + std::max(rect.height, 0), canvas.height());
    if (right <= left || bottom <= top) {
        return true;
    }
    const int width = right - left;
    if (entry.segment != 0) {
        (void)canvas.row(0);  // flushes cairo's drawing into the segment
        // The full canvas size tells the server how the rows lie in the segment; the offsets then
        // pick the dirty part, which lands at the same place in the window.
        xcb_shm_put_image(c.raw(), window, entry.gc, static_cast<std::uint16_t>(canvas.width()),
                          static_cast<std::uint16_t>(canvas.height()), static_cast<std::uint16_t>(left),
                          static_cast<std::uint16_t>(top), static_cast<std::uint16_t>(width),
                          static_cast<std::uint16_t>(bottom - top), static_cast<std::int16_t>(left),
                          static_cast<std::int16_t>(top), 24, XCB_IMAGE_FORMAT_Z_PIXMAP, 1, entry.segment, 0);
        // handleEvent needs the same mutex, so it cannot process this put's completion before the
        // flag is set.
        entry.putPending = true;
        xcb_flush(c.raw());
        return true;
    }
    const std::size_t rowBytes = static_cast<std::size_t>(width) * 4;
    // A request carries at most this many bytes; the header needs some.
    const std::size_t maxBytes = static_cast<std::size_t>(xcb_get_maximum_request_length(c.raw())) * 4 - 64;
    // With a limit of 65535 four-byte units, maxBytes is 262076; a width of 1000 needs 4000 bytes
    // a row, giving 65 rows a band. The minimum of 1 keeps the loop advancing.
    const int rowsPerBand = static_cast<int>(std::max<std::size_t>(1, maxBytes / rowBytes));
    // PutImage expects rows packed at the rectangle's width, while canvas rows lie a whole stride
    // apart, hence the copy.
    std::vector<std::uint32_t> band;
    for (int y = top; y < bottom; y += rowsPerBand) {
        const int rows = std::min(rowsPerBand, bottom - y);
        band.resize(static_cast<std::size_t>(width) * static_cast<std::size_t>(rows));
        for (int r = 0; r < rows; ++r) {
            const std::uint32_t* source = canvas.row(y + r) + left;
            std::copy(source, source + width, band.begin() + static_cast<std::ptrdiff_t>(r) * width);
        }
        xcb_put_image(c.raw(), XCB_IMAGE_FORMAT_Z_PIXMAP, window, entry.gc, static_cast<std::uint16_t>(width),
                      static_cast<std::uint16_t>(rows), static_cast<std::int16_t>(left), static_cast<std::int16_t>(y),
                      0, 24, static_cast<std::uint32_t>(band.size() * 4),
                      reinterpret_cast<const std::uint8_t*>(band.data()));
    }
    xcb_flush(c.raw());
    return true;
}

// A completion is consumed even if its window has no entry any more, as after a release with a put
// still under way.
bool BackBufferTable::handleEvent(XConnection& c, const void* raw)
{
    const std::uint8_t type = completionType(c);
    const auto* e = static_cast<const xcb_generic_event_t*>(raw);
    if (type == 0 || (e->response_type & 0x7f) != type) {
        return false;
    }
    const std::lock_guard<std::mutex> lock(mutex_);
    const auto it = entries_.find(static_cast<const xcb_shm_completion_event_t*>(raw)->drawable);
    if (it != entries_.end() && it->second.owner == &c) {
        it->second.putPending = false;
    }
    return true;
}

void BackBufferTable::release(XConnection& c, std::uint32_t window)
{
    const std::lock_guard<std::mutex> lock(mutex_);
    const auto it = entries_.find(window);
    if (it == entries_.end() || it->second.owner != &c) {
        return;
    }
    drop(c, it->second);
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
            drop(c, it->second);
            if (it->second.gc != 0) {
                xcb_free_gc(c.raw(), it->second.gc);
            }
            // erase returns the next position; advancing the erased iterator would be invalid.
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

bool BackBufferTable::TEST_shared(std::uint32_t window) const
{
    const std::lock_guard<std::mutex> lock(mutex_);
    const auto it = entries_.find(window);
    // A failed shared attempt ends in drop, which sets segment back to 0, so a nonzero id means
    // the shared buffer is in use.
    return it != entries_.end() && it->second.segment != 0;
}

}  // namespace ry::plat::gui
