/*
 * Creates, describes, moves, activates and watches top-level X11 windows by the ICCCM and EWMH
 * conventions. A WindowSpec is the input: createTopLevelWindow turns it into a window with its
 * properties, applyWindowFrame writes changed frame settings again, and resizeWindow and
 * moveWindow keep the size hints in step with the geometry. In the other direction
 * translateWindowEvent turns raw xcb events into WindowMessage records with coordinates and sizes
 * packed in 16-bit halves. The read functions each wait for replies and fall back to zeros, false
 * or defaults when a property is absent or malformed. Writes are only queued on the shared
 * connection; activateWindow is the one function here that flushes it explicitly.
 */
#include "core/platform/gui/XWindow.h"

#include "core/platform/gui/XSyncCounter.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <unistd.h>
#include <xcb/xcb.h>
#include <xcb/xcb_icccm.h>

namespace ry::plat::gui {

namespace {

// Replaces the whole atom list of `property`, so atoms from an earlier call do not survive.
// `count` is in 32-bit items, not bytes, because the format is 32.
void setAtoms(XConnection& c, std::uint32_t window, std::uint32_t property, const std::uint32_t* atoms, int count)
{
    xcb_change_property(c.raw(), XCB_PROP_MODE_REPLACE, window, property, XCB_ATOM_ATOM, 32,
                        static_cast<std::uint32_t>(count), atoms);
}

// The explicit type is tested first: type 1 is a dialog even with toolWindow set, while toolWindow
// turns a type 0 window into a utility one.
std::uint32_t windowTypeAtom(XConnection& c, const WindowSpec& spec)
{
    if (spec.type == 1) {
        return c.atom(Atom::NetWmWindowTypeDialog);
    }
    if (spec.type == 2 || spec.toolWindow) {
        return c.atom(Atom::NetWmWindowTypeUtility);
    }
    return c.atom(Atom::NetWmWindowTypeNormal);
}

// _NET_WM_STATE client message: action 0 remove, 1 add; source 1 (an
// application).
void sendStateMessage(XConnection& c, std::uint32_t window, std::uint32_t state, bool add)
{
    // The event names the client window but is sent to the root with the substructure masks, since
    // that is where a window manager listens for such requests. data32[1] and data32[2] can carry
    // two states in one message; the 0 says there is no second one.
    xcb_client_message_event_t event{};
    event.response_type = XCB_CLIENT_MESSAGE;
    event.format = 32;
    event.window = window;
    event.type = c.atom(Atom::NetWmState);
    event.data.data32[0] = add ? 1u : 0u;
    event.data.data32[1] = state;
    event.data.data32[2] = 0;
    event.data.data32[3] = 1;
    xcb_send_event(c.raw(), 0, c.root(), XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY,
                   reinterpret_cast<const char*>(&event));
}

// Writes the states straight into the window's property, which suits a window that is not mapped
// yet: a manager reads the property when the window is mapped. For a mapped window
// applyWindowFrame sends messages instead.
void setStateProperty(XConnection& c, std::uint32_t window, const WindowSpec& spec)
{
    // One slot for each of the three conditions below; a further state needs a larger array.
    std::uint32_t states[3];
    std::uint32_t stateCount = 0;
    if (spec.skipTaskbar) {
        states[stateCount++] = c.atom(Atom::NetWmStateSkipTaskbar);
    }
    if (spec.modal) {
        states[stateCount++] = c.atom(Atom::NetWmStateModal);
    }
    if (spec.above) {
        states[stateCount++] = c.atom(Atom::NetWmStateAbove);
    }
    if (stateCount > 0) {
        setAtoms(c, window, c.atom(Atom::NetWmState), states, static_cast<int>(stateCount));
    } else {
        // With no state left the property is removed, so a state set by an earlier call does not
        // linger until the next map.
        xcb_delete_property(c.raw(), window, c.atom(Atom::NetWmState));
    }
}

}  // namespace

// Builds the five words of _MOTIF_WM_HINTS. A resizable type 0 window with all three boxes and
// explicitDecorations, not frameless, gives functions 4+32+2+8+16 = 62 and decorations
// 2+8+16+4+32+64 = 126, so {3, 62, 126, 0, 0}. The same window frameless gives {3, 62, 0, 0, 0}:
// the functions stay, the frame goes.
std::vector<std::uint32_t> motifHintsValue(const WindowSpec& spec)
{
    constexpr std::uint32_t kFuncResize = 2, kFuncMove = 4, kFuncMinimize = 8, kFuncMaximize = 16, kFuncClose = 32;
    constexpr std::uint32_t kDecorBorder = 2, kDecorResize = 4, kDecorTitle = 8, kDecorMenu = 16,
                            kDecorMinimize = 32, kDecorMaximize = 64;
    std::uint32_t functions = kFuncMove;
    // Windows of another type than 0 can be closed whatever closeBox says; only a type 0 window
    // can lose the close function.
    if (spec.type != 0 || spec.closeBox) {
        functions |= kFuncClose;
    }
    std::uint32_t decorations = 0;
    if (spec.type == 0) {
        const bool minimize = spec.minimizeBox;
        // Maximizing changes the size, so a window that is not resizable loses it even when
        // maximizeBox is set.
        const bool maximize = spec.maximizeBox && spec.resizable;
        if (spec.resizable) {
            functions |= kFuncResize;
        }
        if (minimize) {
            functions |= kFuncMinimize;
        }
        if (maximize) {
            functions |= kFuncMaximize;
        }
        if (!spec.frameless && spec.explicitDecorations) {
            decorations = kDecorBorder | kDecorTitle | kDecorMenu | (spec.resizable ? kDecorResize : 0) |
                          (minimize ? kDecorMinimize : 0) | (maximize ? kDecorMaximize : 0);
        }
    }
    // The decorations word counts only when flag 2 is set. A frameless window needs the flag
    // together with the value 0 to ask for no frame; without the flag the manager chooses the
    // decorations itself, as for a dialog that is not frameless.
    const bool decorationsSet = spec.frameless || (spec.type == 0 && spec.explicitDecorations);
    return {1u | (decorationsSet ? 2u : 0u), functions, decorations, 0, 0};
}

namespace {

// _MOTIF_WM_HINTS: flags (functions 1, decorations 2), functions,
// decorations, input mode, status.
void setMotifHints(XConnection& c, std::uint32_t window, const WindowSpec& spec)
{
    // The property's type is the same atom as its name, which is the convention for Motif hints.
    const std::vector<std::uint32_t> hints = motifHintsValue(spec);
    const std::uint32_t atom = c.atom(Atom::MotifWmHints);
    xcb_change_property(c.raw(), XCB_PROP_MODE_REPLACE, window, atom, atom, 32,
                        static_cast<std::uint32_t>(hints.size()), hints.data());
}

}  // namespace

// Asks the server where the window's own (0, 0) lies on the root, which holds whatever frame
// windows a manager has put in between. Costs one round trip; when it fails, for instance because
// the window is gone, x and y keep their old values.
bool clientRootOrigin(XConnection& c, std::uint32_t window, int& x, int& y)
{
    xcb_translate_coordinates_reply_t* reply =
        xcb_translate_coordinates_reply(c.raw(), xcb_translate_coordinates(c.raw(), window, c.root(), 0, 0), nullptr);
    if (reply == nullptr) {
        return false;
    }
    x = reply->dst_x;
    y = reply->dst_y;
    std::free(reply);
    return true;
}

// Converts an X state mask to the Win32 MK_ bit layout. X counts the middle button as 2 and the
// right one as 3, hence the crossed order: button 3 gives 0x0002 and button 2 gives 0x0010. Left
// button with Shift gives 0x0001 | 0x0004 = 0x0005.
std::uint64_t mouseKeyFlags(std::uint16_t state)
{
    std::uint64_t flags = 0;
    if ((state & XCB_BUTTON_MASK_1) != 0) flags |= 0x0001;
    if ((state & XCB_BUTTON_MASK_3) != 0) flags |= 0x0002;
    if ((state & XCB_MOD_MASK_SHIFT) != 0) flags |= 0x0004;
    if ((state & XCB_MOD_MASK_CONTROL) != 0) flags |= 0x0008;
    if ((state & XCB_BUTTON_MASK_2) != 0) flags |= 0x0010;
    return flags;
}

// Rewrites WM_NORMAL_HINTS from nothing at each call, so whatever is to stay in force must be in
// `spec` or the arguments. The size matters only for a fixed window, where it becomes both minimum
// and maximum; a caller must then pass the size the window is meant to have.
void setSizeHints(XConnection& c, std::uint32_t window, const WindowSpec& spec, int width, int height)
{
    xcb_size_hints_t hints{};
    // X windows are client-sized and may not be 0 wide.
    const int w = width < 1 ? 1 : width;
    const int h = height < 1 ? 1 : height;
    // Windows of another type than 0 are fixed in size even when the spec says resizable.
    const bool fixed = !spec.resizable || spec.type != 0;
    if (fixed) {
        xcb_icccm_size_hints_set_min_size(&hints, w, h);
        xcb_icccm_size_hints_set_max_size(&hints, w, h);
    } else if (spec.minWidth > 0 || spec.minHeight > 0) {
        // One given minimum is enough: minWidth 300 with minHeight 0 asks for at least 300 x 1.
        xcb_icccm_size_hints_set_min_size(&hints, spec.minWidth > 0 ? spec.minWidth : 1,
                                          spec.minHeight > 0 ? spec.minHeight : 1);
    }
    if (spec.userPosition) {
        // The 1 marks the position as the user's choice, which managers generally respect where
        // they would place the window themselves for a mere program position.
        xcb_icccm_size_hints_set_position(&hints, 1, spec.x, spec.y);
    }
    // North-west gravity has the manager put the frame's top-left corner, not the client area's,
    // at the requested position.
    xcb_icccm_size_hints_set_win_gravity(&hints, XCB_GRAVITY_NORTH_WEST);
    xcb_icccm_set_wm_normal_hints(c.raw(), window, &hints);
}

// The input hint tells the manager that the window expects it to set the keyboard focus; the
// normal state asks for the window to appear open rather than iconified when first mapped.
void setInputHints(XConnection& c, std::uint32_t window)
{
    xcb_icccm_wm_hints_t hints{};
    xcb_icccm_wm_hints_set_input(&hints, 1);
    xcb_icccm_wm_hints_set_normal(&hints);
    xcb_icccm_set_wm_hints(c.raw(), window, &hints);
}

namespace {

// Both sources of a density, the Xft.dpi resource and the screen's measured height, are held to
// this range; a value outside it counts as unknown and yields 0.
constexpr int kMinScreenDpi = 24;
constexpr int kMaxScreenDpi = 960;
// The resource database is read up to this many bytes (a desktop's is a
// few KiB).
constexpr std::uint32_t kMaxResourceBytes = 256 * 1024;
constexpr double kMillimetresPerInch = 25.4;

}  // namespace

// Finds the first line whose key is exactly Xft.dpi and returns its value, or 0. That line decides
// alone: a value without leading digits or out of range ends the search with 0 instead of trying
// later lines.
int xftDpiOf(std::string_view resources)
{
    constexpr std::string_view kKey = "Xft.dpi";
    for (std::size_t start = 0; start < resources.size();) {
        std::size_t end = resources.find('\n', start);
        if (end == std::string_view::npos) {
            // The last line may lack a newline. `start` then becomes size + 1, which ends the
            // loop.
            end = resources.size();
        }
        std::string_view line = resources.substr(start, end - start);
        start = end + 1;
        if (line.substr(0, kKey.size()) != kKey) {
            continue;
        }
        line.remove_prefix(kKey.size());
        while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) {
            line.remove_prefix(1);
        }
        // The prefix test alone would also accept a longer key such as "Xft.dpiX"; requiring the
        // colon after optional blanks rules it out.
        if (line.empty() || line.front() != ':') {
            continue;
        }
        line.remove_prefix(1);
        while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) {
            line.remove_prefix(1);
        }
        // Whole pixels per inch, a fraction rounded ("96.0", "144.5").
        long whole = 0;
        std::size_t i = 0;
        // Reading stops once the number exceeds kMaxScreenDpi, so a long run of digits cannot
        // overflow `whole`; the range check below then rejects it.
        for (; i < line.size() && line[i] >= '0' && line[i] <= '9' && whole <= kMaxScreenDpi; ++i) {
            whole = whole * 10 + (line[i] - '0');
        }
        if (i == 0) {
            return 0;
        }
        // Only the first decimal is looked at: "144.5" becomes 145 and "96.4" stays 96. The range
        // is checked after rounding, so "960.5" becomes 961 and is refused.
        if (i + 1 < line.size() && line[i] == '.' && line[i + 1] >= '5' && line[i + 1] <= '9') {
            ++whole;
        }
        return whole >= kMinScreenDpi && whole <= kMaxScreenDpi ? static_cast<int>(whole) : 0;
    }
    return 0;
}

