/*
 * Runs nginx as a child process with its own prefix directory and serves one root on a loopback
 * port found free. start retries launch, which writes the configuration, spawns nginx with input
 * from /dev/null and output to stdout.log, and then waits, bounded, until it either accepts a
 * connection or exits. stop, also run by the destructor, sends SIGTERM, then SIGKILL after a
 * bounded wait, and reaps the child.
 */
#include "support/nginx_server.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <vector>

#include "platform/socket.h"
#include "support/http_client.h"
#include "support/service.h"

extern char** environ;

namespace tandrel::testing {
namespace {

// Five launch attempts, ten seconds each to accept a connection, and five seconds after SIGTERM
// before SIGKILL.
constexpr int START_ATTEMPTS = 5;
constexpr auto START_LIMIT = std::chrono::seconds(10);
constexpr auto STOP_LIMIT = std::chrono::seconds(5);

std::string config_text(const std::filesystem::path& prefix, const std::filesystem::path& root,
                        std::uint16_t port) {
  const std::string p = prefix.string();
  // With daemon and master process off, the spawned process is the one that serves, so pid_ is the
  // process to signal and reap.
  return "daemon off;\n"
         "master_process off;\n"
         "worker_processes 1;\n"
         "pid " +
         p +
         "/nginx.pid;\n"
         "error_log " +
         p +
         "/error.log;\n"
         "events { worker_connections 256; }\n"
         "http {\n"
         "  access_log off;\n"
         "  sendfile on;\n"
         "  client_body_temp_path " +
         p +
         "/tmp/body;\n"
         "  proxy_temp_path " +
         p +
         "/tmp/proxy;\n"
         "  fastcgi_temp_path " +
         p +
         "/tmp/fastcgi;\n"
         "  uwsgi_temp_path " +
         p +
         "/tmp/uwsgi;\n"
         "  scgi_temp_path " +
         p +
         "/tmp/scgi;\n"
         "  server {\n"
         "    listen 127.0.0.1:" +
         std::to_string(port) +
         ";\n"
         "    root " +
         root.string() +
         ";\n"
         "  }\n"
         "}\n";
}

// Reaps pid when it has ended; answers whether it had.
bool reap_if_exited(pid_t& pid) {
  int status = 0;
  // pid_ at or below zero means no child; waitpid returns 0 while it runs, and any other result
  // clears pid_.
  if (pid <= 0) return true;
  if (waitpid(pid, &status, WNOHANG) == 0) return false;
  pid = -1;
  return true;
}

}  // namespace

std::optional<std::filesystem::path> find_nginx() {
  for (const char* candidate : {"/usr/sbin/nginx", "/usr/bin/nginx", "/usr/local/sbin/nginx"}) {
    std::error_code ec;
    if (std::filesystem::exists(candidate, ec)) return std::filesystem::path(candidate);
  }
  return std::nullopt;
}

std::unique_ptr<NginxServer> NginxServer::start(const std::filesystem::path& nginx,
                                                const std::filesystem::path& root) {
  std::unique_ptr<NginxServer> server(new NginxServer());
  for (int attempt = 0; attempt < START_ATTEMPTS; ++attempt) {
    // A failed launch has already stopped its child, so each attempt starts over with a new port
    // in the same prefix.
    if (server->launch(nginx, root)) return server;
  }
  ADD_FAILURE() << "nginx did not start: " << server->error_log();
  return nullptr;
}

bool NginxServer::launch(const std::filesystem::path& nginx, const std::filesystem::path& root) {
  port_ = free_loopback_port();  // free a moment ago; a lost race is retried by start()
  if (port_ == 0) return false;
  const std::filesystem::path prefix = prefix_.path();
  // The configuration's temporary paths all lie under prefix/tmp.
  std::filesystem::create_directories(prefix / "tmp");
  write_file(prefix / "nginx.conf", config_text(prefix, root, port_));
  std::vector<std::string> args{nginx.string(),
                                "-p",
                                prefix.string(),
                                "-e",
                                (prefix / "error.log").string(),
                                "-c",
                                (prefix / "nginx.conf").string()};
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  const std::string out = (prefix / "stdout.log").string();
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  // Standard error joins standard output in stdout.log, which error_log reads.
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  const int spawned = posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) {
    pid_ = -1;
    return false;
  }
  // The wait also ends when the child exits, so a nginx that fails at once does not use up the
  // whole limit.
  const bool up =
      wait_until([&] { return reap_if_exited(pid_) || connect_loopback(port_).ok(); }, START_LIMIT);
  // A child that has exited failed even if the port answered, because the connection went to some
  // other process.
  if (up && !reap_if_exited(pid_)) return true;
  stop();
  return false;
}

void NginxServer::stop() {
  // Stop may run twice, after a failed launch and in the destructor; the cleared pid_ makes the
  // second call return here.
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  if (wait_until([&] { return reap_if_exited(pid_); }, STOP_LIMIT)) return;
  ::kill(pid_, SIGKILL);
  int status = 0;
  // After SIGKILL the wait blocks until the child is reaped.
  waitpid(pid_, &status, 0);
  pid_ = -1;
}

NginxServer::~NginxServer() { stop(); }

std::string NginxServer::url(std::string_view path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
}

std::string NginxServer::error_log() const {
  // Both logs are joined so a failure message shows nginx's own errors and anything it printed.
  return read_file(prefix_.path() / "error.log") + read_file(prefix_.path() / "stdout.log");
}

}  // namespace tandrel::testing
