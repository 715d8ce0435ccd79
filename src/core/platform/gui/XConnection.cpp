/*
 * Opens an XCB connection to the X server, resolves a fixed table of atoms once at start, and
 * offers events, atom lookups and the monitor layout on top of it. Events have two sources: the
 * XCB queue, and a deferred queue filled by waitForEvent with whatever its caller did not want.
 * Both poll methods empty the deferred queue first, so a selective wait delays other events but
 * does not lose them. Atom and monitor queries block until the server replies.
 */
#include "core/platform/gui/XConnection.h"

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <poll.h>
#include <cstring>
#include <string>
#include <xcb/randr.h>
#include <xcb/xcb.h>

namespace ry::plat::gui {

namespace {

// The position in this table is the index open() stores each atom under, so the order has to
// follow the Atom enumerators. The assertion below compares only the counts: two swapped names
// would still compile and give wrong atoms.
constexpr const char* kAtomNames[] = {
    "WM_PROTOCOLS",
    "WM_DELETE_WINDOW",
    "WM_STATE",
    "WM_CHANGE_STATE",
    "_NET_WM_NAME",
    "_NET_WM_PING",
    "_NET_WM_PID",
    "_NET_WM_WINDOW_TYPE",
    "_NET_WM_WINDOW_TYPE_NORMAL",
    "_NET_WM_WINDOW_TYPE_DIALOG",
    "_NET_WM_WINDOW_TYPE_UTILITY",
    "_NET_WM_STATE",
    "_NET_WM_STATE_SKIP_TASKBAR",
    "_NET_FRAME_EXTENTS",
    "_NET_SUPPORTING_WM_CHECK",
    "_MOTIF_WM_HINTS",
    "UTF8_STRING",
    "STRING",
    "CLIPBOARD",
    "TARGETS",
    "INCR",
    "RY_CLIPBOARD",
    "_NET_WM_ICON",
    "_NET_WM_STATE_MODAL",
    "_NET_ACTIVE_WINDOW",
    "_NET_WORKAREA",
    "_NET_WM_STATE_ABOVE",
    "_NET_WM_SYNC_REQUEST",
    "_NET_WM_SYNC_REQUEST_COUNTER",
};
static_assert(std::size(kAtomNames) == static_cast<std::size_t>(Atom::Count));

}  // namespace

// XCB allocates events with malloc, so they must be released with free, not delete.
void EventDeleter::operator()(void* event) const noexcept
{
    std::free(event);
}

std::unique_ptr<XConnection> XConnection::open()
{
    const char* display = std::getenv("DISPLAY");
    if (display == nullptr || display[0] == '\0') {
        return nullptr;
    }
    int screenNumber = 0;
    xcb_connection_t* c = xcb_connect(display, &screenNumber);
    // xcb_connect returns a connection object even on failure, so the error has to be queried, and
    // the failed object still needs xcb_disconnect to release it.
    if (xcb_connection_has_error(c) != 0) {
        xcb_disconnect(c);
        return nullptr;
    }
    std::unique_ptr<XConnection> connection(new XConnection());
    connection->connection_ = c;
    xcb_screen_iterator_t it = xcb_setup_roots_iterator(xcb_get_setup(c));
    // The display string may select a screen: ":0.1" gives screenNumber 1, so the iterator
    // advances once, to the second root.
    for (int i = 0; i < screenNumber && it.rem > 0; ++i) {
        xcb_screen_next(&it);
    }
    connection->screen_ = it.data;
    connection->fd_ = xcb_get_file_descriptor(c);
    // Every request first, then every reply: one round trip for all.
    xcb_intern_atom_cookie_t cookies[static_cast<int>(Atom::Count)];
    for (int i = 0; i < static_cast<int>(Atom::Count); ++i) {
        cookies[i] = xcb_intern_atom(c, 0, static_cast<std::uint16_t>(std::strlen(kAtomNames[i])), kAtomNames[i]);
    }
    for (int i = 0; i < static_cast<int>(Atom::Count); ++i) {
        xcb_intern_atom_reply_t* reply = xcb_intern_atom_reply(c, cookies[i], nullptr);
        // A failed lookup is stored as 0, the "none" atom, and open() still succeeds.
        connection->atoms_[i] = reply != nullptr ? reply->atom : 0;
        std::free(reply);
    }
    return connection;
}

XConnection::~XConnection()
{
    if (connection_ != nullptr) {
        xcb_disconnect(connection_);
    }
}

std::uint32_t XConnection::root() const noexcept
{
    return screen_ != nullptr ? screen_->root : 0;
}

bool XConnection::hasError() const noexcept
{
    return xcb_connection_has_error(connection_) != 0;
}

std::uint32_t XConnection::internAtom(const std::string& name)
{
    xcb_intern_atom_reply_t* reply = xcb_intern_atom_reply(
        connection_, xcb_intern_atom(connection_, 0, static_cast<std::uint16_t>(name.size()), name.c_str()), nullptr);
    const std::uint32_t atom = reply != nullptr ? reply->atom : 0;
    std::free(reply);
    return atom;
}

std::string XConnection::atomName(std::uint32_t atom)
{
    xcb_get_atom_name_reply_t* reply =
        xcb_get_atom_name_reply(connection_, xcb_get_atom_name(connection_, atom), nullptr);
    std::string name;
    if (reply != nullptr) {
        // The name in the reply is not null-terminated, so its length must be passed along.
        name.assign(xcb_get_atom_name_name(reply), static_cast<std::size_t>(xcb_get_atom_name_name_length(reply)));
    }
    std::free(reply);
    return name;
}

void XConnection::flush()
{
    xcb_flush(connection_);
}

XEventPtr XConnection::pollEvent()
{
    if (!deferred_.empty()) {
        XEventPtr event = std::move(deferred_.front());
        deferred_.pop_front();
        return event;
    }
    return XEventPtr(xcb_poll_for_event(connection_));
}

// Differs from pollEvent in never reading the socket: it returns only events already held in
// memory.
XEventPtr XConnection::pollQueuedEvent()
{
    if (!deferred_.empty()) {
        XEventPtr event = std::move(deferred_.front());
        deferred_.pop_front();
        return event;
    }
    return XEventPtr(xcb_poll_for_queued_event(connection_));
}

// Tests only events that arrive from XCB during the call, not those already deferred. The flush
// comes first because the request whose answer is awaited may still sit in the output buffer.
XEventPtr XConnection::waitForEvent(const std::function<bool(const void*)>& wanted, int timeoutMs)
{
    xcb_flush(connection_);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        // XCB may already have read events off the socket while fetching a reply. The queue must
        // be emptied before sleeping, or poll() would wait on a descriptor with nothing left to
        // signal.
        while (xcb_generic_event_t* raw = xcb_poll_for_event(connection_)) {
            XEventPtr event(raw);
            if (wanted(raw)) {
                return event;
            }
            deferred_.push_back(std::move(event));
        }
        // A broken connection delivers no more events, so the wait ends here instead of running on
        // to the deadline.
        if (xcb_connection_has_error(connection_) != 0) {
            return nullptr;
        }
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            return nullptr;
        }
        pollfd p{fd_, POLLIN, 0};
        // The remaining time was truncated to whole milliseconds: 7.6 ms left becomes 7, and the
        // added 1 makes poll() sleep up to 8 rather than wake early. An interrupting signal just
        // starts another round with the time recomputed.
        if (::poll(&p, 1, static_cast<int>(left.count()) + 1) < 0 && errno != EINTR) {
            return nullptr;
        }
    }
}

