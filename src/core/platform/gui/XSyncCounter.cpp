/*
 * Ties a window to the window manager's paced resizing through an XSync counter.
 * enableSyncRequests() creates the counter and names it on the window; syncRequestValue() then
 * picks the wanted value out of a client message, which is the value to hand to setSyncCounter().
 * An id of 0 stands for no counter, and setting or destroying it does nothing.
 */
#include "core/platform/gui/XSyncCounter.h"

#include <cstdlib>
#include <xcb/sync.h>
#include <xcb/xcb.h>

namespace ry::plat::gui {

namespace {

constexpr std::uint8_t kSyncMajor = 3;
constexpr std::uint8_t kSyncMinor = 0;

// Splits the value into the signed high and unsigned low half the protocol carries: 0x100000002
// becomes hi 1 and lo 2.
xcb_sync_int64_t syncValue(std::uint64_t value)
{
    xcb_sync_int64_t result{};
    result.hi = static_cast<std::int32_t>(static_cast<std::uint32_t>(value >> 32));
    result.lo = static_cast<std::uint32_t>(value & 0xffffffffu);
    return result;
}

}  // namespace

std::uint32_t enableSyncRequests(XConnection& c, std::uint32_t window)
{
    if (window == 0) {
        return 0;
    }
    const xcb_query_extension_reply_t* extension = xcb_get_extension_data(c.raw(), &xcb_sync_id);
    if (extension == nullptr || extension->present == 0) {
        return 0;
    }
    // The extension counts a client as using it only after Initialize.
    xcb_sync_initialize_reply_t* version =
        xcb_sync_initialize_reply(c.raw(), xcb_sync_initialize(c.raw(), kSyncMajor, kSyncMinor), nullptr);
    const bool usable = version != nullptr && version->major_version >= kSyncMajor;
    std::free(version);
    if (!usable) {
        return 0;
    }
    const std::uint32_t counter = xcb_generate_id(c.raw());
    // Checked, so a refusal is known before either property is written.
    if (xcb_generic_error_t* error =
            xcb_request_check(c.raw(), xcb_sync_create_counter_checked(c.raw(), counter, syncValue(0)))) {
        std::free(error);
        return 0;
    }
    xcb_change_property(c.raw(), XCB_PROP_MODE_REPLACE, window, c.atom(Atom::NetWmSyncRequestCounter),
                        XCB_ATOM_CARDINAL, 32, 1, &counter);
    const std::uint32_t protocols[3] = {c.atom(Atom::WmDeleteWindow), c.atom(Atom::NetWmPing),
                                        c.atom(Atom::NetWmSyncRequest)};
    // This replaces the whole list, so the delete and ping protocols must be named again or the
    // window would lose them.
    xcb_change_property(c.raw(), XCB_PROP_MODE_REPLACE, window, c.atom(Atom::WmProtocols), XCB_ATOM_ATOM, 32, 3,
                        protocols);
    return counter;
}

void setSyncCounter(XConnection& c, std::uint32_t counter, std::uint64_t value)
{
    if (counter != 0) {
        xcb_sync_set_counter(c.raw(), counter, syncValue(value));
    }
}

void destroySyncCounter(XConnection& c, std::uint32_t counter)
{
    if (counter != 0) {
        xcb_sync_destroy_counter(c.raw(), counter);
    }
}

bool syncRequestValue(XConnection& c, const void* raw, std::uint64_t& value)
{
    const auto* event = static_cast<const xcb_generic_event_t*>(raw);
    if (event == nullptr || (event->response_type & 0x7f) != XCB_CLIENT_MESSAGE) {
        return false;
    }
    const auto* m = static_cast<const xcb_client_message_event_t*>(raw);
    if (m->type != c.atom(Atom::WmProtocols) || m->format != 32 || m->data.data32[0] != c.atom(Atom::NetWmSyncRequest)) {
        return false;
    }
    // The high word is widened before the shift, as a 32-bit value cannot be shifted by 32. Low 5
    // and high 1 give 0x100000005.
    value = static_cast<std::uint64_t>(m->data.data32[2]) | (static_cast<std::uint64_t>(m->data.data32[3]) << 32);
    return true;
}

}  // namespace ry::plat::gui
