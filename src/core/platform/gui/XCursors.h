// XCursors: cursors by theme name through libxcb-cursor, loaded once per
// name and freed with this object.
//
// Threads: the connection's (GUI) thread.
#pragma once

#include "core/platform/gui/XConnection.h"

#include <cstdint>
#include <initializer_list>
#include <map>
#include <string>

struct xcb_cursor_context_t;

namespace ry::plat::gui {

class XCursors {
public:
    explicit XCursors(XConnection& connection);
    ~XCursors();
    XCursors(const XCursors&) = delete;
    XCursors& operator=(const XCursors&) = delete;

    // The first of `names` the theme (or the core cursor font) has; 0 when
    // none.
    std::uint32_t load(std::initializer_list<const char*> names);
    // Sets the window's cursor (0: the parent's).
    void apply(std::uint32_t window, std::uint32_t cursor);

private:
    XConnection& connection_;
    xcb_cursor_context_t* context_ = nullptr;
    std::map<std::string, std::uint32_t> loaded_;
};

}  // namespace ry::plat::gui
