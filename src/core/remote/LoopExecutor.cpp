#include "core/remote/LoopExecutor.h"

#include "core/runtime/RyCoreApplication.h"

#include <utility>

namespace ry::ipc::detail {

void LoopExecutor::operator()(std::function<void()> task) const
{
    if (application_ == nullptr) {
        task();
        return;
    }
    // The dispatcher keeps at most one delivery per watch pending, so a full
    // pool may keep it rather than refuse it and wait for a back-off.
    (void)application_->postDeliveryOnLane(std::move(task), 0, true);
}

}  // namespace ry::ipc::detail
