/*
 * Plays the owner of the X system tray on a connection of its own. The constructor creates the
 * windows, claims the tray selection, announces itself on the root window and starts a thread,
 * which docks icons into the container on request and records the XEMBED messages sent there. The
 * thread and the test share the two recorded lists, guarded by mutex_, and the connection. The
 * destructor has to wake and join the thread before it closes the eventfd and disconnects, since
 * the loop uses both.
 */
#include "support/x11/TestTrayOwner.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <cstdlib>
#include <cstring>

namespace ry::test {

namespace {

std::uint32_t intern(xcb_connection_t* c, const char* name)
{
    // The 0 (only_if_exists) makes the server create an atom it does not know yet. Each call waits
    // for a round trip; a failed one gives 0.
    xcb_intern_atom_reply_t* reply =
        xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, static_cast<std::uint16_t>(std::strlen(name)), name), nullptr);
    const std::uint32_t atom = reply != nullptr ? reply->atom : 0;
    std::free(reply);
    return atom;
}

// Finds the first TrueColor visual of depth 32, the depth that leaves room for an alpha channel; 0
// when the screen offers none.
std::uint32_t argbVisualOf(xcb_screen_t* screen)
{
    for (xcb_depth_iterator_t d = xcb_screen_allowed_depths_iterator(screen); d.rem > 0; xcb_depth_next(&d)) {
        if (d.data->depth != 32) {
            continue;
        }
        for (xcb_visualtype_iterator_t v = xcb_depth_visuals_iterator(d.data); v.rem > 0; xcb_visualtype_next(&v)) {
            if (v.data->_class == XCB_VISUAL_CLASS_TRUE_COLOR) {
                return v.data->visual_id;
            }
        }
    }
    return 0;
}

}  // namespace

TestTrayOwner::TestTrayOwner(const std::string& display, int x, int y, bool argbVisual) : x_(x), y_(y)
{
    c_ = xcb_connect(display.c_str(), nullptr);
    // xcb_connect reports failure through the connection's error state rather than a null pointer,
    // so the object is kept and the destructor still disconnects it.
    if (c_ == nullptr || xcb_connection_has_error(c_) != 0) {
        return;
    }
    xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c_)).data;
    root_ = screen->root;
    const std::uint32_t selection = intern(c_, "_NET_SYSTEM_TRAY_S0");
    opcode_ = intern(c_, "_NET_SYSTEM_TRAY_OPCODE");
    xembed_ = intern(c_, "_XEMBED");
    xembedInfo_ = intern(c_, "_XEMBED_INFO");
    const std::uint32_t manager = intern(c_, "MANAGER");

    selectionWindow_ = xcb_generate_id(c_);
    xcb_create_window(c_, XCB_COPY_FROM_PARENT, selectionWindow_, root_, -1, -1, 1, 1, 0, XCB_WINDOW_CLASS_INPUT_ONLY,
                      XCB_COPY_FROM_PARENT, 0, nullptr);
    // Set before the selection is claimed, so a client that finds the owner finds the visual as
    // well.
    if (argbVisual) {
        const std::uint32_t visual = argbVisualOf(screen);
        xcb_change_property(c_, XCB_PROP_MODE_REPLACE, selectionWindow_, intern(c_, "_NET_SYSTEM_TRAY_VISUAL"),
                            XCB_ATOM_VISUALID, 32, 1, &visual);
    }
    // An override-redirect container: no window manager needed.
    container_ = xcb_generate_id(c_);
    // X reads the values in ascending order of their mask bits: back pixel, override-redirect,
    // event mask.
    const std::uint32_t values[3] = {screen->black_pixel, 1, XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY};
    xcb_create_window(c_, XCB_COPY_FROM_PARENT, container_, root_, static_cast<std::int16_t>(x),
                      static_cast<std::int16_t>(y), kSide, kSide, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                      XCB_COPY_FROM_PARENT, XCB_CW_BACK_PIXEL | XCB_CW_OVERRIDE_REDIRECT | XCB_CW_EVENT_MASK, values);
    xcb_map_window(c_, container_);
    xcb_set_selection_owner(c_, selectionWindow_, selection, XCB_CURRENT_TIME);
    // Claiming a selection has no reply, so the owner is read back; if it is another window, the
    // constructor ends without an announcement or a thread.
    xcb_get_selection_owner_reply_t* owner =
        xcb_get_selection_owner_reply(c_, xcb_get_selection_owner(c_, selection), nullptr);
    const bool ours = owner != nullptr && owner->owner == selectionWindow_;
    std::free(owner);
    if (!ours) {
        return;
    }
    xcb_client_message_event_t event{};
    event.response_type = XCB_CLIENT_MESSAGE;
    event.format = 32;
    event.window = root_;
    event.type = manager;
    event.data.data32[0] = XCB_CURRENT_TIME;
    event.data.data32[1] = selection;
    event.data.data32[2] = selectionWindow_;
    // Clients that watch the root for structure events learn from this MANAGER message that a tray
    // has appeared, and need not poll the selection.
    xcb_send_event(c_, 0, root_, XCB_EVENT_MASK_STRUCTURE_NOTIFY, reinterpret_cast<const char*>(&event));
    // The round trip flushes the queued requests and returns once the server has handled them, so
    // the tray is in place when the constructor ends.
    std::free(xcb_get_input_focus_reply(c_, xcb_get_input_focus(c_), nullptr));
    stopFd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    ready_ = stopFd_ >= 0;
    if (ready_) {
        // Started last: the thread reads the atoms, the container and stopFd_ without a lock, so
        // they must be set by now.
        thread_ = std::thread([this] { run_(); });
    }
}

