/*
 * Puts an icon window into the system tray: it finds the tray by its selection's owner, makes a
 * window in a visual that suits the tray, asks to be docked and paints. dock() keeps that order,
 * since the visual is read from the owner. Afterwards handleEvent() follows the tray's end, its
 * orientation, the icon's size and the XEmbed focus, and repaints where the picture may have
 * changed. When a tray appears, it only reports that; calling dock() again is left to the caller.
 */
#include "core/platform/gui/XTrayDock.h"

#include "core/platform/gui/PixelConversion.h"
#include "core/platform/gui/XWindow.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <vector>
#include <xcb/shape.h>
#include <xcb/xcb.h>
#include <xcb/xcb_icccm.h>

namespace ry::plat::gui {

namespace {

constexpr std::uint32_t kRequestDock = 0;  // SYSTEM_TRAY_REQUEST_DOCK
// The flag in _XEMBED_INFO that asks the embedder to map the icon.
constexpr std::uint32_t kXEmbedMapped = 1;
// XEmbed message codes (data word 1 of an _XEMBED message).
constexpr std::uint32_t kXEmbedEmbeddedNotify = 0;
constexpr std::uint32_t kXEmbedWindowActivate = 1;
constexpr std::uint32_t kXEmbedWindowDeactivate = 2;
// The one code of this group that is sent, to the embedder; the others are received.
constexpr std::uint32_t kXEmbedRequestFocus = 3;
constexpr std::uint32_t kXEmbedFocusIn = 4;
constexpr std::uint32_t kXEmbedFocusOut = 5;
// The focus frame: a light ring outside a dark one, so one of them shows
// on any panel.
constexpr std::uint32_t kFocusOuter = 0xFFFFFFFFu;
constexpr std::uint32_t kFocusInner = 0xFF1F2937u;

// The image layout of `visual` at `depth` on this server.
PixelFormat pixelFormatOf(XConnection& c, std::uint32_t visual, std::uint8_t depth)
{
    PixelFormat format;
    format.depth = depth;
    const xcb_setup_t* setup = xcb_get_setup(c.raw());
    format.msbFirst = setup->image_byte_order == XCB_IMAGE_ORDER_MSB_FIRST;
    // A pixel's size in memory can differ from its depth: at depth 24 it usually takes 32 bits.
    // The server lists the size for each depth.
    for (xcb_format_iterator_t f = xcb_setup_pixmap_formats_iterator(setup); f.rem > 0; xcb_format_next(&f)) {
        if (f.data->depth == depth) {
            format.bitsPerPixel = f.data->bits_per_pixel;
            format.scanlinePad = f.data->scanline_pad;
        }
    }
    // The channel masks belong to the visual. An id the screen does not list leaves them as
    // PixelFormat sets them.
    for (xcb_depth_iterator_t d = xcb_screen_allowed_depths_iterator(c.screen()); d.rem > 0; xcb_depth_next(&d)) {
        for (xcb_visualtype_iterator_t v = xcb_depth_visuals_iterator(d.data); v.rem > 0; xcb_visualtype_next(&v)) {
            if (v.data->visual_id == visual) {
                format.redMask = v.data->red_mask;
                format.greenMask = v.data->green_mask;
                format.blueMask = v.data->blue_mask;
            }
        }
    }
    return format;
}

}  // namespace

// Interns the names used later and starts listening on the root for a tray that announces itself,
// so the object can be made before any tray runs. The icon window waits for dock().
XTrayDock::XTrayDock(XConnection& connection) : c_(connection)
{
    // Each screen has a tray selection of its own: screen 0 uses _NET_SYSTEM_TRAY_S0.
    selection_ = c_.internAtom("_NET_SYSTEM_TRAY_S" + std::to_string(screenNumber_()));
    opcode_ = c_.internAtom("_NET_SYSTEM_TRAY_OPCODE");
    manager_ = c_.internAtom("MANAGER");
    xembedInfo_ = c_.internAtom("_XEMBED_INFO");
    xembed_ = c_.internAtom("_XEMBED");
    visualAtom_ = c_.internAtom("_NET_SYSTEM_TRAY_VISUAL");
    orientationAtom_ = c_.internAtom("_NET_SYSTEM_TRAY_ORIENTATION");
    const xcb_query_extension_reply_t* shape = xcb_get_extension_data(c_.raw(), &xcb_shape_id);
    haveShape_ = shape != nullptr && shape->present != 0;
    // MANAGER goes to the root with StructureNotify; the mask is OR-ed into
    // what this client already selected there.
    xcb_get_window_attributes_reply_t* attributes =
        xcb_get_window_attributes_reply(c_.raw(), xcb_get_window_attributes(c_.raw(), c_.root()), nullptr);
    // A new mask replaces this client's old one on the window; StructureNotify alone would end the
    // root events selected earlier. Without a reply the old mask counts as empty.
    const std::uint32_t mask =
        (attributes != nullptr ? attributes->your_event_mask : 0) | XCB_EVENT_MASK_STRUCTURE_NOTIFY;
    std::free(attributes);
    xcb_change_window_attributes(c_.raw(), c_.root(), XCB_CW_EVENT_MASK, &mask);
}

XTrayDock::~XTrayDock()
{
    destroyWindow_();
    c_.flush();
}

// Finds the number by comparing root windows, as the screen record does not carry it; 0 when no
// root matches.
std::uint32_t XTrayDock::screenNumber_() const
{
    std::uint32_t n = 0;
    for (xcb_screen_iterator_t it = xcb_setup_roots_iterator(xcb_get_setup(c_.raw())); it.rem > 0;
         xcb_screen_next(&it), ++n) {
        if (it.data->root == c_.root()) {
            return n;
        }
    }
    return 0;
}

// Asks the server at each call and brings owner_ up to date. An owner already known costs one
// round trip; a new one is also subscribed to and its orientation read. A selection nobody holds
// and a failed reply both give 0.
std::uint32_t XTrayDock::findOwner()
{
    std::uint32_t owner = 0;
    if (selection_ != 0) {
        if (xcb_get_selection_owner_reply_t* reply =
                xcb_get_selection_owner_reply(c_.raw(), xcb_get_selection_owner(c_.raw(), selection_), nullptr)) {
            owner = reply->owner;
            std::free(reply);
        }
    }
    if (owner != 0 && owner != owner_) {
        // Its end comes as a DestroyNotify, a new orientation as a
        // PropertyNotify; a window already gone fails the check and counts
        // as no owner.
        const std::uint32_t mask = XCB_EVENT_MASK_STRUCTURE_NOTIFY | XCB_EVENT_MASK_PROPERTY_CHANGE;
        if (xcb_generic_error_t* error = xcb_request_check(
                c_.raw(), xcb_change_window_attributes_checked(c_.raw(), owner, XCB_CW_EVENT_MASK, &mask))) {
            std::free(error);
            owner = 0;
        }
    }
    const bool changed = owner != owner_;
    owner_ = owner;
    if (changed) {
        // This runs for an owner that became 0 as well, which sets vertical_ back to false.
        readOrientation_();
    }
    return owner_;
}

void XTrayDock::readOrientation_()
{
    // Horizontal stands whenever there is no owner, no property or one of the wrong format.
    vertical_ = false;
    if (owner_ == 0 || orientationAtom_ == 0) {
        return;
    }
    xcb_get_property_reply_t* reply = xcb_get_property_reply(
        c_.raw(), xcb_get_property(c_.raw(), 0, owner_, orientationAtom_, XCB_ATOM_CARDINAL, 0, 1), nullptr);
    if (reply != nullptr && reply->format == 32 && xcb_get_property_value_length(reply) >= 4) {
        constexpr std::uint32_t kVertical = 1;
        vertical_ = *static_cast<const std::uint32_t*>(xcb_get_property_value(reply)) == kVertical;
    }
    std::free(reply);
}

bool XTrayDock::iconRootOrigin(int& x, int& y)
{
    return window_ != 0 && clientRootOrigin(c_, window_, x, y);
}

// The visual the tray asks for in its property, with its depth. It is 0 when the tray names none,
// when the screen does not list it or when it is not true colour; createWindow_() then takes the
// root's visual.
std::uint32_t XTrayDock::trayVisual_(std::uint32_t owner, std::uint8_t& depth)
{
    depth = 0;
    std::uint32_t visual = 0;
    xcb_get_property_reply_t* reply = xcb_get_property_reply(
        c_.raw(), xcb_get_property(c_.raw(), 0, owner, visualAtom_, XCB_ATOM_VISUALID, 0, 1), nullptr);
    if (reply != nullptr && reply->format == 32 && xcb_get_property_value_length(reply) >= 4) {
        visual = *static_cast<const std::uint32_t*>(xcb_get_property_value(reply));
    }
    std::free(reply);
    if (visual == 0) {
        return 0;
    }
    for (xcb_depth_iterator_t d = xcb_screen_allowed_depths_iterator(c_.screen()); d.rem > 0; xcb_depth_next(&d)) {
        for (xcb_visualtype_iterator_t v = xcb_depth_visuals_iterator(d.data); v.rem > 0; xcb_visualtype_next(&v)) {
            if (v.data->visual_id == visual) {
                // Pixels are written by their channel masks: true colour only.
                if (v.data->_class != XCB_VISUAL_CLASS_TRUE_COLOR) {
                    return 0;
                }
                depth = d.data->depth;
                return visual;
            }
        }
    }
    return 0;
}

// Creates the window on the root, from where the tray reparents it. One of three branches is
// taken: a visual of the tray's other than the root's, a 32-bit one with alpha, or the root's own.
// Each sets depth_ and format_ to match, because paint_() packs its pixels by them. On false no
// window is kept.
bool XTrayDock::createWindow_()
{
    std::uint8_t depth = 0;
    std::uint32_t visual = trayVisual_(owner_, depth);
    const std::uint32_t window = xcb_generate_id(c_.raw());
    const std::uint32_t events = XCB_EVENT_MASK_EXPOSURE | XCB_EVENT_MASK_STRUCTURE_NOTIFY |
                                 XCB_EVENT_MASK_BUTTON_PRESS | XCB_EVENT_MASK_BUTTON_RELEASE |
                                 XCB_EVENT_MASK_POINTER_MOTION | XCB_EVENT_MASK_ENTER_WINDOW |
                                 XCB_EVENT_MASK_LEAVE_WINDOW | XCB_EVENT_MASK_KEY_PRESS;
    xcb_void_cookie_t cookie{};
    const xcb_screen_t* screen = c_.screen();
    if (visual != 0 && depth != 32 && visual == screen->root_visual) {
        visual = 0;  // the root's own: the plain path below
    }
    if (visual != 0 && depth != 32) {
        // The tray's own visual (a 16-bit tray on a 24-bit root, or the
        // reverse): the icon must match its container, or the reparent
        // fails. No ParentRelative across depths; the shape mask hides
        // the background instead.
        colormap_ = xcb_generate_id(c_.raw());
        xcb_create_colormap(c_.raw(), XCB_COLORMAP_ALLOC_NONE, colormap_, c_.root(), visual);
        // In the order of the mask bits: background, border, events, colormap. The border is given
        // because the default copies the parent's, which works only at equal depth.
        const std::uint32_t values[4] = {0, 0, events, colormap_};
        cookie = xcb_create_window_checked(c_.raw(), depth, window, c_.root(), 0, 0, static_cast<std::uint16_t>(side_),
                                           static_cast<std::uint16_t>(side_), 0, XCB_WINDOW_CLASS_INPUT_OUTPUT, visual,
                                           XCB_CW_BACK_PIXEL | XCB_CW_BORDER_PIXEL | XCB_CW_EVENT_MASK |
                                               XCB_CW_COLORMAP,
                                           values);
        depth_ = depth;
        format_ = pixelFormatOf(c_, visual, depth);
    } else if (visual != 0) {
        colormap_ = xcb_generate_id(c_.raw());
        xcb_create_colormap(c_.raw(), XCB_COLORMAP_ALLOC_NONE, colormap_, c_.root(), visual);
        // A 32-bit window under a 24-bit root needs its own border pixel
        // and colormap, or the server refuses it.
        const std::uint32_t values[4] = {0, 0, events, colormap_};
        cookie = xcb_create_window_checked(c_.raw(), 32, window, c_.root(), 0, 0, static_cast<std::uint16_t>(side_),
                                           static_cast<std::uint16_t>(side_), 0, XCB_WINDOW_CLASS_INPUT_OUTPUT, visual,
                                           XCB_CW_BACK_PIXEL | XCB_CW_BORDER_PIXEL | XCB_CW_EVENT_MASK |
                                               XCB_CW_COLORMAP,
                                           values);
        depth_ = 32;
        format_ = pixelFormatOf(c_, visual, 32);
    } else {
        // ParentRelative lets the tray's own background show behind the icon. It requires the
        // parent to have the same depth, which is why only this branch uses it.
        const std::uint32_t values[2] = {XCB_BACK_PIXMAP_PARENT_RELATIVE, events};
        cookie = xcb_create_window_checked(c_.raw(), XCB_COPY_FROM_PARENT, window, c_.root(), 0, 0,
                                           static_cast<std::uint16_t>(side_), static_cast<std::uint16_t>(side_), 0,
                                           XCB_WINDOW_CLASS_INPUT_OUTPUT, XCB_COPY_FROM_PARENT,
                                           XCB_CW_BACK_PIXMAP | XCB_CW_EVENT_MASK, values);
        depth_ = screen->root_depth;
        format_ = pixelFormatOf(c_, screen->root_visual, screen->root_depth);
    }
    // One check serves all three branches. After a refusal the colormap is freed and window_ is
    // still 0, so a later dock() starts afresh.
    if (xcb_generic_error_t* error = xcb_request_check(c_.raw(), cookie)) {
        std::free(error);
        if (colormap_ != 0) {
            xcb_free_colormap(c_.raw(), colormap_);
            colormap_ = 0;
        }
        depth_ = 0;
        return false;
    }
    window_ = window;
    width_ = side_;
    height_ = side_;
    // One literal holds instance and class, parted by the inner zero byte. sizeof also counts the
    // last zero, which the property needs; the two names below are sent without theirs.
    static const char kClass[] = "RySystemTrayIcon\0RySystemTrayIconMessageWindow";
    xcb_change_property(c_.raw(), XCB_PROP_MODE_REPLACE, window_, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, 8,
                        sizeof kClass, kClass);
    static const char kName[] = "RySystemTrayIcon";
    xcb_change_property(c_.raw(), XCB_PROP_MODE_REPLACE, window_, c_.atom(Atom::NetWmName), c_.atom(Atom::Utf8String),
                        8, sizeof kName - 1, kName);
    xcb_change_property(c_.raw(), XCB_PROP_MODE_REPLACE, window_, XCB_ATOM_WM_NAME, XCB_ATOM_STRING, 8,
                        sizeof kName - 1, kName);
    xcb_size_hints_t hints{};
    xcb_icccm_size_hints_set_min_size(&hints, kMinRequestedSide, kMinRequestedSide);
    xcb_icccm_size_hints_set_base_size(&hints, kMinRequestedSide, kMinRequestedSide);
    xcb_icccm_set_wm_normal_hints(c_.raw(), window_, &hints);
    setInputHints(c_, window_);
    // Protocol version 0 and the mapped flag. The embedder maps the window on account of that
    // flag, so nothing here maps it.
    const std::uint32_t info[2] = {0, kXEmbedMapped};
    xcb_change_property(c_.raw(), XCB_PROP_MODE_REPLACE, window_, xembedInfo_, xembedInfo_, 32, 2, info);
    gc_ = xcb_generate_id(c_.raw());
    xcb_create_gc(c_.raw(), gc_, window_, 0, nullptr);
    return true;
}

// Frees only what exists and zeroes each id, so it can run at any stage and more than once.
// owner_, icon_ and side_ are kept, and a later dock() can build a new window from them.
void XTrayDock::destroyWindow_()
{
    if (gc_ != 0) {
        xcb_free_gc(c_.raw(), gc_);
        gc_ = 0;
    }
    if (window_ != 0) {
        xcb_destroy_window(c_.raw(), window_);
        window_ = 0;
    }
    if (colormap_ != 0) {
        xcb_free_colormap(c_.raw(), colormap_);
        colormap_ = 0;
    }
    depth_ = 0;
    embedder_ = 0;
    focused_ = false;
    active_ = false;
}

// Under XEmbed the embedder gives the focus, so this only asks: focused_ changes when the answer
// reaches xembedMessage_(). Nothing is sent before an embedder has made itself known or while the
// focus is already here.
void XTrayDock::requestFocus(std::uint32_t time)
{
    if (window_ == 0 || embedder_ == 0 || focused_) {
        return;
    }
    sendToClient_(embedder_, xembed_, time, kXEmbedRequestFocus, 0);
    c_.flush();
}

// Takes in one XEmbed message and compares focusShown() before and after. Only a change in the
// focus frame repaints and answers true, so repeated messages cost no drawing.
bool XTrayDock::xembedMessage_(const std::uint32_t* data)
{
    const bool shown = focusShown();
    switch (data[1]) {
    // Word 3 is the embedder's window, which requestFocus() needs as its target.
    case kXEmbedEmbeddedNotify: embedder_ = data[3]; break;
    case kXEmbedWindowActivate: active_ = true; break;
    case kXEmbedWindowDeactivate: active_ = false; break;
    case kXEmbedFocusIn: focused_ = true; break;
    case kXEmbedFocusOut: focused_ = false; break;
    default: break;
    }
    if (focusShown() == shown) {
        return false;
    }
    paint_();
    c_.flush();
    return true;
}

void XTrayDock::sendToClient_(std::uint32_t window, std::uint32_t type, std::uint32_t time, std::uint32_t code,
                              std::uint32_t detail)
{
    // No event mask: the event goes to the client that made the window.
    xcb_client_message_event_t event{};
    event.response_type = XCB_CLIENT_MESSAGE;
    event.format = 32;
    event.window = window;
    event.type = type;
    event.data.data32[0] = time;
    event.data.data32[1] = code;
    event.data.data32[2] = detail;
    xcb_send_event(c_.raw(), 0, window, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char*>(&event));
}

void XTrayDock::requestDock_()
{
    // The opcode message carries the time, the request code and, as its detail, the window to take
    // in.
    sendToClient_(owner_, opcode_, XCB_CURRENT_TIME, kRequestDock, window_);
}

// The icon is stored before anything can fail, so it is there for later paints. A window that
// still exists is used again and only the request repeated. True means the request was sent, not
// that the tray has taken the icon.
bool XTrayDock::dock(const NativeIcon& icon)
{
    icon_ = icon;
    if (findOwner() == 0) {
        return false;
    }
    if (window_ == 0 && !createWindow_()) {
        return false;
    }
    requestDock_();
    // Drawing into a window not yet mapped is not kept, but its shape is; the Expose that follows
    // mapping paints the picture again.
    paint_();
    c_.flush();
    return true;
}

// owner_ and icon_ stay as they are, so the tray is still watched.
void XTrayDock::undock()
{
    if (window_ == 0) {
        return;
    }
    // Unmapped first: the embedder sees the icon leave before it is gone.
    xcb_unmap_window(c_.raw(), window_);
    destroyWindow_();
    c_.flush();
}

// With no window this only stores the icon for the next dock(), as paint_() returns at once.
void XTrayDock::setIcon(const NativeIcon& icon)
{
    icon_ = icon;
    paint_();
    c_.flush();
}

// Draws icon_ unscaled. One pass over the rows fills `pixels` with colours and `opaque` with the
// runs of visible pixels, which become the window's outline where it has no alpha. An icon whose
// buffer is shorter than its width and height claim is turned down before it is read.
void XTrayDock::paint_()
{
    if (window_ == 0 || icon_.isNull() ||
        icon_.argb.size() < static_cast<std::size_t>(icon_.width) * static_cast<std::size_t>(icon_.height)) {
        return;
    }
    // The icon centred in the window; what lies outside it is cut.
    const int w = std::min(icon_.width, width_);
    const int h = std::min(icon_.height, height_);
    // On each axis at least one of the two offsets is 0. In a window 24 wide, a 16-wide icon gets
    // w = 16, x0 = 4, sx = 0, and a 32-wide one w = 24, x0 = 0, sx = 4.
    const int x0 = (width_ - w) / 2;
    const int y0 = (height_ - h) / 2;
    const int sx = (icon_.width - w) / 2;
    const int sy = (icon_.height - h) / 2;
    std::vector<std::uint32_t> pixels(static_cast<std::size_t>(w) * static_cast<std::size_t>(h));
    std::vector<xcb_rectangle_t> opaque;
    for (int y = 0; y < h; ++y) {
        int runStart = -1;
        // Goes one step past the row: x == w counts as not shown and so closes a run that reaches
        // the edge.
        for (int x = 0; x <= w; ++x) {
            const bool inside = x < w;
            std::uint32_t argb =
                inside ? icon_.argb[static_cast<std::size_t>(sy + y) * icon_.width + static_cast<std::size_t>(sx + x)]
                       : 0;
            if (inside && focusShown()) {
                // The distance to the nearest edge of the drawn picture. At 16 x 16, pixel (1, 5)
                // has min(1, 5, 14, 10) = 1 and takes the dark colour. Both colours are opaque, so
                // the frame also becomes part of the shape.
                const int ring = std::min({x, y, w - 1 - x, h - 1 - y});
                argb = ring == 0 ? kFocusOuter : ring == 1 ? kFocusInner : argb;
            }
            if (inside) {
                // Only a 32-bit window keeps the alpha. Elsewhere it is filled up here, while the
                // shape test below still uses the icon's own value.
                pixels[static_cast<std::size_t>(y) * w + x] = depth_ == 32 ? argb : argb | 0xFF000000u;
            }
            // A shape has no half tones: alpha 128 is shown, 127 is cut away.
            const bool shown = inside && (argb >> 24) >= 128;
            if (shown && runStart < 0) {
                runStart = x;
            } else if (!shown && runStart >= 0) {
                // A run becomes a rectangle one pixel high, in window coordinates. With x0 = 4,
                // shown pixels 3 to 9 close at x = 10 and give x 7, width 7.
                opaque.push_back(xcb_rectangle_t{static_cast<std::int16_t>(x0 + runStart), static_cast<std::int16_t>(y0 + y),
                                                 static_cast<std::uint16_t>(x - runStart), 1});
                runStart = -1;
            }
        }
    }
    if (depth_ != 32) {
        // The new shape replaces the old one, so no former icon's outline remains. It also bounds
        // where clicks land; with no visible pixel the list is empty and nothing shows.
        if (haveShape_) {
            xcb_shape_rectangles(c_.raw(), XCB_SHAPE_SO_SET, XCB_SHAPE_SK_BOUNDING, XCB_CLIP_ORDERING_UNSORTED,
                                 window_, 0, 0, static_cast<std::uint32_t>(opaque.size()), opaque.data());
        }
        // Width and height 0 mean up to the window's far edges. This removes the former picture
        // around a smaller icon.
        xcb_clear_area(c_.raw(), 0, window_, 0, 0, 0, 0);
    } else {
        xcb_clear_area(c_.raw(), 0, window_, 0, 0, 0, 0);
    }
    // In the window's own pixel layout: a 16-bit visual takes two bytes a
    // pixel, not the four of a 24-bit one.
    const std::vector<std::uint8_t> image = packPixels(pixels.data(), w, h, format_);
    // A tray icon is small: one request holds it (16 x 16 x 4 bytes, and
    // trays rarely give more than 64 x 64).
    if (image.empty() || image.size() + 24 > static_cast<std::size_t>(xcb_get_maximum_request_length(c_.raw())) * 4) {
        // The 24 added in the test is the fixed part of a PutImage request. An image that is empty
        // or too long for one request is left out, and the window stays cleared.
        return;
    }
    xcb_put_image(c_.raw(), XCB_IMAGE_FORMAT_Z_PIXMAP, window_, gc_, static_cast<std::uint16_t>(w),
                  static_cast<std::uint16_t>(h), static_cast<std::int16_t>(x0), static_cast<std::int16_t>(y0), 0,
                  depth_, static_cast<std::uint32_t>(image.size()), image.data());
}

// True means the event was this object's, even when `out.kind` keeps its default and the caller
// has nothing to do. The first switch takes what can matter without an icon window, such as the
// tray's coming and going; the second runs only with one, so its comparisons never match an id of
// 0.
bool XTrayDock::handleEvent(const void* raw, TrayDockEvent& out)
{
    out = TrayDockEvent{};
    const auto* generic = static_cast<const xcb_generic_event_t*>(raw);
    const std::uint8_t type = generic->response_type & 0x7F;
    switch (type) {
    case XCB_CLIENT_MESSAGE: {
        const auto* e = static_cast<const xcb_client_message_event_t*>(raw);
        // A new tray announces itself on the root, and word 1 names the selection it took; other
        // selections are passed over. owner_ is not set here: findOwner() does that at the next
        // dock().
        if (e->window == c_.root() && e->type == manager_ && e->format == 32 && e->data.data32[1] == selection_) {
            out.kind = TrayDockEvent::Kind::OwnerAppeared;
            return true;
        }
        if (window_ == 0 || e->window != window_ || e->type != xembed_) {
            return false;
        }
        if (e->format == 32 && xembedMessage_(e->data.data32)) {
            out.kind = TrayDockEvent::Kind::FocusChanged;
        }
        return true;
    }
    case XCB_DESTROY_NOTIFY: {
        const auto* e = static_cast<const xcb_destroy_notify_event_t*>(raw);
        // With owner_ at 0, findOwner() treats the next tray as new and subscribes to it. The icon
        // window's own end is told by a separate event, handled below.
        if (owner_ != 0 && e->window == owner_) {
            owner_ = 0;
            out.kind = TrayDockEvent::Kind::OwnerGone;
            return true;
        }
        if (window_ != 0 && e->window == window_) {
            // Gone with its embedder: made afresh at the next dock.
            window_ = 0;
            gc_ = 0;
            embedder_ = 0;
            focused_ = false;
            active_ = false;
            if (colormap_ != 0) {
                xcb_free_colormap(c_.raw(), colormap_);
                colormap_ = 0;
            }
            depth_ = 0;
            return true;
        }
        return false;
    }
    case XCB_PROPERTY_NOTIFY: {
        const auto* e = static_cast<const xcb_property_notify_event_t*>(raw);
        if (owner_ == 0 || e->window != owner_) {
            return false;
        }
        // Other property changes on the tray are taken without effect.
        if (e->atom == orientationAtom_) {
            readOrientation_();
        }
        return true;
    }
    default: break;
    }
    if (window_ == 0) {
        return false;
    }
    switch (type) {
    case XCB_BUTTON_PRESS:
    case XCB_BUTTON_RELEASE: {
        const auto* e = static_cast<const xcb_button_press_event_t*>(raw);
        if (e->event != window_) {
            return false;
        }
        out.kind = type == XCB_BUTTON_PRESS ? TrayDockEvent::Kind::ButtonPress : TrayDockEvent::Kind::ButtonRelease;
        out.button = e->detail;
        out.rootX = e->root_x;
        out.rootY = e->root_y;
        out.time = e->time;
        return true;
    }
    case XCB_MOTION_NOTIFY: {
        const auto* e = static_cast<const xcb_motion_notify_event_t*>(raw);
        if (e->event != window_) {
            return false;
        }
        out.kind = TrayDockEvent::Kind::Motion;
        out.rootX = e->root_x;
        out.rootY = e->root_y;
        out.time = e->time;
        return true;
    }
    case XCB_ENTER_NOTIFY:
    case XCB_LEAVE_NOTIFY: {
        const auto* e = static_cast<const xcb_enter_notify_event_t*>(raw);
        if (e->event != window_) {
            return false;
        }
        out.kind = type == XCB_ENTER_NOTIFY ? TrayDockEvent::Kind::Enter : TrayDockEvent::Kind::Leave;
        out.rootX = e->root_x;
        out.rootY = e->root_y;
        out.time = e->time;
        return true;
    }
    case XCB_KEY_PRESS:
    case XCB_KEY_RELEASE: {
        const auto* e = static_cast<const xcb_key_press_event_t*>(raw);
        if (e->event != window_) {
            return false;
        }
        // A key release is taken but not reported. The pointer handed out for a press is borrowed
        // and lives as long as `raw`.
        if (type == XCB_KEY_PRESS) {
            out.kind = TrayDockEvent::Kind::KeyPress;
            out.event = raw;
        }
        return true;
    }
    case XCB_EXPOSE: {
        const auto* e = static_cast<const xcb_expose_event_t*>(raw);
        if (e->window != window_) {
            return false;
        }
        // Only the last Expose of a batch paints, since paint_() redraws the whole icon anyway.
        if (e->count == 0) {
            paint_();
        }
        return true;
    }
    case XCB_CONFIGURE_NOTIFY: {
        const auto* e = static_cast<const xcb_configure_notify_event_t*>(raw);
        if (e->window != window_) {
            return false;
        }
        // The side is the smaller of the two lengths: 24 x 30 gives 24. Going there from 24 x 24
        // centres and paints the icon again but reports no Resized, as the side is unchanged.
        // side_ is also the size of the next window createWindow_() makes.
        if (e->width != width_ || e->height != height_) {
            width_ = std::max<int>(e->width, 1);
            height_ = std::max<int>(e->height, 1);
            const int side = std::max(1, std::min(width_, height_));
            if (side != side_) {
                side_ = side;
                out.kind = TrayDockEvent::Kind::Resized;
                out.side = side;
            }
            paint_();
        }
        return true;
    }
    case XCB_MAP_NOTIFY:
    case XCB_UNMAP_NOTIFY:
    case XCB_REPARENT_NOTIFY:
    case XCB_GRAVITY_NOTIFY: {
        // Every one of these carries the window at the same offset.
        const auto* e = static_cast<const xcb_map_notify_event_t*>(raw);
        return e->window == window_ || e->event == window_;
    }
    default: return false;
    }
}

}  // namespace ry::plat::gui
