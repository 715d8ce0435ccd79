// The window's side of a window manager's synchronised resize
// (_NET_WM_SYNC_REQUEST): an XSync counter the window names in
// _NET_WM_SYNC_REQUEST_COUNTER, with the protocol listed in WM_PROTOCOLS.
// Before each size it gives the window the manager sends a request with a
// value, and it waits for the counter to reach that value before the next
// step, so the frame never runs ahead of what the window painted. Without a
// counter (no XSync on the server) the manager resizes freely, as before.
//
// Threads: the GUI thread (the connection's).
#pragma once

#include "core/platform/gui/XConnection.h"

#include <cstdint>

namespace ry::plat::gui {

// A counter at 0 named on `window` and WM_PROTOCOLS with the protocol
// added to WM_DELETE_WINDOW and _NET_WM_PING; the counter's id, or 0 (and
// nothing changed) when the server has no XSync 3.0 or refused the counter.
// Before the window is first mapped: a manager reads both only then.
std::uint32_t enableSyncRequests(XConnection& connection, std::uint32_t window);
// The counter's new value: a manager waiting for it goes on.
void setSyncCounter(XConnection& connection, std::uint32_t counter, std::uint64_t value);
void destroySyncCounter(XConnection& connection, std::uint32_t counter);
// The value a WM_PROTOCOLS _NET_WM_SYNC_REQUEST message asks for (data
// words 2 and 3, low and high); false for any other event.
bool syncRequestValue(XConnection& connection, const void* event, std::uint64_t& value);

}  // namespace ry::plat::gui
