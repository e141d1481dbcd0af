// support/shell.h: runs a shell command line in a directory, for tests that make their
// inputs with real tools.
#pragma once
#include <filesystem>
#include <string>

namespace tandrel::testing {

// Runs command with sh in dir; fails the running test, with the command and its standard
// error, when it cannot start or does not succeed.
void run_shell_in(const std::filesystem::path& dir, const std::string& command);

}  // namespace tandrel::testing