// Prefers the user's Xft.dpi from the root's RESOURCE_MANAGER property and falls back to the
// physical height the server reports. Returns 0 when neither gives a value in range, so the caller
// needs a default of its own.
int readScreenDpi(XConnection& c)
{
    // The length argument of xcb_get_property counts 32-bit units, hence the division by 4.
    xcb_get_property_reply_t* reply =
        xcb_get_property_reply(c.raw(),
                               xcb_get_property(c.raw(), 0, c.root(), XCB_ATOM_RESOURCE_MANAGER, XCB_ATOM_STRING, 0,
                                                kMaxResourceBytes / 4),
                               nullptr);
    int dpi = 0;
    if (reply != nullptr && reply->format == 8) {
        const auto* text = static_cast<const char*>(xcb_get_property_value(reply));
        dpi = xftDpiOf(std::string_view(text, static_cast<std::size_t>(xcb_get_property_value_length(reply))));
    }
    // The reply is freed only after xftDpiOf has finished, since the string_view points into it.
    // free accepts the null of a failed request.
    std::free(reply);
    if (dpi > 0) {
        return dpi;
    }
    const xcb_screen_t* screen = c.screen();
    // A server may report no physical size; the test also keeps the division below from dividing
    // by zero.
    if (screen == nullptr || screen->height_in_millimeters == 0) {
        return 0;
    }
    // Vertical, as fonts are sized by their height.
    const double measured = screen->height_in_pixels * kMillimetresPerInch / screen->height_in_millimeters;
    // A screen 1080 pixels and 286 mm high measures 1080 * 25.4 / 286 = 95.9, which rounds to 96.
    const int rounded = static_cast<int>(measured + 0.5);
    return rounded >= kMinScreenDpi && rounded <= kMaxScreenDpi ? rounded : 0;
}

