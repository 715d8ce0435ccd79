/*
 * Keeps a per-thread chain of live scopes, linked through the objects themselves, so scopes must
 * end in reverse order of creation, on the thread that opened them.
 */
#include "core/platform/gui/InputModifiers.h"

namespace ry::plat::gui {

namespace {

thread_local const DeliveredInputModifiers* tDeliveredModifiers = nullptr;

}  // namespace

DeliveredInputModifiers::DeliveredInputModifiers(bool shift) noexcept : outer_(tDeliveredModifiers), shift_(shift)
{
    tDeliveredModifiers = this;
}

DeliveredInputModifiers::~DeliveredInputModifiers()
{
    tDeliveredModifiers = outer_;
}

bool isShiftDown() noexcept
{
    return tDeliveredModifiers != nullptr && tDeliveredModifiers->shift_;
}

}  // namespace ry::plat::gui
