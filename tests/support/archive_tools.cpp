/*
 * Runs external programs for the archive tests through the platform process runner, recording a
 * test failure when a program cannot start or exits unsuccessfully, and lists directory trees in a
 * stable form for comparison.
 */
#include "support/archive_tools.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "platform/process.h"

namespace tandrel::testing {

std::string run_tool(const std::filesystem::path& dir, const std::string& program,
                     const std::vector<std::string>& args) {
  ProcessSpec child;
  child.program = "sh";
  // sh gets dir as $0 and program plus args as $@, so it changes into dir and execs the program
  // with each argument as its own word, never re-split or globbed.
  child.args = {"-c", "cd \"$0\" && exec \"$@\"", dir.string(), program};
  child.args.insert(child.args.end(), args.begin(), args.end());
  auto out = run_process(child);
  EXPECT_TRUE(out.ok()) << out.error().display();
  // Without a started process there is no output to return, so the empty text follows the recorded
  // failure.
  if (!out.ok()) return {};
  EXPECT_TRUE(out->success()) << program << " " << out->status_text() << "\n" << out->err;
  return out->out;
}

std::string run_python(const std::filesystem::path& dir, const std::string& script,
                       const std::vector<std::string>& args) {
  std::vector<std::string> all = {"-c", script};
  all.insert(all.end(), args.begin(), args.end());
  return run_tool(dir, "/usr/bin/python3", all);
}

std::vector<std::string> tree(const std::filesystem::path& root) {
  std::vector<std::string> out;
  // An error opening root is kept in ec rather than thrown; the iterator is then the end one and
  // the list is empty.
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(root, ec);
       it != std::filesystem::recursive_directory_iterator(); ++it) {
    std::string rel = std::filesystem::relative(it->path(), root).string();
    if (it->is_symlink())
      rel += "@";
    else if (it->is_directory())
      rel += "/";
    out.push_back(rel);
  }
  // Sorting removes any dependence on the file system's iteration order.
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace tandrel::testing