// Needs all four CARDINALs (16 bytes) and takes them in the property's order; a missing or shorter
// property leaves the default extents. A manager may set the property late, so
// translateWindowEvent reports its changes as LayerFrameExtents.
FrameExtents readFrameExtents(XConnection& c, std::uint32_t window)
{
    FrameExtents extents;
    xcb_get_property_reply_t* reply = xcb_get_property_reply(
        c.raw(), xcb_get_property(c.raw(), 0, window, c.atom(Atom::NetFrameExtents), XCB_ATOM_CARDINAL, 0, 4),
        nullptr);
    if (reply != nullptr && reply->format == 32 && xcb_get_property_value_length(reply) >= 16) {
        const auto* v = static_cast<const std::uint32_t*>(xcb_get_property_value(reply));
        // A manager's numbers, bounded so later sums cannot overflow.
        const auto bounded = [](std::uint32_t n) { return static_cast<int>(n > 10000 ? 10000 : n); };
        extents = FrameExtents{bounded(v[0]), bounded(v[1]), bounded(v[2]), bounded(v[3])};
    }
    std::free(reply);
    return extents;
}

// Combines the server's map state with the two ways a manager marks a minimised window: WM_STATE
// iconic and _NET_WM_STATE_HIDDEN. If the window no longer exists the replies are null and both
// results end up false.
WindowVisibility readWindowVisibility(XConnection& c, std::uint32_t window)
{
    // All three asked before any answer is read: one round trip.
    const xcb_get_window_attributes_cookie_t attributes = xcb_get_window_attributes(c.raw(), window);
    const xcb_get_property_cookie_t wmState =
        xcb_get_property(c.raw(), 0, window, c.atom(Atom::WmState), c.atom(Atom::WmState), 0, 2);
    const xcb_get_property_cookie_t netState =
        xcb_get_property(c.raw(), 0, window, c.atom(Atom::NetWmState), XCB_ATOM_ATOM, 0, 64);
    const std::uint32_t hidden = c.internAtom("_NET_WM_STATE_HIDDEN");
    WindowVisibility result;
    bool mapped = false;
    if (xcb_get_window_attributes_reply_t* reply = xcb_get_window_attributes_reply(c.raw(), attributes, nullptr)) {
        // A window that is mapped below an unmapped ancestor is "unviewable" to the server and
        // still counts as mapped here.
        mapped = reply->map_state != XCB_MAP_STATE_UNMAPPED;
        std::free(reply);
    }
    bool iconic = false;
    if (xcb_get_property_reply_t* reply = xcb_get_property_reply(c.raw(), wmState, nullptr)) {
        // ICCCM IconicState is 3.
        if (reply->format == 32 && xcb_get_property_value_length(reply) >= 4) {
            iconic = *static_cast<const std::uint32_t*>(xcb_get_property_value(reply)) == 3;
        }
        std::free(reply);
    }
    bool netHidden = false;
    if (xcb_get_property_reply_t* reply = xcb_get_property_reply(c.raw(), netState, nullptr)) {
        if (reply->format == 32) {
            const auto* atoms = static_cast<const std::uint32_t*>(xcb_get_property_value(reply));
            const int count = xcb_get_property_value_length(reply) / 4;
            for (int i = 0; i < count; ++i) {
                // The atom is compared only when it is known; with 0 for `hidden` no entry can
                // match.
                netHidden = netHidden || (hidden != 0 && atoms[i] == hidden);
            }
        }
        std::free(reply);
    }
    // A minimised window still counts as visible when it is iconic, although its manager has
    // unmapped it: unmapped with WM_STATE 3 gives minimised and visible both true. Unmapped
    // without the iconic state gives visible false.
    result.minimised = iconic || netHidden;
    result.visible = mapped || iconic;
    return result;
}

