// Drives the calling thread's application by hand, pass by pass, for tests
// that check what one pass of the loop does.
#pragma once

#include "core/runtime/RyCoreApplication.h"

#include <gtest/gtest.h>

namespace ry::test {

// Runs passes until one reports that it would wait (no ready work left) and
// returns that wait; fails the test when `bound` passes never get there.
inline int runPasses(RyCoreApplication& app, int bound = 200)
{
    for (int pass = 0; pass < bound; ++pass) {
        const int wait = app.processEvents(false);
        if (wait != 0)
            return wait;
    }
    ADD_FAILURE() << "the loop never ran out of ready work in " << bound << " passes";
    return 0;
}

}  // namespace ry::test
