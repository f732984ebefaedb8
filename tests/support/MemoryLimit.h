#pragma once
// Runs code with a bound on how much memory it may take, so that a test sees a reader that
// holds many times its input fail instead of slowly succeeding on a large machine.
#include <cstddef>
#include <functional>

namespace testsupport {

// Runs `body` in a forked child whose address space may grow by at most `extraBytes` beyond
// what the child has when it starts (RLIMIT_AS). True when body returned true there; false when
// it returned false, ran out of memory or died. The child may exec another program: that
// program inherits the limit.
bool RunsWithinMemory(std::size_t extraBytes, const std::function<bool()>& body);

}  // namespace testsupport