// WM_CLASS holds two strings, instance and class, each ended by its own NUL. The name "viewer"
// gives "viewer\0Viewer\0"; only an ASCII a to z is raised, so other first characters stay as they
// are.
std::string programWmClass(const std::string& name)
{
    if (name.empty()) {
        // The length is explicit because the constructor would otherwise stop at the first NUL: 21
        // characters and a NUL, twice, make 44.
        return std::string("RyPlatformWindowClass\0RyPlatformWindowClass\0", 44);
    }
    std::string value = name;
    value.push_back('\0');
    std::string className = name;
    if (className[0] >= 'a' && className[0] <= 'z') {
        className[0] = static_cast<char>(className[0] - 'a' + 'A');
    }
    value += className;
    value.push_back('\0');
    return value;
}

// Creates the window unmapped and sets its properties before returning, so that they are in place
// when mapWindow lets a manager look at them. Returns 0 if the server refuses the window. The
// window starts at 0,0: spec.x and spec.y reach only the size hints here, and moveWindow does the
// actual move.
std::uint32_t createTopLevelWindow(XConnection& c, const WindowSpec& spec)
{
    const std::uint32_t window = xcb_generate_id(c.raw());
    // No background: the server never clears to a colour before a paint.
    const std::uint32_t mask = XCB_CW_BACK_PIXMAP | XCB_CW_EVENT_MASK;
    // The server reads these values in ascending order of the mask bits, so the background must
    // come before the event mask. An event type left out of the mask here does not reach
    // translateWindowEvent, unless it is one the server sends without selection, such as a client
    // message.
    const std::uint32_t values[2] = {
        XCB_BACK_PIXMAP_NONE,
        XCB_EVENT_MASK_EXPOSURE | XCB_EVENT_MASK_STRUCTURE_NOTIFY | XCB_EVENT_MASK_KEY_PRESS |
            XCB_EVENT_MASK_KEY_RELEASE | XCB_EVENT_MASK_BUTTON_PRESS | XCB_EVENT_MASK_BUTTON_RELEASE |
            XCB_EVENT_MASK_POINTER_MOTION | XCB_EVENT_MASK_ENTER_WINDOW | XCB_EVENT_MASK_LEAVE_WINDOW |
            XCB_EVENT_MASK_FOCUS_CHANGE | XCB_EVENT_MASK_PROPERTY_CHANGE};
    // X refuses a window of width or height 0, and the size hints below must use the same
    // corrected size.
    const int w = spec.width < 1 ? 1 : spec.width;
    const int h = spec.height < 1 ? 1 : spec.height;
    xcb_void_cookie_t cookie = xcb_create_window_checked(
        c.raw(), XCB_COPY_FROM_PARENT, window, c.root(), 0, 0, static_cast<std::uint16_t>(w),
        static_cast<std::uint16_t>(h), 0, XCB_WINDOW_CLASS_INPUT_OUTPUT, XCB_COPY_FROM_PARENT, mask, values);
    // Checking waits for the server's answer, one round trip. It comes before the property
    // requests, so none of them is sent for a window that does not exist.
    if (xcb_generic_error_t* error = xcb_request_check(c.raw(), cookie)) {
        std::free(error);
        return 0;
    }
    const std::string wmClass = programWmClass(spec.programClass ? program_invocation_short_name : "");
    xcb_change_property(c.raw(), XCB_PROP_MODE_REPLACE, window, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, 8,
                        static_cast<std::uint32_t>(wmClass.size()), wmClass.data());
    setWindowTitle(c, window, spec.title);
    // Without WM_DELETE_WINDOW a manager closes a window by killing the
    // whole connection.
    const std::uint32_t protocols[2] = {c.atom(Atom::WmDeleteWindow), c.atom(Atom::NetWmPing)};
    setAtoms(c, window, c.atom(Atom::WmProtocols), protocols, 2);
    const std::uint32_t pid = static_cast<std::uint32_t>(::getpid());
    xcb_change_property(c.raw(), XCB_PROP_MODE_REPLACE, window, c.atom(Atom::NetWmPid), XCB_ATOM_CARDINAL, 32, 1,
                        &pid);
    const std::uint32_t type = windowTypeAtom(c, spec);
    setAtoms(c, window, c.atom(Atom::NetWmWindowType), &type, 1);
    setMotifHints(c, window, spec);
    if (spec.skipTaskbar || spec.modal || spec.above) {
        setStateProperty(c, window, spec);
    }
    if (spec.transientFor != 0) {
        xcb_change_property(c.raw(), XCB_PROP_MODE_REPLACE, window, XCB_ATOM_WM_TRANSIENT_FOR, XCB_ATOM_WINDOW, 32,
                            1, &spec.transientFor);
    }
    setSizeHints(c, window, spec, w, h);
    setInputHints(c, window);
    return window;
}

