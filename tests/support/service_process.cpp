#include "support/service_process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "support/service.h"

namespace tandrel::testing {

std::unique_ptr<ServiceProcess> ServiceProcess::start(const std::vector<std::string>& args,
                                                      const std::filesystem::path& cwd) {
  std::unique_ptr<ServiceProcess> process(new ServiceProcess());
  std::vector<std::string> argv_text = {TANDREL_BINARY};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);
  const std::string out = (process->logs_.path() / "out").string();
  const std::string err = (process->logs_.path() / "err").string();
  process->pid_ = fork();
  if (process->pid_ == 0) {
    if (chdir(cwd.c_str()) != 0) _exit(126);
    const int in_fd = open("/dev/null", O_RDONLY);
    const int out_fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int err_fd = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(in_fd, 0);
    dup2(out_fd, 1);
    dup2(err_fd, 2);
    execv(argv[0], argv.data());
    _exit(127);
  }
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
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  int status = 0;
  while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  pid_ = -1;
}

}  // namespace tandrel::testing
