/*
 * Issues xcb requests on one connection and, for queries, blocks for the reply and copies what is
 * needed out of it before freeing it. A query without a usable reply yields a plain fallback such
 * as 0, an empty result or (-1, -1), so callers test values, not errors. Input passes through
 * fake_(), which ends in sync(), so the next query sees its effect. waitForPropertyNotify_() is
 * the blocking step of the waitForProperty() template, and selected_ records the windows whose
 * events already reach this connection. Check ok() first: the methods use connection_ without
 * testing it.
 */
#include "support/x11/XProbe.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <poll.h>
#include <xcb/xcb.h>
#include <xcb/xtest.h>

namespace ry::test {

XProbe::XProbe(const std::string& display)
{
    xcb_connection_t* c = xcb_connect(display.c_str(), nullptr);
    // xcb_connect() reports failure through the connection object, not with null, and that object
    // still has to be disconnected. connection_ then stays null, which is what ok() reads.
    if (xcb_connection_has_error(c) != 0) {
        xcb_disconnect(c);
        return;
    }
    connection_ = c;
    // The root of the first screen, even if the display string names another one.
    root_ = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
}

XProbe::~XProbe()
{
    if (connection_ != nullptr) {
        xcb_disconnect(connection_);
    }
}

std::uint32_t XProbe::atom(const std::string& name)
{
    // With only-if-exists 0 the server creates an unknown name, so 0 here means the request
    // failed, not that the atom is new.
    xcb_intern_atom_reply_t* reply = xcb_intern_atom_reply(
        connection_, xcb_intern_atom(connection_, 0, static_cast<std::uint16_t>(name.size()), name.c_str()), nullptr);
    const std::uint32_t value = reply != nullptr ? reply->atom : 0;
    std::free(reply);
    return value;
}

std::vector<std::uint32_t> XProbe::property32(std::uint32_t window, const std::string& name)
{
    std::vector<std::uint32_t> result;
    // The length counts 4-byte units, so 65536 is the item limit. A missing property still gets a
    // reply, but with format 0, and so falls through to the empty result.
    xcb_get_property_reply_t* reply = xcb_get_property_reply(
        connection_, xcb_get_property(connection_, 0, window, atom(name), XCB_GET_PROPERTY_TYPE_ANY, 0, 65536),
        nullptr);
    if (reply != nullptr && reply->format == 32) {
        const auto* items = static_cast<const std::uint32_t*>(xcb_get_property_value(reply));
        // The value length is in bytes: 12 bytes give 3 items.
        result.assign(items, items + xcb_get_property_value_length(reply) / 4);
    }
    std::free(reply);
    return result;
}

std::string XProbe::propertyText(std::uint32_t window, const std::string& name)
{
    std::string result;
    xcb_get_property_reply_t* reply = xcb_get_property_reply(
        connection_, xcb_get_property(connection_, 0, window, atom(name), XCB_GET_PROPERTY_TYPE_ANY, 0, 1 << 16),
        nullptr);
    if (reply != nullptr && reply->format == 8) {
        // The bytes carry no terminator, so the length decides the end and embedded zero bytes are
        // kept.
        result.assign(static_cast<const char*>(xcb_get_property_value(reply)),
                      static_cast<std::size_t>(xcb_get_property_value_length(reply)));
    }
    std::free(reply);
    return result;
}

bool XProbe::windowExists(std::uint32_t window)
{
    xcb_generic_error_t* error = nullptr;
    xcb_get_geometry_reply_t* reply =
        xcb_get_geometry_reply(connection_, xcb_get_geometry(connection_, window), &error);
    const bool exists = reply != nullptr;
    std::free(reply);
    std::free(error);
    return exists;
}

// True means "look again", not that the property changed; false means the time ran out or the
// connection failed. One event is consumed per call.
bool XProbe::waitForPropertyNotify_(std::uint32_t window, int limitMs)
{
    if (std::find(selected_.begin(), selected_.end(), window) == selected_.end()) {
        // Structure changes too: a manager's check window dies without any
        // property of the root changing.
        const std::uint32_t mask =
            XCB_EVENT_MASK_PROPERTY_CHANGE | XCB_EVENT_MASK_STRUCTURE_NOTIFY | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY;
        xcb_change_window_attributes(connection_, window, XCB_CW_EVENT_MASK, &mask);
        selected_.push_back(window);
        // The round trip puts the selection in force before the caller looks again, so a change
        // after that look produces an event.
        sync();
        return true;  // the caller looks again: a change may predate the selection
    }
    xcb_flush(connection_);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(limitMs);
    for (;;) {
        // Any event of a selected window makes the caller look again.
        if (xcb_generic_event_t* event = xcb_poll_for_event(connection_)) {
            std::free(event);
            return true;
        }
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0 || xcb_connection_has_error(connection_) != 0) {
            return false;
        }
        pollfd p{xcb_get_file_descriptor(connection_), POLLIN, 0};
        // After EINTR or a timeout the loop checks the queue once more and works out the remaining
        // time afresh.
        if (::poll(&p, 1, static_cast<int>(left.count())) < 0 && errno != EINTR) {
            return false;
        }
    }
}

