// Several processes that start the same work at the same moment, for tests of
// what runs share: each child is forked, waits until all are forked, runs its
// part and ends; a part ends its process with the result.
#pragma once

#include <functional>

namespace tk::test {

// Runs part(0) ... part(count - 1), each in a child process of its own, all
// released at once. True when every child returned true (a child that
// crashes or is killed counts as false).
bool RunAtOnce(int count, const std::function<bool(int)>& part);

}  // namespace tk::test
