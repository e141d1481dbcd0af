/*
 * Runs the service binary as a forked child with its output captured in files, and polls those
 * files to learn when it listens. start and restart pick a loopback port and retry up to five
 * times while standard error reports a bind failure. start_with_args adds no port or data
 * directory and does not wait. spawn is the one path to fork, and pid_ is -1 whenever no child is
 * owned.
 */
#include "support/service.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <thread>

extern char** environ;

namespace tandrel::testing {
namespace {

// The inherited environment is copied without each variable that extra names, then extra's pairs
// are appended, so an override replaces a name instead of duplicating it.
std::vector<std::string> build_env(const std::map<std::string, std::string>& extra) {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string entry = *e;
    auto eq = entry.find('=');
    if (eq != std::string::npos && extra.count(entry.substr(0, eq))) continue;
    env.push_back(entry);
  }
  for (const auto& [k, v] : extra) env.push_back(k + "=" + v);
  return env;
}

// Starts the service binary with exactly these arguments in cwd, its standard streams going
// to the given files; returns its pid.
pid_t spawn_service_binary(const std::vector<std::string>& args, const std::filesystem::path& cwd,
                           const std::filesystem::path& out_file,
                           const std::filesystem::path& err_file,
                           const std::map<std::string, std::string>& env_extra,
                           const std::optional<DescriptorLimits>& descriptors) {
  // Both arrays are built before fork, so the child only calls chdir, setrlimit, open, dup2 and
  // execve; the pointers refer into env and argv_s, which outlive the execve.
  std::vector<std::string> env = build_env(env_extra);
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> argv_s;
  argv_s.push_back(TANDREL_BINARY);
  argv_s.insert(argv_s.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argv_s) argv.push_back(a.data());
  argv.push_back(nullptr);

  pid_t pid = fork();
  if (pid == 0) {
    // Exit code 126 marks a child that could not enter cwd or set its descriptor limits, and 127
    // one whose execve failed. Standard input comes from /dev/null, and both output files are
    // truncated on each spawn.
    if (chdir(cwd.c_str()) != 0) _exit(126);
    if (descriptors) {
      const rlimit limits{static_cast<rlim_t>(descriptors->soft),
                          static_cast<rlim_t>(descriptors->hard)};
      if (setrlimit(RLIMIT_NOFILE, &limits) != 0) _exit(126);
    }
    int in = open("/dev/null", O_RDONLY);
    int out = open(out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int err = open(err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(in, 0);
    dup2(out, 1);
    dup2(err, 2);
    execve(argv[0], argv.data(), envp.data());
    _exit(127);
  }
  return pid;
}

}  // namespace

void kill_and_reap(pid_t pid) {
  if (pid <= 0) return;
  ::kill(pid, SIGKILL);
  int status = 0;
  // waitpid is retried only when a signal interrupted it, so an interrupted wait does not leave
  // the killed child unreaped.
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

std::unique_ptr<Service> Service::start(ServiceOptions options) {
  std::unique_ptr<Service> s(new Service());
  s->options_ = std::move(options);
  // The data directory is fixed once here and kept across restarts, while the port is drawn again
  // on each retry.
  s->data_dir_ = s->options_.data_dir.value_or(s->temp_.path() / "data");
  for (int attempt = 0; attempt < 5; ++attempt) {
    s->port_ = free_loopback_port();
    if (s->launch()) return s;
    // Only a bind failure, which another process taking the port after free_loopback_port can
    // cause, earns another port; any other failed start ends the retries.
    if (s->stderr_text().find("bind failed") == std::string::npos) break;
  }
  ADD_FAILURE() << "service did not start; stderr:\n" << s->stderr_text();
  return s;
}

std::unique_ptr<Service> Service::start_with_args(const std::vector<std::string>& args,
                                                  const std::filesystem::path& cwd,
                                                  const std::map<std::string, std::string>& env) {
  std::unique_ptr<Service> s(new Service());
  s->options_.cwd = cwd;
  s->options_.env = env;
  s->exact_args_ = args;
  s->spawn(args);
  return s;
}

void Service::spawn(const std::vector<std::string>& args) {
  pid_ =
      spawn_service_binary(args, options_.cwd.value_or(temp_.path()), temp_.path() / "stdout.txt",
                           temp_.path() / "stderr.txt", options_.env, options_.descriptors);
}

bool Service::launch() {
  // A restart must not see the previous run's listening line.
  std::filesystem::remove(temp_.path() / "stdout.txt");
  std::vector<std::string> args = {"--data-dir", data_dir_.string(), "--port",
                                   std::to_string(port_)};
  args.insert(args.end(), options_.extra_args.begin(), options_.extra_args.end());
  spawn(args);
  const std::string line = "tandrel-core listening on 127.0.0.1:" + std::to_string(port_) + "\n";
  int status = 0;
  bool exited = false;
  bool up = wait_until(
      [&] {
        if (stdout_text().find(line) != std::string::npos) return true;
        exited = waitpid(pid_, &status, WNOHANG) == pid_;  // a failed start ends at once
        return exited;
      },
      std::chrono::seconds(60));
  // A child that exited was already reaped by the WNOHANG waitpid, so pid_ is cleared without a
  // kill; one still silent after 60 seconds is killed.
  if (exited) {
    pid_ = -1;
    return false;
  }
  if (!up) {
    kill();
    return false;
  }
  return true;
}

Service::~Service() { kill(); }

std::string Service::stdout_text() const { return read_file(temp_.path() / "stdout.txt"); }
std::string Service::stderr_text() const { return read_file(temp_.path() / "stderr.txt"); }

bool Service::wait_stdout_contains(const std::string& text,
                                   std::chrono::milliseconds timeout) const {
  return wait_until([&] { return stdout_text().find(text) != std::string::npos; }, timeout);
}

bool Service::wait_stderr_contains(const std::string& text,
                                   std::chrono::milliseconds timeout) const {
  return wait_until([&] { return stderr_text().find(text) != std::string::npos; }, timeout);
}

void Service::kill() {
  kill_and_reap(pid_);
  pid_ = -1;
}

void Service::restart() {
  kill();
  // A service made by start_with_args is spawned again with the same arguments and is not waited
  // for.
  if (exact_args_) {
    spawn(*exact_args_);
    return;
  }
  // Another test's service may have taken the port in the meantime: then a fresh one.
  for (int attempt = 0; attempt < 5; ++attempt) {
    if (launch()) return;
    if (stderr_text().find("bind failed") == std::string::npos) break;
    // The port changes only after a bind failure, so a restart keeps its port whenever it can.
    port_ = free_loopback_port();
  }
  ADD_FAILURE() << "service did not restart; stderr:\n" << stderr_text();
}

ExitResult Service::wait_for_exit(std::chrono::milliseconds timeout) {
  ExitResult result;
  int status = 0;
  const bool done =
      pid_ > 0 && wait_until([&] { return waitpid(pid_, &status, WNOHANG) == pid_; }, timeout);
  if (done) {
    pid_ = -1;
    result.exited = WIFEXITED(status);
    // A child ended by a signal has exited false and code -1.
    result.code = result.exited ? WEXITSTATUS(status) : -1;
  } else {
    kill();
  }
  result.out = stdout_text();
  result.err = stderr_text();
  return result;
}

ExitResult run_service_until_exit(const std::vector<std::string>& args,
                                  const std::filesystem::path& cwd,
                                  std::chrono::milliseconds timeout,
                                  const std::map<std::string, std::string>& env) {
  return Service::start_with_args(args, cwd, env)->wait_for_exit(timeout);
}

}  // namespace tandrel::testing
