// support/service_process.h: the built tandrel-core started with exactly the arguments a
// test gives (no --data-dir or --port added), for the option rules that Service cannot
// show. Killed and reaped at the end.
#pragma once
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace tandrel::testing {

class ServiceProcess {
 public:
  // Starts the binary in cwd; its standard output and error go to files of its own.
  static std::unique_ptr<ServiceProcess> start(const std::vector<std::string>& args,
                                               const std::filesystem::path& cwd);
  ~ServiceProcess();
  ServiceProcess(const ServiceProcess&) = delete;
  ServiceProcess& operator=(const ServiceProcess&) = delete;

  pid_t pid() const { return pid_; }
  std::string stdout_text() const;
  std::string stderr_text() const;
  // Polls standard output until it contains text or the timeout passes.
  bool wait_stdout_contains(const std::string& text,
                            std::chrono::milliseconds timeout = std::chrono::seconds(30)) const;
  // Sends SIGKILL and reaps the process.
  void kill();

 private:
  ServiceProcess() = default;
  TempDir logs_{"tandrel-process"};
  pid_t pid_ = -1;
};

}  // namespace tandrel::testing
