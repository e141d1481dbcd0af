// platform/process.h: runs one child process to its end with its standard input fed from
// memory and its standard output and error captured at the same time (no deadlock on large
// output). The child inherits the environment and the working directory. Feeding a child
// that exits early never raises SIGPIPE in the caller.
#pragma once
#include <chrono>
#include <optional>
#include <string>
#include <vector>
#include "base/result.h"

namespace tandrel {

struct ProcessSpec {
  std::string program;            // searched in PATH when it holds no '/'
  std::vector<std::string> args;  // not including the program name
  std::string stdin_data;         // written to the child's standard input, then closed
  bool capture_stdout = true;     // false: standard output goes to /dev/null
};

struct ProcessOutput {
  bool exited = true;      // false: ended by a signal
  int exit_code = 0;       // when exited
  int signal = 0;          // when not exited
  bool timed_out = false;  // killed at its time or idle limit
  std::string out;
  std::string err;
  bool success() const { return exited && exit_code == 0; }
  // "exit code: N", or "signal: N" for a child ended by a signal.
  std::string status_text() const;
};

// Returns the child's outcome and output. Fails (CoreError::io with the os error text) when
// the child cannot be started, or in the rare case that its end cannot be observed (poll or
// waitpid failing), which must never read as success.
// With a time limit, a child still running after that long is killed with SIGKILL, together
// with the processes it started (its process group), and reads as ended by that signal, with
// timed_out set. With an idle limit, so is a child that has written nothing to its captured
// standard output for that long.
Result<ProcessOutput> run_process(const ProcessSpec& child,
                                  std::optional<std::chrono::milliseconds> time_limit = {},
                                  std::optional<std::chrono::milliseconds> idle_limit = {});

}  // namespace tandrel