TestTrayOwner::~TestTrayOwner()
{
    if (thread_.joinable()) {
        const std::uint64_t one = 1;
        (void)!write(stopFd_, &one, sizeof one);
        thread_.join();
    }
    if (stopFd_ >= 0) {
        close(stopFd_);
    }
    if (c_ != nullptr) {
        xcb_disconnect(c_);
    }
}

std::vector<TestTrayOwner::DockRequest> TestTrayOwner::requests() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    // Returns a copy made under the lock, as the thread may append at any moment.
    return requests_;
}

void TestTrayOwner::setOrientation(std::uint32_t orientation)
{
    // XCB serialises the requests of threads sharing a connection.
    xcb_change_property(c_, XCB_PROP_MODE_REPLACE, selectionWindow_, intern(c_, "_NET_SYSTEM_TRAY_ORIENTATION"),
                        XCB_ATOM_CARDINAL, 32, 1, &orientation);
    std::free(xcb_get_input_focus_reply(c_, xcb_get_input_focus(c_), nullptr));
}

std::vector<std::uint32_t> TestTrayOwner::xembedReceived() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return xembedReceived_;
}

void TestTrayOwner::dock_(std::uint32_t window)
{
    DockRequest request;
    request.window = window;
    // Asks for at most two 32-bit items. A window without the property gives format 0, and one
    // with another type gives no value bytes, so xembedInfo stays empty in both cases.
    xcb_get_property_reply_t* info = xcb_get_property_reply(
        c_, xcb_get_property(c_, 0, window, xembedInfo_, xembedInfo_, 0, 2), nullptr);
    if (info != nullptr && info->format == 32) {
        const auto* v = static_cast<const std::uint32_t*>(xcb_get_property_value(info));
        // The length is in bytes: 8 bytes make two items.
        request.xembedInfo.assign(v, v + xcb_get_property_value_length(info) / 4);
    }
    std::free(info);
    {
        // Recorded before the icon moves: a test that sees it docked sees
        // the request too.
        std::lock_guard<std::mutex> lock(mutex_);
        requests_.push_back(std::move(request));
    }
    // When this connection closes, the server moves windows in the save set back out of the
    // container instead of destroying them with it, so the icon outlives the tray.
    xcb_change_save_set(c_, XCB_SET_MODE_INSERT, window);
    xcb_reparent_window(c_, window, container_, 0, 0);
    const std::uint32_t size[2] = {kSide, kSide};
    xcb_configure_window(c_, window, XCB_CONFIG_WINDOW_WIDTH | XCB_CONFIG_WINDOW_HEIGHT, size);
    xcb_map_window(c_, window);
    xcb_client_message_event_t notify{};
    notify.response_type = XCB_CLIENT_MESSAGE;
    notify.format = 32;
    notify.window = window;
    notify.type = xembed_;
    notify.data.data32[0] = XCB_CURRENT_TIME;
    notify.data.data32[1] = 0;  // XEMBED_EMBEDDED_NOTIFY
    notify.data.data32[3] = container_;
    notify.data.data32[4] = 0;
    // With an empty event mask the server sends the event to the client that created the window,
    // here the icon's owner.
    xcb_send_event(c_, 0, window, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char*>(&notify));
    std::free(xcb_get_input_focus_reply(c_, xcb_get_input_focus(c_), nullptr));
}

void TestTrayOwner::run_()
{
    pollfd fds[2] = {{xcb_get_file_descriptor(c_), POLLIN, 0}, {stopFd_, POLLIN, 0}};
    for (;;) {
        // Drained before each poll: the replies dock_ waits for can pull further events into XCB's
        // queue, where they no longer make the socket readable.
        while (xcb_generic_event_t* event = xcb_poll_for_event(c_)) {
            // The server sets the top bit on events made with SendEvent, so a client message (33)
            // arrives as 161; the mask brings it back to 33.
            if ((event->response_type & 0x7F) == XCB_CLIENT_MESSAGE) {
                const auto* m = reinterpret_cast<const xcb_client_message_event_t*>(event);
                // data32[1] is the tray opcode, 0 for a dock request, and data32[2] the icon
                // window.
                if (m->type == opcode_ && m->data.data32[1] == 0) {
                    dock_(m->data.data32[2]);
                } else if (m->type == xembed_ && m->window == container_) {
                    std::lock_guard<std::mutex> lock(mutex_);
                    xembedReceived_.push_back(m->data.data32[1]);
                }
            }
            std::free(event);
        }
        // A broken connection can leave its descriptor permanently ready, and the loop would spin
        // without this exit.
        if (xcb_connection_has_error(c_) != 0) {
            return;
        }
        // An interrupted poll leaves nothing to read in revents, so the loop starts over.
        if (poll(fds, 2, -1) < 0) {
            continue;
        }
        // Only the stop descriptor is tested; X input just falls through to the drain at the top.
        if ((fds[1].revents & POLLIN) != 0) {
            return;
        }
    }
}

}  // namespace ry::test
