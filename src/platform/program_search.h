// platform/program_search.h: finding a program the way the exec family's search finds it,
// so that a program started many times can be looked up once and then started by its path
// (each start through the search tries every PATH entry before the one that holds it).
#pragma once
#include <filesystem>
#include <optional>
#include <string_view>

namespace tandrel {

// The first PATH entry (the system's default path when PATH is unset; an empty entry is the
// working directory) that holds name as a regular file this process may execute, joined
// with name. Nothing when name is empty or holds a '/', or when no entry holds it.
std::optional<std::filesystem::path> find_program_in_path(std::string_view name);

}  // namespace tandrel
