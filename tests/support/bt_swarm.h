// support/bt_swarm.h: the real and scripted BitTorrent programs that BitTorrent tests and
// benchmarks start on loopback: a libtorrent seeder (python3-libtorrent), opentracker, and
// our own misbehaving peer (tests/bt/tools/scripted_peer.py). Each runs as a child whose
// standard input is a pipe held by the test: it ends when the test lets it go, or when the
// test process dies. A missing tool fails the running test; nothing is skipped.
#pragma once
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace tandrel::testing {

class ToolProcess {
 public:
  // Starts argv[0] (a path) with argv; standard output and error go to files of its own.
  static std::unique_ptr<ToolProcess> start(const std::vector<std::string>& argv);
  ~ToolProcess();
  ToolProcess(const ToolProcess&) = delete;
  ToolProcess& operator=(const ToolProcess&) = delete;

  std::string stdout_text() const;
  std::string stderr_text() const;
  // The first line holding text, once it is there (bounded poll).
  std::optional<std::string> wait_line(
      const std::string& text, std::chrono::milliseconds timeout = std::chrono::seconds(30)) const;
  bool running() const;
  void kill();

 private:
  ToolProcess() = default;
  TempDir logs_{"tandrel-tool"};
  pid_t pid_ = -1;
  int stdin_fd_ = -1;
};

// The value of "key=" in a line of "word key=value ..." form.
std::string line_value(const std::string& line, const std::string& key);

// A file of n pseudo-random bytes (seeded, so runs see the same bytes).
void write_random_file(const std::filesystem::path& path, std::size_t n, std::uint32_t seed);

struct SeederInfo {
  std::uint16_t port = 0;
  std::string info_hash;  // v1, lower-case hex
};

// A libtorrent seeder of data (v1-only torrent). tracker: announce URL or empty. The torrent
// file is written to torrent_out when given.
std::unique_ptr<ToolProcess> start_libtorrent_seeder(const std::filesystem::path& data,
                                                     std::uint32_t piece_length,
                                                     const std::string& tracker,
                                                     const std::filesystem::path& torrent_out,
                                                     SeederInfo& info);

// A scripted peer of tests/bt/tools/scripted_peer.py serving torrent's data in mode.
std::unique_ptr<ToolProcess> start_scripted_peer(const std::string& mode,
                                                 const std::filesystem::path& torrent,
                                                 const std::filesystem::path& data,
                                                 SeederInfo& info);

// Scripted peers of the given modes in one process, so that its one log orders what each of
// them saw; each line begins "peer=K " with K the peer's place in modes. ports gets their
// ports in that order.
std::unique_ptr<ToolProcess> start_scripted_peers(const std::vector<std::string>& modes,
                                                  const std::filesystem::path& torrent,
                                                  const std::filesystem::path& data,
                                                  std::vector<std::uint16_t>& ports);

// opentracker on 127.0.0.1, HTTP and UDP on one free port, whitelisting info_hashes.
class Opentracker {
 public:
  static std::unique_ptr<Opentracker> start(const std::vector<std::string>& info_hashes);
  std::uint16_t port() const { return port_; }
  std::string http_url() const;
  std::string udp_url() const;
  // Polls the tracker's HTTP announce until it lists a peer for info_hash. The poll
  // announces as 127.0.0.1:seeder_port, the seeder's own entry.
  bool wait_for_peer(const std::string& info_hash, std::uint16_t seeder_port,
                     std::chrono::milliseconds timeout = std::chrono::seconds(20)) const;

 private:
  Opentracker() = default;
  TempDir dir_{"tandrel-tracker"};
  std::unique_ptr<ToolProcess> process_;
  std::uint16_t port_ = 0;
};

// A loopback port free right now for both TCP and UDP (opentracker takes both).
std::uint16_t free_tcp_and_udp_port();

}  // namespace tandrel::testing