// Writes type, Motif hints, state and size hints again after `spec` has changed. The size hints
// come from spec.width and spec.height, so for a fixed window these must be current, or the
// minimum and maximum would pin an old size.
void applyWindowFrame(XConnection& c, std::uint32_t window, const WindowSpec& spec, bool mapped)
{
    if (window == 0) {
        return;
    }
    const std::uint32_t type = windowTypeAtom(c, spec);
    setAtoms(c, window, c.atom(Atom::NetWmWindowType), &type, 1);
    setMotifHints(c, window, spec);
    // Once a window is mapped its _NET_WM_STATE belongs to the manager, so changes are requested
    // by message, adding or removing each state. Before that the property itself is written.
    if (mapped) {
        sendStateMessage(c, window, c.atom(Atom::NetWmStateSkipTaskbar), spec.skipTaskbar);
        sendStateMessage(c, window, c.atom(Atom::NetWmStateAbove), spec.above);
    } else {
        setStateProperty(c, window, spec);
    }
    setSizeHints(c, window, spec, spec.width, spec.height);
}

// _NET_WORKAREA holds x, y, width and height for each desktop; only the first desktop's four
// values are read and the fourth is returned. The result is 0 when the property is absent, and at
// most 32767, the largest signed 16-bit coordinate.
int readWorkAreaHeight(XConnection& c)
{
    xcb_get_property_reply_t* reply = xcb_get_property_reply(
        c.raw(), xcb_get_property(c.raw(), 0, c.root(), c.atom(Atom::NetWorkarea), XCB_ATOM_CARDINAL, 0, 4), nullptr);
    int height = 0;
    if (reply != nullptr && reply->format == 32 && xcb_get_property_value_length(reply) >= 16) {
        const auto* values = static_cast<const std::uint32_t*>(xcb_get_property_value(reply));
        height = values[3] > 32767 ? 32767 : static_cast<int>(values[3]);
    }
    std::free(reply);
    return height;
}

namespace {

// The window a _NET_SUPPORTING_WM_CHECK property names; 0 without one.
std::uint32_t supportingWmCheck(XConnection& c, std::uint32_t window)
{
    xcb_get_property_reply_t* reply = xcb_get_property_reply(
        c.raw(), xcb_get_property(c.raw(), 0, window, c.atom(Atom::NetSupportingWmCheck), XCB_ATOM_WINDOW, 0, 1),
        nullptr);
    std::uint32_t named = 0;
    if (reply != nullptr && reply->format == 32 && xcb_get_property_value_length(reply) >= 4) {
        named = *static_cast<const std::uint32_t*>(xcb_get_property_value(reply));
    }
    std::free(reply);
    return named;
}

}  // namespace

// Asks the manager to estimate the frame of a window that may not be mapped yet. Nothing is
// returned here: the answer is a change of _NET_FRAME_EXTENTS, which arrives as LayerFrameExtents
// and is then read with readFrameExtents.
void requestFrameExtents(XConnection& c, std::uint32_t window)
{
    const std::uint32_t request = c.internAtom("_NET_REQUEST_FRAME_EXTENTS");
    if (window == 0 || request == 0) {
        return;
    }
    xcb_client_message_event_t event{};
    event.response_type = XCB_CLIENT_MESSAGE;
    event.format = 32;
    event.window = window;
    event.type = request;
    xcb_send_event(c.raw(), 0, c.root(), XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY,
                   reinterpret_cast<const char*>(&event));
}

