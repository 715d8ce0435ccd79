// Which descriptors reach a child started with exec: the child is this very
// test program, started again with a marker in its environment; it prints its
// open descriptors and leaves before main. Descriptors this program inherited
// from whoever started it are not the code under test's, so they are made
// close-on-exec at start-up and never show in the child.
#pragma once

#include <vector>

namespace ry::test {

// The descriptors of an exec'd child of this program, in /proc order; {-1}
// when the child could not be started or failed.
std::vector<int> descriptorsOfExecedChild();

}  // namespace ry::test
