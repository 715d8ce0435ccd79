// ry::ipc::detail::LoopExecutor: the executor of a subscription's dispatcher
// watch. It moves each delivery onto the subscribing thread's loop.
//
// With an application it posts the task on lane 0 (observed) as a kept
// delivery: a full pool keeps it until it has room; a task destroyed unrun
// (the application going away) makes the dispatcher clear its "scheduled"
// mark, so readiness is not lost. Without an application it runs the task at once on the calling
// thread (an empty task then raises std::bad_function_call). The application
// must outlive the executor (the watch that holds it dies with the
// application's dispatcher). Runs on the dispatcher's wait thread.
#pragma once

#include <functional>

class RyCoreApplication;

namespace ry::ipc::detail {

class LoopExecutor {
public:
    explicit LoopExecutor(RyCoreApplication* application) noexcept : application_(application) {}

    void operator()(std::function<void()> task) const;

    RyCoreApplication* application() const noexcept { return application_; }

private:
    RyCoreApplication* application_;
};

}  // namespace ry::ipc::detail
