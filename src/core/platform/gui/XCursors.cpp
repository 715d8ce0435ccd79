/*
 * Turns lists of cursor names into X cursor ids and sets them on windows. One cursor context
 * serves the object's whole life, and ids are cached by name, so a name is looked up once. Without
 * a context every load answers 0.
 */
#include "core/platform/gui/XCursors.h"

#include <xcb/xcb.h>
#include <xcb/xcb_cursor.h>

namespace ry::plat::gui {

XCursors::XCursors(XConnection& connection) : connection_(connection)
{
    if (xcb_cursor_context_new(connection_.raw(), connection_.screen(), &context_) < 0) {
        context_ = nullptr;
    }
}

XCursors::~XCursors()
{
    for (const auto& [name, cursor] : loaded_) {
        if (cursor != 0) {
            xcb_free_cursor(connection_.raw(), cursor);
        }
    }
    if (context_ != nullptr) {
        xcb_cursor_context_free(context_);
    }
}

std::uint32_t XCursors::load(std::initializer_list<const char*> names)
{
    if (context_ == nullptr) {
        return 0;
    }
    for (const char* name : names) {
        const auto it = loaded_.find(name);
        std::uint32_t cursor = 0;
        if (it != loaded_.end()) {
            cursor = it->second;
        } else {
            cursor = xcb_cursor_load_cursor(context_, name);
            // A miss is kept too: the 0 stored here sends later calls straight on to the next
            // name.
            loaded_[name] = cursor;
        }
        if (cursor != 0) {
            return cursor;
        }
    }
    return 0;
}

void XCursors::apply(std::uint32_t window, std::uint32_t cursor)
{
    xcb_change_window_attributes(connection_.raw(), window, XCB_CW_CURSOR, &cursor);
}

}  // namespace ry::plat::gui
