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
    (void)application_->tryPostOnLane(std::move(task), 0, true);
}

}  // namespace ry::ipc::detail