bool windowManagerRunning(XConnection& c)
{
    // A manager that died leaves the root's property behind; its check
    // window went with it.
    const std::uint32_t check = supportingWmCheck(c, c.root());
    // EWMH has the check window carry the same property naming itself. Root naming W and W naming
    // W means a live manager; if W is gone the second read gives 0, which does not match.
    return check != 0 && supportingWmCheck(c, check) == check;
}

// Returns the server time of a key or button event, else 0, which X reads as CurrentTime. Such a
// time is what activateWindow takes as `userTime`.
std::uint32_t userInputTime(const void* event)
{
    if (event == nullptr) {
        return 0;
    }
    // The mask drops the top bit, which marks events sent by another client. Press and release
    // share one layout in xcb, so the press type serves for both.
    switch (static_cast<const xcb_generic_event_t*>(event)->response_type & 0x7f) {
    case XCB_KEY_PRESS:
    case XCB_KEY_RELEASE:
        return static_cast<const xcb_key_press_event_t*>(event)->time;
    case XCB_BUTTON_PRESS:
    case XCB_BUTTON_RELEASE:
        return static_cast<const xcb_button_press_event_t*>(event)->time;
    default:
        return 0;
    }
}

// Brings a window back from the minimised state, raises it and gives it the focus, through the
// manager if one runs and directly otherwise. The window manager check waits for at least one
// reply, so this function is not free of round trips.
void activateWindow(XConnection& c, std::uint32_t window, std::uint32_t userTime)
{
    if (window == 0) {
        return;
    }
    // A minimised window's manager unmapped it; the map request is what
    // ICCCM has a client send to bring it back.
    xcb_map_window(c.raw(), window);
    sendStateMessage(c, window, c.internAtom("_NET_WM_STATE_HIDDEN"), false);
    const std::uint32_t above = XCB_STACK_MODE_ABOVE;
    xcb_configure_window(c.raw(), window, XCB_CONFIG_WINDOW_STACK_MODE, &above);
    if (!windowManagerRunning(c)) {
        // Nobody to ask: the focus is set directly. A window the server
        // cannot focus answers with an error event, which nothing reads.
        xcb_set_input_focus(c.raw(), XCB_INPUT_FOCUS_PARENT, window, userTime);
        c.flush();
        return;
    }
    xcb_client_message_event_t event{};
    event.response_type = XCB_CLIENT_MESSAGE;
    event.format = 32;
    event.window = window;
    // With a manager running the focus is its decision: _NET_ACTIVE_WINDOW asks for it, and the
    // user time lets the manager refuse a request older than the user's latest input elsewhere.
    event.type = c.atom(Atom::NetActiveWindow);
    event.data.data32[0] = 1;  // from an application
    event.data.data32[1] = userTime;
    xcb_send_event(c.raw(), 0, c.root(), XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY,
                   reinterpret_cast<const char*>(&event));
    c.flush();
}

// Lays the icons out one after the other as _NET_WM_ICON wants them: width, height, then the
// pixels row by row. A 2 x 1 icon with pixels p and q becomes {2, 1, p, q}.
std::vector<std::uint32_t> netWmIconValue(const std::vector<NativeIcon>& icons)
{
    std::vector<std::uint32_t> value;
    for (const NativeIcon& icon : icons) {
        const std::size_t pixels = static_cast<std::size_t>(icon.width) * static_cast<std::size_t>(icon.height);
        // An icon with fewer pixels than its size claims is left out whole, as a short block would
        // make a reader take the next icon's header for pixels. Surplus pixels are cut off by the
        // insert below.
        if (icon.isNull() || icon.argb.size() < pixels) {
            continue;
        }
        value.push_back(static_cast<std::uint32_t>(icon.width));
        value.push_back(static_cast<std::uint32_t>(icon.height));
        value.insert(value.end(), icon.argb.begin(), icon.argb.begin() + static_cast<std::ptrdiff_t>(pixels));
    }
    return value;
}

void setWindowIcons(XConnection& c, std::uint32_t window, const std::vector<NativeIcon>& icons)
{
    const std::vector<std::uint32_t> value = netWmIconValue(icons);
    // With no usable icon the property is not touched, so icons set earlier stay.
    if (value.empty() || window == 0) {
        return;
    }
    xcb_change_property(c.raw(), XCB_PROP_MODE_REPLACE, window, c.atom(Atom::NetWmIcon), XCB_ATOM_CARDINAL, 32,
                        static_cast<std::uint32_t>(value.size()), value.data());
}

void destroyWindow(XConnection& c, std::uint32_t window)
{
    xcb_destroy_window(c.raw(), window);
}

void mapWindow(XConnection& c, std::uint32_t window)
{
    xcb_map_window(c.raw(), window);
}

void unmapWindow(XConnection& c, std::uint32_t window)
{
    xcb_unmap_window(c.raw(), window);
    // ICCCM withdrawal: a synthetic UnmapNotify to the root tells a manager
    // the window is withdrawn, not iconified.
    xcb_unmap_notify_event_t event{};
    // The remaining fields stay 0, including from_configure, which ICCCM wants false in this
    // event. Sending it also covers an iconified window: that one is already unmapped, so the
    // unmap request alone would produce no event for the manager.
    event.response_type = XCB_UNMAP_NOTIFY;
    event.event = c.root();
    event.window = window;
    xcb_send_event(c.raw(), 0, c.root(),
                   XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY,
                   reinterpret_cast<const char*>(&event));
}

