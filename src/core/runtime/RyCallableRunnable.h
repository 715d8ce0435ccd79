// RyCallableRunnable: a RyRunnable that runs one callable (moved in at
// construction; destroyed with the runnable). autoDelete is set.
#pragma once

#include "core/runtime/RyRunnable.h"

#include <utility>

template <typename Callable>
class RyCallableRunnable : public RyRunnable {
public:
    explicit RyCallableRunnable(Callable callable) : callable_(std::move(callable)) {}

    void run() override { callable_(); }

private:
    Callable callable_;
};
