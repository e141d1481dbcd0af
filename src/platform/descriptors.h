// platform/descriptors.h: the process's limit on open descriptors. Every connection, every
// sqlite3 child's pipes and every download file takes descriptors from the one soft limit,
// which many systems leave at 1024 while the hard limit is far higher.
#pragma once
#include <cstdint>

namespace tandrel {

// Raises the soft limit on open descriptors to the hard limit, as servers do; a refused
// raise leaves the old one.
void raise_descriptor_limit();

// The soft limit on open descriptors in force now; no limit reads as the largest value.
std::uint64_t descriptor_limit();

}  // namespace tandrel