// Sets the EWMH name and the older WM_NAME, both as UTF-8, so managers and tools that know only
// one of them show the same title. The length is in bytes, without a terminating NUL.
void setWindowTitle(XConnection& c, std::uint32_t window, const std::string& title)
{
    xcb_change_property(c.raw(), XCB_PROP_MODE_REPLACE, window, c.atom(Atom::NetWmName), c.atom(Atom::Utf8String), 8,
                        static_cast<std::uint32_t>(title.size()), title.data());
    xcb_change_property(c.raw(), XCB_PROP_MODE_REPLACE, window, XCB_ATOM_WM_NAME, c.atom(Atom::Utf8String), 8,
                        static_cast<std::uint32_t>(title.size()), title.data());
}

// The hints go first: a fixed window's old minimum and maximum would let the manager refuse the
// new size. `spec` is not updated, so the caller must store the new size there before
// applyWindowFrame or moveWindow derives hints from it again.
void resizeWindow(XConnection& c, std::uint32_t window, const WindowSpec& spec, int width, int height)
{
    const std::uint32_t size[2] = {static_cast<std::uint32_t>(width < 1 ? 1 : width),
                                   static_cast<std::uint32_t>(height < 1 ? 1 : height)};
    setSizeHints(c, window, spec, static_cast<int>(size[0]), static_cast<int>(size[1]));
    xcb_configure_window(c.raw(), window, XCB_CONFIG_WINDOW_WIDTH | XCB_CONFIG_WINDOW_HEIGHT, size);
}

// Records the position in `spec` as the user's, so that later hint updates keep it. Any fixed size
// is restated from spec.width and spec.height, which must therefore be current.
void moveWindow(XConnection& c, std::uint32_t window, WindowSpec& spec, int x, int y)
{
    spec.userPosition = true;
    spec.x = x;
    spec.y = y;
    setSizeHints(c, window, spec, spec.width, spec.height);
    const std::int32_t position[2] = {x, y};
    xcb_configure_window(c.raw(), window, XCB_CONFIG_WINDOW_X | XCB_CONFIG_WINDOW_Y, position);
}

