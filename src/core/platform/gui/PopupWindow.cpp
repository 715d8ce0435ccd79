/*
 * Shows override-redirect pop-up windows that hold the pointer and keyboard grabs while open, and
 * tells their owner when to close them. open creates, maps and grabs, then enters the pop-up in a
 * process-wide table; dispatchEvent looks each X event's window up there and passes it to handle_,
 * which runs the callbacks. The destructor moves the id to a short list of dead windows, so late
 * events are swallowed. The rest cuts rounded window shapes into rectangles and finds the monitor
 * nearest a point. The tables have no lock, so all calls belong on one thread.
 */
#include "core/platform/gui/PopupWindow.h"

#include "core/platform/gui/BackBufferTable.h"
#include "core/platform/gui/KeyTranslator.h"
#include "core/platform/gui/Presenter.h"
#include "core/platform/gui/XConnection.h"

#include <cairo.h>
#include <xcb/shape.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <deque>
#include <bit>
#include <map>
#include <vector>

namespace ry::plat::gui {

namespace {

// The open pop-ups by window id, and the ids of the last ones destroyed:
// the server may still deliver events queued for those.
std::map<std::uint32_t, PopupWindow*>& livePopups()
{
    // The pointers do not own: open adds an entry, the destructor removes it, and the caller's
    // unique_ptr decides the lifetime.
    static std::map<std::uint32_t, PopupWindow*> table;
    return table;
}

std::deque<std::uint32_t>& deadPopups()
{
    static std::deque<std::uint32_t> ids;
    return ids;
}

constexpr std::size_t kDeadPopupMemory = 64;

void rememberDeadPopup(std::uint32_t window)
{
    std::deque<std::uint32_t>& ids = deadPopups();
    ids.push_back(window);
    // The oldest ids go first, so the list and the linear search in isDeadPopup stay bounded.
    while (ids.size() > kDeadPopupMemory)
        ids.pop_front();
}

bool isDeadPopup(std::uint32_t window)
{
    const std::deque<std::uint32_t>& ids = deadPopups();
    return std::find(ids.begin(), ids.end(), window) != ids.end();
}

// The window an input, exposure or focus event is reported to; 0 for any
// other event.
std::uint32_t popupEventWindow(const xcb_generic_event_t* event)
{
    // The top bit only marks events sent with SendEvent; masking it off lets those match their
    // type too.
    switch (event->response_type & 0x7f) {
    case XCB_EXPOSE: return reinterpret_cast<const xcb_expose_event_t*>(event)->window;
    case XCB_KEY_PRESS:
    case XCB_KEY_RELEASE: return reinterpret_cast<const xcb_key_press_event_t*>(event)->event;
    case XCB_BUTTON_PRESS:
    case XCB_BUTTON_RELEASE: return reinterpret_cast<const xcb_button_press_event_t*>(event)->event;
    case XCB_MOTION_NOTIFY: return reinterpret_cast<const xcb_motion_notify_event_t*>(event)->event;
    case XCB_ENTER_NOTIFY:
    case XCB_LEAVE_NOTIFY: return reinterpret_cast<const xcb_enter_notify_event_t*>(event)->event;
    case XCB_FOCUS_IN:
    case XCB_FOCUS_OUT: return reinterpret_cast<const xcb_focus_in_event_t*>(event)->event;
    case XCB_MAP_NOTIFY: return reinterpret_cast<const xcb_map_notify_event_t*>(event)->window;
    case XCB_UNMAP_NOTIFY: return reinterpret_cast<const xcb_unmap_notify_event_t*>(event)->window;
    case XCB_CONFIGURE_NOTIFY: return reinterpret_cast<const xcb_configure_notify_event_t*>(event)->window;
    case XCB_PROPERTY_NOTIFY: return reinterpret_cast<const xcb_property_notify_event_t*>(event)->window;
    default: return 0;
    }
}

void popupSetText(XConnection& c, std::uint32_t window, std::uint32_t property, std::uint32_t type,
                  const std::string& text)
{
    // Format 8 makes the length a byte count, so NUL bytes inside the text are sent as well.
    xcb_change_property(c.raw(), XCB_PROP_MODE_REPLACE, window, property, type, 8,
                        static_cast<std::uint32_t>(text.size()), text.data());
}

}  // namespace

// Returns null when the window cannot be created or either grab is refused; there is no pop-up
// without both grabs. The connection, the presenter and a non-null keys are kept as plain pointers
// and must outlive the pop-up.
std::unique_ptr<PopupWindow> PopupWindow::open(XConnection& connection, Presenter& presenter, KeyTranslator* keys,
                                               const PopupSpec& spec, PopupCallbacks callbacks)
{
    xcb_connection_t* c = connection.raw();
    // X window sizes must be at least 1, and capping at 32767 keeps every inside coordinate within
    // the signed 16 bits that events carry.
    const int w = std::clamp(spec.width, 1, 32767);
    const int h = std::clamp(spec.height, 1, 32767);
    const std::uint32_t window = xcb_generate_id(c);
    // The values must stand in the order of their mask bits: back pixel, override-redirect, event
    // mask.
    const std::uint32_t values[] = {
        connection.screen()->black_pixel, 1u,
        XCB_EVENT_MASK_EXPOSURE | XCB_EVENT_MASK_KEY_PRESS | XCB_EVENT_MASK_KEY_RELEASE |
            XCB_EVENT_MASK_BUTTON_PRESS | XCB_EVENT_MASK_BUTTON_RELEASE | XCB_EVENT_MASK_POINTER_MOTION |
            XCB_EVENT_MASK_ENTER_WINDOW | XCB_EVENT_MASK_LEAVE_WINDOW | XCB_EVENT_MASK_FOCUS_CHANGE};
    const xcb_void_cookie_t cookie = xcb_create_window_checked(
        c, XCB_COPY_FROM_PARENT, window, connection.root(), static_cast<std::int16_t>(std::clamp(spec.x, -32768, 32767)),
        static_cast<std::int16_t>(std::clamp(spec.y, -32768, 32767)), static_cast<std::uint16_t>(w),
        static_cast<std::uint16_t>(h), 0, XCB_WINDOW_CLASS_INPUT_OUTPUT, XCB_COPY_FROM_PARENT,
        XCB_CW_BACK_PIXEL | XCB_CW_OVERRIDE_REDIRECT | XCB_CW_EVENT_MASK, values);
    // The check waits for the server, so a refused window is known before anything is built on it.
    // The error is malloc'ed by xcb and freed here.
    if (xcb_generic_error_t* error = xcb_request_check(c, cookie)) {
        std::free(error);
        return nullptr;
    }
    // WM_CLASS holds two NUL-terminated strings, instance and class, and both get the same name:
    // "menu" becomes 10 bytes.
    std::string wmClass = spec.className;
    wmClass.push_back('\0');
    wmClass += spec.className;
    wmClass.push_back('\0');
    popupSetText(connection, window, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, wmClass);
    if (spec.owner != 0) {
        xcb_change_property(c, XCB_PROP_MODE_REPLACE, window, XCB_ATOM_WM_TRANSIENT_FOR, XCB_ATOM_WINDOW, 32, 1,
                            &spec.owner);
    }
    const std::uint32_t type = connection.internAtom("_NET_WM_WINDOW_TYPE_DROPDOWN_MENU");
    if (type != 0) {
        xcb_change_property(c, XCB_PROP_MODE_REPLACE, window, connection.atom(Atom::NetWmWindowType), XCB_ATOM_ATOM, 32,
                            1, &type);
    }
    // The pointer grab below passes owner_events as 1: presses in this client's other windows are
    // reported to those windows, and dispatchEvent has to catch them there. The keyboard grab
    // passes 0, so all keys come to the pop-up.
    xcb_map_window(c, window);

    // An override-redirect window is viewable once the map is processed, so
    // both grabs may follow at once.
    xcb_grab_pointer_reply_t* pointer = xcb_grab_pointer_reply(
        c,
        xcb_grab_pointer(c, 1, window,
                         XCB_EVENT_MASK_BUTTON_PRESS | XCB_EVENT_MASK_BUTTON_RELEASE | XCB_EVENT_MASK_POINTER_MOTION |
                             XCB_EVENT_MASK_ENTER_WINDOW | XCB_EVENT_MASK_LEAVE_WINDOW,
                         XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC, XCB_NONE, XCB_NONE, XCB_CURRENT_TIME),
        nullptr);
    // A null reply, as after a lost connection, counts as a refused grab.
    const bool pointerGrabbed = pointer != nullptr && pointer->status == XCB_GRAB_STATUS_SUCCESS;
    std::free(pointer);
    bool keyboardGrabbed = false;
    // The keyboard is tried only after the pointer succeeded, so a failure leaves at most the
    // pointer grab to undo.
    if (pointerGrabbed) {
        xcb_grab_keyboard_reply_t* keyboard = xcb_grab_keyboard_reply(
            c, xcb_grab_keyboard(c, 0, window, XCB_CURRENT_TIME, XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC), nullptr);
        keyboardGrabbed = keyboard != nullptr && keyboard->status == XCB_GRAB_STATUS_SUCCESS;
        std::free(keyboard);
    }
    if (!pointerGrabbed || !keyboardGrabbed) {
        if (pointerGrabbed)
            xcb_ungrab_pointer(c, XCB_CURRENT_TIME);
        xcb_destroy_window(c, window);
        connection.flush();
        // The window was already mapped, so events for it may be queued; remembering the id lets
        // dispatchEvent swallow them.
        rememberDeadPopup(window);
        return nullptr;
    }

    std::unique_ptr<PopupWindow> popup(new PopupWindow());
    popup->connection_ = &connection;
    popup->presenter_ = &presenter;
    popup->keys_ = keys;
    popup->callbacks_ = std::move(callbacks);
    popup->window_ = window;
    popup->owner_ = spec.owner;
    popup->width_ = w;
    popup->height_ = h;
    // The object sits on the heap, so this pointer stays valid when the returned unique_ptr is
    // moved.
    livePopups()[window] = popup.get();
    connection.flush();
    return popup;
}

PopupWindow::~PopupWindow()
{
    // The id leaves the live table before it is remembered as dead, so dispatchEvent cannot reach
    // this object any more. The back buffer is released while its window still exists.
    livePopups().erase(window_);
    rememberDeadPopup(window_);
    xcb_connection_t* c = connection_->raw();
    xcb_ungrab_pointer(c, XCB_CURRENT_TIME);
    xcb_ungrab_keyboard(c, XCB_CURRENT_TIME);
    BackBufferTable::instance().release(*connection_, window_);
    xcb_destroy_window(c, window_);
    connection_->flush();
}

std::size_t PopupWindow::openCount()
{
    return livePopups().size();
}

// Repaints and presents the whole window, not just a damaged part. Does nothing without a paint
// callback or when the presenter has no canvas to give.
void PopupWindow::update()
{
    if (!callbacks_.paint)
        return;
    CairoCanvas* canvas = presenter_->acquire(window_, width_, height_, nullptr);
    if (canvas == nullptr)
        return;
    callbacks_.paint(*canvas);
    (void)presenter_->present(window_, CanvasRect{0, 0, width_, height_});
    connection_->flush();
}

// Each callback is copied before it runs: a callback's slot may close the
// owner's drop-down and so destroy this pop-up, and with it the callback.
bool PopupWindow::handle_(const void* raw)
{
    const auto* event = static_cast<const xcb_generic_event_t*>(raw);
    switch (event->response_type & 0x7f) {
    case XCB_EXPOSE:
        // count tells how many expose events still follow; as update paints everything, one
        // repaint at the last is enough.
        if (reinterpret_cast<const xcb_expose_event_t*>(event)->count == 0)
            update();
        return true;
    case XCB_BUTTON_PRESS: {
        const auto* e = reinterpret_cast<const xcb_button_press_event_t*>(event);
        // X reports wheel steps as presses of buttons 4 and 5. They are taken before the inside
        // test, so turning the wheel beside the pop-up still scrolls it and does not close it.
        if (e->detail == 4 || e->detail == 5) {
            if (const auto wheel = callbacks_.wheel)
                wheel(e->detail == 4 ? 120 : -120);
            return true;
        }
        // Presses of further buttons are swallowed and do not close the pop-up.
        if (e->detail < 1 || e->detail > 3)
            return true;
        // Coordinates are relative to the pop-up, so a press left of or above it is negative. At
        // width 200, x 199 is inside and x 200 is outside.
        const bool inside = e->event_x >= 0 && e->event_y >= 0 && e->event_x < width_ && e->event_y < height_;
        if (!inside) {
            // Owner events report a press outside every window of ours to
            // the grab window.
            if (const auto deactivated = callbacks_.deactivated)
                deactivated();
        } else if (const auto press = callbacks_.buttonPress) {
            press(e->event_x, e->event_y, e->detail);
        }
        return true;
    }
    case XCB_BUTTON_RELEASE: {
        const auto* e = reinterpret_cast<const xcb_button_release_event_t*>(event);
        // There is no inside test here: a drag that ends outside still gets its release, with
        // coordinates that may lie beyond the window.
        if (const auto release = callbacks_.buttonRelease; release && e->detail >= 1 && e->detail <= 3)
            release(e->event_x, e->event_y, e->detail);
        return true;
    }
    case XCB_MOTION_NOTIFY: {
        const auto* e = reinterpret_cast<const xcb_motion_notify_event_t*>(event);
        if (const auto motion = callbacks_.motion)
            motion(e->event_x, e->event_y);
        return true;
    }
    case XCB_KEY_PRESS:
    case XCB_KEY_RELEASE: {
        std::uint32_t window = 0;
        std::uint32_t time = 0;
        bool press = false;
        KeyRecord record;
        // Releases, and keys that translate to virtual key 0, are swallowed without a callback;
        // with no translator every key is.
        if (keys_ != nullptr && keys_->translateKeyEvent(raw, window, time, press, record) && press &&
            record.virtualKey != 0) {
            if (const auto keyPress = callbacks_.keyPress)
                keyPress(record.virtualKey);
        }
        return true;
    }
    case XCB_FOCUS_OUT: {
        // The keyboard grab ended or another one took over while open.
        const auto* e = reinterpret_cast<const xcb_focus_out_event_t*>(event);
        // Only grab and ungrab modes count, so an ordinary focus change reported to the pop-up
        // does not close it. The FocusIn that its own keyboard grab causes falls to the default
        // case.
        if (const auto deactivated = callbacks_.deactivated;
            deactivated && (e->mode == XCB_NOTIFY_MODE_GRAB || e->mode == XCB_NOTIFY_MODE_UNGRAB))
            deactivated();
        return true;
    }
    case XCB_LEAVE_NOTIFY: {
        // Another client's or the server's grab took the pointer away.
        const auto* e = reinterpret_cast<const xcb_leave_notify_event_t*>(event);
        // A pointer simply moving out of the window arrives with normal mode and is ignored.
        if (const auto deactivated = callbacks_.deactivated;
            deactivated && (e->mode == XCB_NOTIFY_MODE_GRAB || e->mode == XCB_NOTIFY_MODE_UNGRAB))
            deactivated();
        return true;
    }
    default: return true;
    }
}

// True means the event was a pop-up's and is used up; false lets the caller go on with it. Events
// of live pop-ups go to handle_, those of dead ones are dropped, and events of other windows are
// only watched for reasons to close.
bool PopupWindow::dispatchEvent(XConnection&, const void* raw)
{
    const auto* event = static_cast<const xcb_generic_event_t*>(raw);
    if (event == nullptr)
        return false;
    const std::uint32_t window = popupEventWindow(event);
    if (window == 0)
        return false;
    std::map<std::uint32_t, PopupWindow*>& live = livePopups();
    // handle_ may destroy the pop-up through a callback, so neither the iterator nor the object is
    // touched after it.
    if (const auto it = live.find(window); it != live.end())
        return it->second->handle_(raw);
    if (isDeadPopup(window))
        return true;
    if (live.empty())
        return false;
    const int type = event->response_type & 0x7f;
    const bool pressElsewhere = type == XCB_BUTTON_PRESS;
    // Only a real loss of focus counts. The pop-up's own keyboard grab sends the focused window a
    // FocusOut with grab mode, and accepting that would deactivate the pop-up as soon as it
    // opened.
    const bool ownerLostFocus =
        type == XCB_FOCUS_OUT && (reinterpret_cast<const xcb_focus_out_event_t*>(event)->mode == XCB_NOTIFY_MODE_NORMAL ||
                                  reinterpret_cast<const xcb_focus_out_event_t*>(event)->mode ==
                                      XCB_NOTIFY_MODE_WHILE_GRABBED);
    if (!pressElsewhere && !ownerLostFocus)
        return false;
    // By id, looked up again before each call: a callback may destroy its
    // pop-up, or another one.
    std::vector<std::uint32_t> open;
    for (const auto& [id, popup] : live) {
        // A press elsewhere concerns every open pop-up, a focus loss only those owned by that
        // window. The window is not 0 here, so a pop-up with owner 0 never matches a focus loss.
        if (pressElsewhere || popup->owner_ == window)
            open.push_back(id);
    }
    for (const std::uint32_t id : open) {
        const auto it = livePopups().find(id);
        if (it == livePopups().end())
            continue;
        if (const auto deactivated = it->second->callbacks_.deactivated)
            deactivated();
    }
    // The event belongs to another window, so that window still gets its press or focus change
    // after the pop-ups were told.
    return false;
}

// ---- shape -----------------------------------------------------------------------------

std::vector<CanvasRect> roundedShapeRectangles(int width, int height, const std::array<int, 4>& radii)
{
    // Draws the shape into a one-bit image and reads it back as rectangles. The radii run
    // top-left, top-right, bottom-right, bottom-left. The result is empty for a side outside 1 to
    // 32767 or when cairo fails.
    std::vector<CanvasRect> rects;
    if (width < 1 || height < 1 || width > 32767 || height > 32767)
        return rects;
    // Half the shorter side is the limit, so neighbouring corners cannot overlap: at 40 x 10 a
    // radius of 8 becomes 5.
    const int half = std::min(width, height) / 2;
    std::array<int, 4> r{};
    for (int i = 0; i < 4; ++i)
        r[i] = std::clamp(radii[i], 0, half);
    cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_A1, width, height);
    if (cairo_surface_status(surface) != CAIRO_STATUS_SUCCESS) {
        cairo_surface_destroy(surface);
        return rects;
    }
    cairo_t* cr = cairo_create(surface);
    // A one-bit mask has no partial coverage, so each pixel is plainly in or out.
    cairo_set_antialias(cr, CAIRO_ANTIALIAS_NONE);
    const double w = width;
    const double h = height;
    const double quarter = M_PI / 2;
    // Clockwise from the top-left, each rounded corner a quarter circle of
    // its radius, each square one its corner point.
    if (r[0] >= 1)
        cairo_arc(cr, r[0], r[0], r[0], 2 * quarter, 3 * quarter);
    else
        cairo_move_to(cr, 0, 0);
    // cairo_arc first draws a line from the current point to the start of the arc, which supplies
    // the straight edge between two corners.
    if (r[1] >= 1)
        cairo_arc(cr, w - r[1], r[1], r[1], 3 * quarter, 4 * quarter);
    else
        cairo_line_to(cr, w, 0);
    if (r[2] >= 1)
        cairo_arc(cr, w - r[2], h - r[2], r[2], 0, quarter);
    else
        cairo_line_to(cr, w, h);
    if (r[3] >= 1)
        cairo_arc(cr, r[3], h - r[3], r[3], quarter, 2 * quarter);
    else
        cairo_line_to(cr, 0, h);
    cairo_close_path(cr);
    cairo_set_source_rgba(cr, 0, 0, 0, 1);
    cairo_fill(cr);
    cairo_destroy(cr);
    // Pending drawing must reach the image before its memory is read directly.
    cairo_surface_flush(surface);
    const unsigned char* data = cairo_image_surface_get_data(surface);
    const int stride = cairo_image_surface_get_stride(surface);
    // One run per row (the shape is convex across), rows of equal runs
    // joined into one rectangle.
    for (int y = 0; y < height; ++y) {
        const auto* words = reinterpret_cast<const std::uint32_t*>(data + static_cast<std::ptrdiff_t>(y) * stride);
        auto bit = [words](int x) {
            // A1 rows are packed into 32-bit words in native byte order, with the leftmost pixel
            // in the lowest bit on little-endian machines and in the highest on big-endian ones.
            // Pixel 37 is in word 1 at shift 5, or 26 on big-endian.
            const std::uint32_t word = words[x >> 5];
            const int shift = x & 31;
            return ((std::endian::native == std::endian::little ? word >> shift : word >> (31 - shift)) & 1u) != 0;
        };
        int first = -1;
        int last = -1;
        for (int x = 0; x < width; ++x) {
            if (bit(x)) {
                if (first < 0)
                    first = x;
                last = x;
            }
        }
        if (first < 0)
            continue;
        const int runWidth = last - first + 1;
        // The last test keeps a run from joining across a skipped empty row. A rectangle at y 4 of
        // height 1 takes in row 5 if its run is equal, and becomes height 2.
        if (!rects.empty() && rects.back().x == first && rects.back().width == runWidth &&
            rects.back().y + rects.back().height == y) {
            ++rects.back().height;
        } else {
            rects.push_back(CanvasRect{first, y, runWidth, 1});
        }
    }
    cairo_surface_destroy(surface);
    return rects;
}

