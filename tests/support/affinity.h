// support/affinity.h: narrows the CPU affinity of the calling process, for tests that run
// in a child process of their own (a death test) and check what is sized by processors.
#pragma once
#include <cstddef>

namespace tandrel::testing {

// How many processors the process may run on now (its affinity mask, read directly).
std::size_t allowed_processors();
// Keeps the first `count` processors of the mask, for every thread started afterwards too;
// false when the mask holds fewer or cannot be changed.
bool restrict_to_processors(std::size_t count);

}  // namespace tandrel::testing
