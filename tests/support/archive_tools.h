// archive/archive_tools.h: runs the real archive tools (bsdtar, 7z, gzip, python3) in a
// directory for the archive tests. A tool that is missing or fails fails the test.
#pragma once
#include <filesystem>
#include <string>
#include <vector>

namespace tandrel::testing {

// Runs program with args in dir; returns its standard output. Fails the test when the tool
// cannot be started or does not succeed.
std::string run_tool(const std::filesystem::path& dir, const std::string& program,
                     const std::vector<std::string>& args);

// Runs a python3 script (Debian's /usr/bin/python3) in dir with the given arguments.
std::string run_python(const std::filesystem::path& dir, const std::string& script,
                       const std::vector<std::string>& args = {});

// Every path below root, relative and sorted: a trailing '/' for directories, '@' for
// symbolic links.
std::vector<std::string> tree(const std::filesystem::path& root);

}  // namespace tandrel::testing
