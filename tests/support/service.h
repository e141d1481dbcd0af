// support/service.h: the built tandrel-core as a child process, killed and reaped at the end.
// Service::start runs it on a free loopback port with its own temporary data directory and
// waits for its listening line; Service::start_with_args runs it with exactly the arguments a
// test gives, for the option rules. Standard output and error go to files that tests can
// read at any time.
#pragma once
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/http_client.h"
#include "support/temp_dir.h"

namespace tandrel::testing {

// The soft and hard limits on open descriptors the service starts with.
struct DescriptorLimits {
  std::uint64_t soft = 0;
  std::uint64_t hard = 0;
};

struct ServiceOptions {
  std::vector<std::string> extra_args;            // after --data-dir and --port
  std::optional<std::filesystem::path> data_dir;  // default: <temp>/data
  std::map<std::string, std::string> env;         // added to the environment
  std::optional<std::filesystem::path> cwd;       // default: the temp dir
  std::optional<DescriptorLimits> descriptors;    // default: the test's own
};

struct ExitResult {
  bool exited = false;  // false: still running at the timeout (then it was killed)
  int code = -1;
  std::string out;
  std::string err;
};

class Service {
 public:
  // Starts the service and waits (bounded) for its listening line; fails the test when it
  // does not come.
  static std::unique_ptr<Service> start(ServiceOptions options = {});
  // Starts the binary with exactly these arguments in cwd (no --data-dir or --port added) and
  // does not wait: port() is 0 and data_dir() empty.
  static std::unique_ptr<Service> start_with_args(
      const std::vector<std::string>& args, const std::filesystem::path& cwd,
      const std::map<std::string, std::string>& env = {});
  ~Service();
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  std::uint16_t port() const { return port_; }
  const std::filesystem::path& data_dir() const { return data_dir_; }
  std::filesystem::path db_path() const { return data_dir_ / "tandrel-core.sqlite3"; }
  const std::filesystem::path& temp() const { return temp_.path(); }
  pid_t pid() const { return pid_; }

  std::string stdout_text() const;
  std::string stderr_text() const;
  // Poll standard output or error until it contains text or the timeout passes.
  bool wait_stdout_contains(const std::string& text,
                            std::chrono::milliseconds timeout = std::chrono::seconds(30)) const;
  bool wait_stderr_contains(const std::string& text,
                            std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

  HttpReply get(const std::string& target) const { return http_get(port_, target); }
  HttpReply post(const std::string& target, const std::string& body) const {
    return http_post(port_, target, body);
  }
  std::string raw(const std::string& request) const { return http_raw(port_, request); }

  // Sends SIGKILL and reaps the process.
  void kill();
  // Kills, then starts again with the same data directory and port (or the same arguments).
  void restart();
  // Waits until the process ends by itself and answers how it ended with what it printed;
  // at the timeout it is killed (exited false).
  ExitResult wait_for_exit(std::chrono::milliseconds timeout = std::chrono::seconds(30));

 private:
  Service() = default;
  bool launch();
  void spawn(const std::vector<std::string>& args);
  ServiceOptions options_;
  std::optional<std::vector<std::string>> exact_args_;
  TempDir temp_;
  std::filesystem::path data_dir_;
  std::uint16_t port_ = 0;
  pid_t pid_ = -1;
};

// Runs the service binary with exactly these arguments in cwd until it exits or the timeout
// passes (for start-up failures): start_with_args, then wait_for_exit.
ExitResult run_service_until_exit(const std::vector<std::string>& args,
                                  const std::filesystem::path& cwd,
                                  std::chrono::milliseconds timeout = std::chrono::seconds(30),
                                  const std::map<std::string, std::string>& env = {});

// SIGKILL and waitpid; nothing for a pid that is not positive.
void kill_and_reap(pid_t pid);

// Polls cond every 20 ms until it holds or the timeout passes; answers whether it held.
template <class Cond>
bool wait_until(Cond cond, std::chrono::milliseconds timeout = std::chrono::seconds(10));

}  // namespace tandrel::testing

#include <thread>
template <class Cond>
bool tandrel::testing::wait_until(Cond cond, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return cond();
}
