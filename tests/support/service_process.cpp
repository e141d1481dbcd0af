/*
 * Spawns the service binary with exactly the given arguments and no added environment, sending its
 * output to the files out and err in a temporary directory of its own. The child is killed and
 * reaped by kill or by the destructor.
 */
#include "support/service_process.h"

#include "support/service.h"

namespace tandrel::testing {

std::unique_ptr<ServiceProcess> ServiceProcess::start(const std::vector<std::string>& args,
                                                      const std::filesystem::path& cwd) {
  std::unique_ptr<ServiceProcess> process(new ServiceProcess());
  process->pid_ =
      spawn_service_binary(args, cwd, process->logs_.path() / "out", process->logs_.path() / "err");
  return process;
}

ServiceProcess::~ServiceProcess() { kill(); }

std::string ServiceProcess::stdout_text() const { return read_file(logs_.path() / "out"); }
std::string ServiceProcess::stderr_text() const { return read_file(logs_.path() / "err"); }

bool ServiceProcess::wait_stdout_contains(const std::string& text,
                                          std::chrono::milliseconds timeout) const {
  return wait_until([&] { return stdout_text().find(text) != std::string::npos; }, timeout);
}

void ServiceProcess::kill() {
  // Resetting pid_ makes a second kill, such as the destructor's after an explicit one, do
  // nothing.
  kill_and_reap(pid_);
  pid_ = -1;
}

}  // namespace tandrel::testing