// Leaves a non-empty list with a primary monitor: one already flagged wins, then the first
// containing the origin, then the first in the list.
void choosePrimaryMonitor(std::vector<MonitorInfo>& monitors)
{
    for (const MonitorInfo& m : monitors) {
        if (m.primary) {
            return;
        }
    }
    if (monitors.empty()) {
        return;
    }
    for (MonitorInfo& m : monitors) {
        // Right and bottom edges are exclusive: a monitor at x = -1920 with width 1920 ends at 0
        // and does not contain the origin.
        if (0 >= m.x && 0 >= m.y && 0 < m.x + m.width && 0 < m.y + m.height) {
            m.primary = true;
            return;
        }
    }
    monitors.front().primary = true;
}

std::vector<MonitorInfo> XConnection::monitors(bool fallBackToScreen)
{
    std::vector<MonitorInfo> result;
    bool hasMonitors = false;
    // This reply is cached and owned by XCB, so unlike the others it must not be freed.
    const xcb_query_extension_reply_t* randr = xcb_get_extension_data(connection_, &xcb_randr_id);
    if (randr != nullptr && randr->present != 0) {
        xcb_randr_query_version_reply_t* version =
            xcb_randr_query_version_reply(connection_, xcb_randr_query_version(connection_, 1, 5), nullptr);
        // The monitor requests exist since RandR 1.5, so a server answering 1.4 counts as having
        // none.
        hasMonitors =
            version != nullptr && (version->major_version > 1 || version->minor_version >= 5);
        std::free(version);
        if (hasMonitors) {
            xcb_randr_get_monitors_reply_t* reply =
                xcb_randr_get_monitors_reply(connection_, xcb_randr_get_monitors(connection_, root(), 1), nullptr);
            if (reply != nullptr) {
                for (xcb_randr_monitor_info_iterator_t it = xcb_randr_get_monitors_monitors_iterator(reply);
                     it.rem > 0; xcb_randr_monitor_info_next(&it)) {
                    MonitorInfo info;
                    info.name = atomName(it.data->name);
                    info.x = it.data->x;
                    info.y = it.data->y;
                    info.width = it.data->width;
                    info.height = it.data->height;
                    info.primary = it.data->primary != 0;
                    result.push_back(std::move(info));
                }
                std::free(reply);
            }
        }
    }
    // The fallback depends on RandR 1.5 being unavailable, not on an empty list. It reports the
    // whole X screen as a single primary monitor.
    if (!hasMonitors && fallBackToScreen && screen_ != nullptr) {
        MonitorInfo info;
        info.name = "Screen " + std::to_string(0);
        info.width = screen_->width_in_pixels;
        info.height = screen_->height_in_pixels;
        info.primary = true;
        result.push_back(info);
    }
    choosePrimaryMonitor(result);
    return result;
}

}  // namespace ry::plat::gui
