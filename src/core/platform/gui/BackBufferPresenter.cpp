/*
 * Passes both frame steps to the one process-wide table, adding the presenter's own connection, so
 * a presenter holds no buffers and no lock.
 */
#include "core/platform/gui/BackBufferPresenter.h"

#include "core/platform/gui/BackBufferTable.h"

namespace ry::plat::gui {

CairoCanvas* BackBufferPresenter::acquire(std::uint32_t window, int width, int height, bool* late)
{
    return BackBufferTable::instance().acquire(connection_, window, width, height, late);
}

bool BackBufferPresenter::present(std::uint32_t window, const CanvasRect& rect)
{
    return BackBufferTable::instance().put(connection_, window, rect);
}

}  // namespace ry::plat::gui
