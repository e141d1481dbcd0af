/*
 * Runs the command through sh -c with the directory passed as $0, so cd gets it without quoting
 * and the command runs only when cd succeeds.
 */
#include "support/shell.h"

#include <gtest/gtest.h>

#include "platform/process.h"

namespace tandrel::testing {

void run_shell_in(const std::filesystem::path& dir, const std::string& command) {
  ProcessSpec child;
  child.program = "sh";
  child.args = {"-c", "cd \"$0\" && " + command, dir.string()};
  const auto out = run_process(child);
  ASSERT_TRUE(out.ok() && out->success()) << command << "\n" << (out.ok() ? out->err : "");
}

}  // namespace tandrel::testing
