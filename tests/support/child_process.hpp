#pragma once
// Runs a test body in a forked child, for state that is process-wide (the
// saved terminal mode, standard input). The child's failures fail the caller.
#include <functional>

namespace tw::test {

void run_in_child(const std::function<void()>& body);

}  // namespace tw::test