// Returns false, leaving the window's shape as it was, when the server has no SHAPE extension or
// no rectangles came out. True means the request was sent, not that the server accepted it.
bool setWindowShape(XConnection& connection, std::uint32_t window, int width, int height,
                    const std::array<int, 4>& radii)
{
    xcb_connection_t* c = connection.raw();
    // xcb caches this reply and owns it, so it must not be freed.
    const xcb_query_extension_reply_t* shape = xcb_get_extension_data(c, &xcb_shape_id);
    if (shape == nullptr || shape->present == 0)
        return false;
    const std::vector<CanvasRect> rects = roundedShapeRectangles(width, height, radii);
    if (rects.empty())
        return false;
    std::vector<xcb_rectangle_t> out;
    out.reserve(rects.size());
    for (const CanvasRect& r : rects) {
        out.push_back(xcb_rectangle_t{static_cast<std::int16_t>(r.x), static_cast<std::int16_t>(r.y),
                                      static_cast<std::uint16_t>(r.width), static_cast<std::uint16_t>(r.height)});
    }
    // The banded ordering is a promise to the server that the rectangles are sorted by y and then
    // x. It holds because the rows are scanned downwards with one run each; a change to that loop
    // must keep it.
    xcb_shape_rectangles(c, XCB_SHAPE_SO_SET, XCB_SHAPE_SK_BOUNDING, XCB_CLIP_ORDERING_YX_BANDED, window, 0, 0,
                         static_cast<std::uint32_t>(out.size()), out.data());
    connection.flush();
    return true;
}