void XProbe::fake_(std::uint8_t type, std::uint8_t detail, int x, int y)
{
    xcb_test_fake_input(connection_, type, detail, XCB_CURRENT_TIME, root_, static_cast<std::int16_t>(x),
                        static_cast<std::int16_t>(y), 0);
    sync();
}

void XProbe::keyPress(std::uint8_t keycode)
{
    fake_(XCB_KEY_PRESS, keycode, 0, 0);
}

void XProbe::keyRelease(std::uint8_t keycode)
{
    fake_(XCB_KEY_RELEASE, keycode, 0, 0);
}

void XProbe::buttonPress(std::uint8_t button)
{
    fake_(XCB_BUTTON_PRESS, button, 0, 0);
}

void XProbe::buttonRelease(std::uint8_t button)
{
    fake_(XCB_BUTTON_RELEASE, button, 0, 0);
}

void XProbe::moveTo(int x, int y)
{
    // Detail 0 makes the motion absolute on the root window; 1 would make it relative.
    fake_(XCB_MOTION_NOTIFY, 0, x, y);
}

std::pair<int, int> XProbe::pointer()
{
    xcb_query_pointer_reply_t* reply =
        xcb_query_pointer_reply(connection_, xcb_query_pointer(connection_, root_), nullptr);
    const std::pair<int, int> at = reply != nullptr ? std::pair<int, int>(reply->root_x, reply->root_y)
                                                    : std::pair<int, int>(-1, -1);
    std::free(reply);
    return at;
}

std::uint8_t XProbe::keycodeFor(std::uint32_t keysym)
{
    const xcb_setup_t* setup = xcb_get_setup(connection_);
    const std::uint8_t first = setup->min_keycode;
    const int count = setup->max_keycode - setup->min_keycode + 1;
    xcb_get_keyboard_mapping_reply_t* reply = xcb_get_keyboard_mapping_reply(
        connection_, xcb_get_keyboard_mapping(connection_, first, static_cast<std::uint8_t>(count)), nullptr);
    std::uint8_t found = 0;
    if (reply != nullptr) {
        const xcb_keysym_t* syms = xcb_get_keyboard_mapping_keysyms(reply);
        const int per = reply->keysyms_per_keycode;
        // The mapping is a flat table with `per` keysyms for each keycode: with first 8 and per 7,
        // a match at index 30 is keycode 8 + 30 / 7 = 12. The column is dropped, so a shifted
        // symbol gives its key without the modifier.
        for (int i = 0; i < count * per && found == 0; ++i) {
            if (syms[i] == keysym) {
                found = static_cast<std::uint8_t>(first + i / per);
            }
        }
    }
    std::free(reply);
    return found;
}

void XProbe::sync()
{
    // The server handles one connection's requests in order, so this reply shows that those sent
    // earlier were processed.
    std::free(xcb_get_input_focus_reply(connection_, xcb_get_input_focus(connection_), nullptr));
}


void XProbe::tap(std::uint32_t keysym)
{
    const std::uint8_t key = keycodeFor(keysym);
    keyPress(key);
    keyRelease(key);
}

void XProbe::clickAt(std::uint32_t window, int x, int y)
{
    const std::pair<int, int> origin = windowOrigin(window);
    // The move comes first because the button events act where the pointer is. An origin of (100,
    // 50) and a point (5, 7) click at (105, 57).
    moveTo(origin.first + x, origin.second + y);
    buttonPress(1);
    buttonRelease(1);
}

std::pair<int, int> XProbe::windowOrigin(std::uint32_t window)
{
    // Translating (0, 0) to the root also holds for a reparented window, whose own geometry is
    // relative to its parent.
    xcb_translate_coordinates_reply_t* at = xcb_translate_coordinates_reply(
        connection_, xcb_translate_coordinates(connection_, window, root_, 0, 0), nullptr);
    std::pair<int, int> origin(0, 0);
    if (at != nullptr)
        origin = {at->dst_x, at->dst_y};
    std::free(at);
    return origin;
}

std::uint32_t XProbe::pixel(std::uint32_t window, int x, int y)
{
    constexpr std::uint32_t kAllPlanes = 0xffffffffu;
    constexpr std::uint32_t kRgbMask = 0xffffffu;
    xcb_get_image_reply_t* reply = xcb_get_image_reply(
        connection_,
        xcb_get_image(connection_, XCB_IMAGE_FORMAT_Z_PIXMAP, window, static_cast<std::int16_t>(x),
                      static_cast<std::int16_t>(y), 1, 1, kAllPlanes),
        nullptr);
    // Cannot be mistaken for a colour, since a pixel that was read is masked to 24 bits.
    std::uint32_t value = 0xffffffffu;
    if (reply != nullptr && xcb_get_image_data_length(reply) >= 4) {
        std::uint32_t raw = 0;
        std::memcpy(&raw, xcb_get_image_data(reply), sizeof raw);
        value = raw & kRgbMask;
    }
    std::free(reply);
    return value;
}

}  // namespace ry::test
