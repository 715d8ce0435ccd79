/*
 * Places, paints and listens to a pop-up window that bypasses the window manager. The first show()
 * creates the window and later ones move and resize it; hide() unmaps it but keeps it, and the
 * destructor destroys it. present() needs the window show() made, and grab() needs it mapped.
 * handleEvent() only translates raw events and changes nothing in the object, so reacting is up to
 * the caller. The two free functions give the caller a rectangle and a pointer position to place
 * the window by.
 */
#include "core/platform/gui/XPopupSurface.h"

#include <algorithm>
#include <cstdlib>
#include <vector>
#include <xcb/xcb.h>

namespace ry::plat::gui {

PopupArea workAreaAt(XConnection& c, int x, int y)
{
    PopupArea area{0, 0, c.screen() != nullptr ? c.screen()->width_in_pixels : 0,
                   c.screen() != nullptr ? c.screen()->height_in_pixels : 0};
    // The first monitor holding the point wins. Far edges are exclusive: with two 1920-wide
    // monitors side by side, x = 1920 belongs to the second.
    for (const MonitorInfo& m : c.monitors()) {
        if (x >= m.x && y >= m.y && x < m.x + m.width && y < m.y + m.height) {
            area = PopupArea{m.x, m.y, m.width, m.height};
            break;
        }
    }
    // The property holds four numbers per desktop, so reading four takes the first desktop's x, y,
    // width and height. A missing, shorter or non-32-bit answer leaves the monitor uncut.
    xcb_get_property_reply_t* reply = xcb_get_property_reply(
        c.raw(), xcb_get_property(c.raw(), 0, c.root(), c.atom(Atom::NetWorkarea), XCB_ATOM_CARDINAL, 0, 4), nullptr);
    if (reply != nullptr && reply->format == 32 && xcb_get_property_value_length(reply) >= 16) {
        const auto* v = static_cast<const std::uint32_t*>(xcb_get_property_value(reply));
        // Capped at the largest X coordinate, so the sums below reach 65534 at most and cannot
        // overflow an int.
        const auto bounded = [](std::uint32_t n) { return static_cast<int>(std::min<std::uint32_t>(n, 32767)); };
        // The overlap of monitor and work area: a 1920 x 1080 monitor at (0, 0) and a work area of
        // 0, 27, 1920, 1053 give 1920 x 1053 at (0, 27).
        const int left = std::max(area.x, bounded(v[0]));
        const int top = std::max(area.y, bounded(v[1]));
        const int right = std::min(area.x + area.width, bounded(v[0]) + bounded(v[2]));
        const int bottom = std::min(area.y + area.height, bounded(v[1]) + bounded(v[3]));
        // A work area on another monitor leaves this one whole.
        if (right > left && bottom > top) {
            area = PopupArea{left, top, right - left, bottom - top};
        }
    }
    std::free(reply);
    return area;
}

bool pointerPosition(XConnection& c, int& x, int& y)
{
    xcb_query_pointer_reply_t* reply = xcb_query_pointer_reply(c.raw(), xcb_query_pointer(c.raw(), c.root()), nullptr);
    // x and y keep their old values when no reply came.
    if (reply == nullptr) {
        return false;
    }
    x = reply->root_x;
    y = reply->root_y;
    std::free(reply);
    return true;
}

XPopupSurface::XPopupSurface(XConnection& connection, std::string instance, std::string className)
    : c_(connection), class_(std::move(instance))
{
    // WM_CLASS is two strings, each ended by a zero byte: instance "a" and class "B" are stored as
    // a, 0, B, 0.
    class_.push_back('\0');
    class_ += className;
    class_.push_back('\0');
}

XPopupSurface::~XPopupSurface()
{
    ungrab();
    if (gc_ != 0) {
        xcb_free_gc(c_.raw(), gc_);
    }
    if (window_ != 0) {
        xcb_destroy_window(c_.raw(), window_);
    }
    c_.flush();
}

bool XPopupSurface::show(int x, int y, int width, int height)
{
    // X sizes are 16-bit and the server refuses a zero, hence the range.
    width = std::clamp(width, 1, 32767);
    height = std::clamp(height, 1, 32767);
    if (window_ == 0) {
        const std::uint32_t window = xcb_generate_id(c_.raw());
        // The values follow the order of their mask bits, as the protocol demands: background,
        // override-redirect, events.
        const std::uint32_t values[3] = {c_.screen()->white_pixel, 1,
                                         XCB_EVENT_MASK_EXPOSURE | XCB_EVENT_MASK_BUTTON_PRESS |
                                             XCB_EVENT_MASK_BUTTON_RELEASE | XCB_EVENT_MASK_POINTER_MOTION |
                                             XCB_EVENT_MASK_LEAVE_WINDOW | XCB_EVENT_MASK_KEY_PRESS};
        const xcb_void_cookie_t cookie = xcb_create_window_checked(
            c_.raw(), XCB_COPY_FROM_PARENT, window, c_.root(), static_cast<std::int16_t>(x),
            static_cast<std::int16_t>(y), static_cast<std::uint16_t>(width), static_cast<std::uint16_t>(height), 0,
            XCB_WINDOW_CLASS_INPUT_OUTPUT, XCB_COPY_FROM_PARENT,
            XCB_CW_BACK_PIXEL | XCB_CW_OVERRIDE_REDIRECT | XCB_CW_EVENT_MASK, values);
        // The check waits for the server's verdict. After a refusal window_ is still 0, so the
        // next show() tries to create the window again.
        if (xcb_generic_error_t* error = xcb_request_check(c_.raw(), cookie)) {
            std::free(error);
            return false;
        }
        window_ = window;
        xcb_change_property(c_.raw(), XCB_PROP_MODE_REPLACE, window_, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, 8,
                            static_cast<std::uint32_t>(class_.size()), class_.data());
        gc_ = xcb_generate_id(c_.raw());
        xcb_create_gc(c_.raw(), gc_, window_, 0, nullptr);
    } else {
        // A negative position survives the cast: -5 goes out as 0xFFFFFFFB, and the server reads
        // its low 16 bits as -5.
        const std::uint32_t geometry[4] = {static_cast<std::uint32_t>(x), static_cast<std::uint32_t>(y),
                                           static_cast<std::uint32_t>(width), static_cast<std::uint32_t>(height)};
        xcb_configure_window(c_.raw(), window_,
                             XCB_CONFIG_WINDOW_X | XCB_CONFIG_WINDOW_Y | XCB_CONFIG_WINDOW_WIDTH |
                                 XCB_CONFIG_WINDOW_HEIGHT,
                             geometry);
    }
    // Raised at each show, because other windows may have come above it since, and before mapping,
    // so it appears on top at once.
    const std::uint32_t above = XCB_STACK_MODE_ABOVE;
    xcb_configure_window(c_.raw(), window_, XCB_CONFIG_WINDOW_STACK_MODE, &above);
    xcb_map_window(c_.raw(), window_);
    mapped_ = true;
    width_ = width;
    height_ = height;
    c_.flush();
    return true;
}

void XPopupSurface::hide()
{
    ungrab();
    if (window_ != 0 && mapped_) {
        xcb_unmap_window(c_.raw(), window_);
        c_.flush();
    }
    mapped_ = false;
}

void XPopupSurface::present(const std::uint32_t* pixels, int stride, int width, int height)
{
    if (window_ == 0 || pixels == nullptr || width <= 0 || height <= 0) {
        return;
    }
    // Strips of whole rows, each within the server's request limit.
    const std::size_t maxBytes = static_cast<std::size_t>(xcb_get_maximum_request_length(c_.raw())) * 4 - 64;
    const std::size_t rowBytes = static_cast<std::size_t>(width) * 4;
    // The request limit counts 4-byte units, and 64 bytes are kept back for the request's header.
    // A limit of 65535 gives 262076 bytes; rows of 400 pixels take 1600 each, so a strip holds
    // 163. At least one row keeps the loop moving.
    const int rowsPerStrip = static_cast<int>(std::max<std::size_t>(1, maxBytes / rowBytes));
    std::vector<std::uint32_t> strip;
    for (int top = 0; top < height; top += rowsPerStrip) {
        const int rows = std::min(rowsPerStrip, height - top);
        strip.resize(static_cast<std::size_t>(rows) * static_cast<std::size_t>(width));
        for (int r = 0; r < rows; ++r) {
            // The source may have a stride wider than the picture, while the strip must hold its
            // rows without gaps.
            const std::uint32_t* source = pixels + static_cast<std::size_t>(top + r) * static_cast<std::size_t>(stride);
            std::copy(source, source + width, strip.begin() + static_cast<std::ptrdiff_t>(r) * width);
        }
        // XCB has taken the bytes when this returns, so the next round may reuse the buffer.
        xcb_put_image(c_.raw(), XCB_IMAGE_FORMAT_Z_PIXMAP, window_, gc_, static_cast<std::uint16_t>(width),
                      static_cast<std::uint16_t>(rows), 0, static_cast<std::int16_t>(top), 0, c_.screen()->root_depth,
                      static_cast<std::uint32_t>(strip.size() * 4), reinterpret_cast<const std::uint8_t*>(strip.data()));
    }
    c_.flush();
}

// All or nothing: when the keyboard is refused, the pointer already held is given back. An
// unmapped window is turned down first, since the server grabs only for a viewable one.
bool XPopupSurface::grab()
{
    if (window_ == 0 || !mapped_) {
        return false;
    }
    // The 0 turns owner events off, so events over this program's other windows are reported to
    // this one too. Asynchronous modes keep events flowing during the grab.
    xcb_grab_pointer_reply_t* pointer = xcb_grab_pointer_reply(
        c_.raw(),
        xcb_grab_pointer(c_.raw(), 0, window_,
                         XCB_EVENT_MASK_BUTTON_PRESS | XCB_EVENT_MASK_BUTTON_RELEASE | XCB_EVENT_MASK_POINTER_MOTION,
                         XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC, XCB_NONE, XCB_NONE, XCB_CURRENT_TIME),
        nullptr);
    const bool pointerHeld = pointer != nullptr && pointer->status == XCB_GRAB_STATUS_SUCCESS;
    std::free(pointer);
    if (!pointerHeld) {
        return false;
    }
    xcb_grab_keyboard_reply_t* keyboard = xcb_grab_keyboard_reply(
        c_.raw(), xcb_grab_keyboard(c_.raw(), 0, window_, XCB_CURRENT_TIME, XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC),
        nullptr);
    const bool keyboardHeld = keyboard != nullptr && keyboard->status == XCB_GRAB_STATUS_SUCCESS;
    std::free(keyboard);
    if (!keyboardHeld) {
        xcb_ungrab_pointer(c_.raw(), XCB_CURRENT_TIME);
        c_.flush();
        return false;
    }
    grabbed_ = true;
    return true;
}

// Does nothing unless grab() succeeded, so hide() and the destructor can call it without asking.
void XPopupSurface::ungrab()
{
    if (!grabbed_) {
        return;
    }
    grabbed_ = false;
    xcb_ungrab_pointer(c_.raw(), XCB_CURRENT_TIME);
    xcb_ungrab_keyboard(c_.raw(), XCB_CURRENT_TIME);
    c_.flush();
}

// Compares the window named in the event with window_. True with kind Other means the event is
// this window's but has nothing to report. `out` is reset first, so a false answer leaves no stale
// values in it.
bool XPopupSurface::handleEvent(const void* raw, PopupEvent& out) const
{
    out = PopupEvent{};
    if (window_ == 0) {
        return false;
    }
    const auto* generic = static_cast<const xcb_generic_event_t*>(raw);
    // The top bit marks events another client sent with SendEvent; with it left in, they would
    // match no case.
    const std::uint8_t type = generic->response_type & 0x7F;
    switch (type) {
    case XCB_EXPOSE: {
        const auto* e = static_cast<const xcb_expose_event_t*>(raw);
        if (e->window != window_) {
            return false;
        }
        // `count` is the number of Expose events still to follow, so a batch of them is reported
        // as one Expose, at its end.
        out.kind = e->count == 0 ? PopupEvent::Kind::Expose : PopupEvent::Kind::Other;
        return true;
    }
    case XCB_BUTTON_PRESS:
    case XCB_BUTTON_RELEASE: {
        // A release has the same layout as a press, so one cast serves both.
        const auto* e = static_cast<const xcb_button_press_event_t*>(raw);
        if (e->event != window_) {
            return false;
        }
        out.kind = type == XCB_BUTTON_PRESS ? PopupEvent::Kind::ButtonPress : PopupEvent::Kind::ButtonRelease;
        out.x = e->event_x;
        out.y = e->event_y;
        out.button = e->detail;
        return true;
    }
    case XCB_MOTION_NOTIFY: {
        const auto* e = static_cast<const xcb_motion_notify_event_t*>(raw);
        if (e->event != window_) {
            return false;
        }
        out.kind = PopupEvent::Kind::Motion;
        out.x = e->event_x;
        out.y = e->event_y;
        return true;
    }
    case XCB_KEY_PRESS:
    case XCB_KEY_RELEASE: {
        const auto* e = static_cast<const xcb_key_press_event_t*>(raw);
        if (e->event != window_) {
            return false;
        }
        out.kind = type == XCB_KEY_PRESS ? PopupEvent::Kind::KeyPress : PopupEvent::Kind::Other;
        // Borrowed from the caller: valid only as long as the raw event is.
        out.event = raw;
        return true;
    }
    case XCB_LEAVE_NOTIFY:
    case XCB_ENTER_NOTIFY:
        return static_cast<const xcb_enter_notify_event_t*>(raw)->event == window_;
    case XCB_MAP_NOTIFY:
    case XCB_UNMAP_NOTIFY:
    case XCB_CONFIGURE_NOTIFY:
    case XCB_DESTROY_NOTIFY:
        // Unmap, configure and destroy events hold the window at the same offset as a map event,
        // so one cast serves all four.
        return static_cast<const xcb_map_notify_event_t*>(raw)->window == window_;
    default: return false;
    }
}

}  // namespace ry::plat::gui