// ---- monitors --------------------------------------------------------------------------

CanvasRect monitorAt(XConnection& connection, int x, int y)
{
    // Picks the monitor holding the point, at distance 0, or else the nearest one.
    const std::vector<MonitorInfo> monitors = connection.monitors(true);
    const MonitorInfo* best = nullptr;
    std::int64_t bestDistance = INT64_MAX;
    for (const MonitorInfo& m : monitors) {
        // The last pixel inside is x + width - 1: for a monitor at 0 with width 1920, x 1919 gives
        // 0, x 1925 gives 6 and x -5 gives 5.
        const std::int64_t dx = x < m.x ? std::int64_t(m.x) - x : x >= m.x + m.width ? std::int64_t(x) - (m.x + m.width - 1) : 0;
        const std::int64_t dy = y < m.y ? std::int64_t(m.y) - y : y >= m.y + m.height ? std::int64_t(y) - (m.y + m.height - 1) : 0;
        // Squares are taken in 64 bits, as a difference of 50000 squared already overflows 32-bit
        // int.
        const std::int64_t distance = dx * dx + dy * dy;
        // With a strict comparison the first monitor listed wins a tie, as when two show the same
        // area.
        if (distance < bestDistance) {
            best = &m;
            bestDistance = distance;
        }
    }
    if (best != nullptr)
        return CanvasRect{best->x, best->y, best->width, best->height};
    // With no monitor listed the whole X screen stands in, and without a screen a default
    // CanvasRect.
    const xcb_screen_t* screen = connection.screen();
    return screen != nullptr ? CanvasRect{0, 0, screen->width_in_pixels, screen->height_in_pixels} : CanvasRect{};
}

}  // namespace ry::plat::gui
