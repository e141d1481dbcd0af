// support/nginx_server.h: Debian's nginx as a child process serving one directory on a free
// loopback port, with a configuration of its own (prefix, pid, logs and temporary paths in
// a temporary directory; daemon off, one process). Stopped and reaped at the end; nothing
// here waits without a bound. For tests and benchmarks against a real web server.
#pragma once
#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "support/temp_dir.h"

namespace tandrel::testing {

// The nginx binary, nothing when it is not installed.
std::optional<std::filesystem::path> find_nginx();

class NginxServer {
 public:
  // Starts nginx serving root and waits (bounded) until it accepts connections. Fails the
  // running test and returns null when it cannot start.
  static std::unique_ptr<NginxServer> start(const std::filesystem::path& nginx,
                                            const std::filesystem::path& root);
  // Asks nginx to stop, waits a few seconds, then kills it; always reaps it.
  ~NginxServer();
  NginxServer(const NginxServer&) = delete;
  NginxServer& operator=(const NginxServer&) = delete;

  std::uint16_t port() const { return port_; }
  // "http://127.0.0.1:<port>" followed by path.
  std::string url(std::string_view path) const;
  std::string error_log() const;

 private:
  NginxServer() = default;
  bool launch(const std::filesystem::path& nginx, const std::filesystem::path& root);
  void stop();
  TempDir prefix_{"tandrel-nginx"};
  std::uint16_t port_ = 0;
  pid_t pid_ = -1;
};

}  // namespace tandrel::testing