// Turns one X event into at most one message. Events with no meaning here return a record whose
// message is still the default, and pings are answered on the spot. The caller keeps ownership of
// `raw`.
WindowMessage translateWindowEvent(XConnection& c, const void* raw)
{
    const auto* event = static_cast<const xcb_generic_event_t*>(raw);
    WindowMessage record;
    switch (event->response_type & 0x7f) {
    case XCB_CLIENT_MESSAGE: {
        const auto* m = static_cast<const xcb_client_message_event_t*>(raw);
        if (m->type != c.atom(Atom::WmProtocols) || m->format != 32) {
            break;
        }
        // All window manager protocols share one message type and differ in data32[0]: a close
        // request is tested first, then a sync request, whose value travels in wParam, then a
        // ping.
        if (m->data.data32[0] == c.atom(Atom::WmDeleteWindow)) {
            record.window = m->window;
            record.message = msg::Close;
        } else if (std::uint64_t value = 0; syncRequestValue(c, raw, value)) {
            record.window = m->window;
            record.message = msg::LayerSyncRequest;
            record.wParam = value;
        } else if (m->data.data32[0] == c.atom(Atom::NetWmPing)) {
            // The ping goes back as a copy because the manager matches it by the timestamp and
            // window in its data; only the window field changes, to the root. `record` stays
            // empty.
            xcb_client_message_event_t reply = *m;
            reply.response_type = XCB_CLIENT_MESSAGE;
            reply.window = c.root();
            xcb_send_event(c.raw(), 0, c.root(),
                           XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY | XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT,
                           reinterpret_cast<const char*>(&reply));
        }
        break;
    }
    case XCB_CONFIGURE_NOTIFY: {
        const auto* m = static_cast<const xcb_configure_notify_event_t*>(raw);
        record.window = m->window;
        record.message = msg::Size;
        // Width in the low 16 bits, height above them: 800 x 600 gives 0x02580320.
        record.lParam = static_cast<std::int64_t>(m->width) | (static_cast<std::int64_t>(m->height) << 16);
        // The position rides along: a synthetic event (the manager's) gives
        // root coordinates, a real one coordinates in the parent.
        record.wParam = static_cast<std::uint64_t>(static_cast<std::uint16_t>(m->x)) |
                        (static_cast<std::uint64_t>(static_cast<std::uint16_t>(m->y)) << 16) |
                        ((event->response_type & 0x80) != 0 ? kConfigureSynthetic : 0);
        break;
    }
    case XCB_EXPOSE: {
        const auto* m = static_cast<const xcb_expose_event_t*>(raw);
        record.window = m->window;
        record.message = msg::Paint;
        // The exposed rectangle's corner goes into lParam and its size into wParam. Each Expose
        // event becomes its own Paint; a series for one uncovered area is not merged here.
        record.lParam = static_cast<std::int64_t>(m->x) | (static_cast<std::int64_t>(m->y) << 16);
        record.wParam = static_cast<std::uint64_t>(m->width) | (static_cast<std::uint64_t>(m->height) << 16);
        break;
    }
    case XCB_BUTTON_PRESS:
    case XCB_BUTTON_RELEASE: {
        const auto* m = static_cast<const xcb_button_press_event_t*>(raw);
        const bool press = (event->response_type & 0x7f) == XCB_BUTTON_PRESS;
        record.window = m->event;
        record.time = m->time;
        // Coordinates are relative to the window and can be negative while a button is held
        // outside it, hence the uint16_t step before the shift.
        record.lParam = (static_cast<std::int64_t>(static_cast<std::uint16_t>(m->event_x))) |
                        (static_cast<std::int64_t>(static_cast<std::uint16_t>(m->event_y)) << 16);
        // The state is the one before this event: the button itself is
        // added on a press and removed on a release.
        std::uint16_t state = m->state;
        const std::uint16_t bit = m->detail >= 1 && m->detail <= 5 ? static_cast<std::uint16_t>(XCB_BUTTON_MASK_1 << (m->detail - 1)) : 0;
        // A left press with nothing else held arrives with state 0; adding the button's bit makes
        // wParam 0x0001. On its release the bit is still in the state and is removed, leaving 0.
        state = press ? static_cast<std::uint16_t>(state | bit) : static_cast<std::uint16_t>(state & ~bit);
        record.wParam = mouseKeyFlags(state);
        switch (m->detail) {
        case 1: record.message = press ? msg::LButtonDown : msg::LButtonUp; break;
        case 2: record.message = press ? msg::MButtonDown : msg::MButtonUp; break;
        case 3: record.message = press ? msg::RButtonDown : msg::RButtonUp; break;
        case 4:
        case 5:
        case 6:
        case 7: {
            if (!press) {
                break;  // a wheel notch is its press; the release carries nothing
            }
            // Buttons 4 and 5 are wheel up and down, 6 and 7 left and right; one notch is 120, the
            // Win32 wheel unit. A downward notch with Control held gives wParam 0xff880008: -120
            // in the upper half, the key flags in the lower.
            const int delta = m->detail == 4 ? 120 : m->detail == 5 ? -120 : m->detail == 6 ? -120 : 120;
            record.message = m->detail <= 5 ? msg::MouseWheel : msg::MouseHWheel;
            record.wParam |= static_cast<std::uint64_t>(static_cast<std::uint16_t>(delta)) << 16;
            break;
        }
        // Further buttons keep the default message, though window and time are already filled in.
        default: break;
        }
        break;
    }
    case XCB_MOTION_NOTIFY: {
        const auto* m = static_cast<const xcb_motion_notify_event_t*>(raw);
        record.window = m->event;
        record.time = m->time;
        record.message = msg::MouseMove;
        record.wParam = mouseKeyFlags(m->state);
        record.lParam = (static_cast<std::int64_t>(static_cast<std::uint16_t>(m->event_x))) |
                        (static_cast<std::int64_t>(static_cast<std::uint16_t>(m->event_y)) << 16);
        break;
    }
    case XCB_LEAVE_NOTIFY: {
        const auto* m = static_cast<const xcb_leave_notify_event_t*>(raw);
        // A pointer moving into a child is no leave. A grab starting
        // elsewhere is none either, but it ends a drag in this window.
        if (m->detail != XCB_NOTIFY_DETAIL_INFERIOR &&
            (m->mode == XCB_NOTIFY_MODE_NORMAL || m->mode == XCB_NOTIFY_MODE_UNGRAB)) {
            record.window = m->event;
            record.time = m->time;
            record.message = msg::MouseLeave;
        } else if (m->mode == XCB_NOTIFY_MODE_GRAB) {
            record.window = m->event;
            record.time = m->time;
            record.message = msg::CaptureChanged;
        }
        break;
    }
    case XCB_UNMAP_NOTIFY: {
        // A window unmapped under the pointer gets no LeaveNotify; the
        // layer passes this on only for a window tracking the leave.
        const auto* m = static_cast<const xcb_unmap_notify_event_t*>(raw);
        record.window = m->window;
        record.message = msg::MouseLeave;
        // Marks this leave as caused by unmapping, so it can be told from one where the pointer
        // really moved out. The event has no timestamp, so `time` keeps its default.
        record.wParam = kLeaveUnmapped;
        break;
    }
    case XCB_PROPERTY_NOTIFY: {
        const auto* m = static_cast<const xcb_property_notify_event_t*>(raw);
        // The window also reports changes of its other properties, the ones set in this code among
        // them; only the frame extents matter here. The new value is not in the event and has to
        // be read with readFrameExtents.
        if (m->atom == c.atom(Atom::NetFrameExtents)) {
            record.window = m->window;
            record.message = msg::LayerFrameExtents;
        }
        break;
    }
    case XCB_REPARENT_NOTIFY: {
        const auto* m = static_cast<const xcb_reparent_notify_event_t*>(raw);
        record.window = m->window;
        // Managers reparent a window into their frame. From then on the coordinates of a real
        // ConfigureNotify are relative to that new parent, so root positions need
        // clientRootOrigin.
        record.message = msg::LayerReparented;
        break;
    }
    case XCB_DESTROY_NOTIFY: {
        const auto* m = static_cast<const xcb_destroy_notify_event_t*>(raw);
        record.window = m->window;
        record.message = msg::Destroy;
        break;
    }
    default: break;
    }
    return record;
}

}  // namespace ry::plat::gui
