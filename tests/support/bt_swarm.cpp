/*
 * Starts and supervises the external BitTorrent programs the tests use. Each ToolProcess forks a
 * child whose stdin is a pipe whose write end the parent keeps, and whose stdout and stderr go to
 * files in its own temporary folder; wait_line polls those files for a readiness line. The seeder
 * and scripted-peer starters build python3 command lines, wait for a "ready" line and pull port
 * and info hash from it with line_value. Opentracker picks a port free on both TCP and UDP, starts
 * the tracker with a whitelist, retries when it does not come up, and polls it with
 * announce_tracker.
 */
#include "support/bt_swarm.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <random>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "bt/magnet.h"
#include "bt/tracker.h"
#include "platform/socket.h"
#include "support/service.h"

namespace tandrel::testing {
namespace {

// Absolute paths, since ToolProcess::start uses execv, which does no PATH search.
const std::string PYTHON = "/usr/bin/python3";
const std::string OPENTRACKER = "/usr/bin/opentracker";

std::string tool_path(const std::string& name) {
  // Scripts are addressed in the source tree through the TANDREL_SOURCE_DIR definition,
  // independent of the working directory.
  return std::string(TANDREL_SOURCE_DIR) + "/tests/bt/tools/" + name;
}

bool python_has_libtorrent() {
  // Run through the shell by std::system; a nonzero status covers a missing module and a missing
  // interpreter alike.
  const std::string cmd = PYTHON + " -c 'import libtorrent' >/dev/null 2>&1";
  return std::system(cmd.c_str()) == 0;
}

}  // namespace

std::unique_ptr<ToolProcess> ToolProcess::start(const std::vector<std::string>& argv_in) {
  // The object is returned even when setup fails, with pid_ still -1, so callers can use it and
  // running() answers false.
  std::unique_ptr<ToolProcess> p(new ToolProcess());
  int fds[2];
  // O_CLOEXEC keeps both pipe ends from the executed program, except the stdin copy made by dup2,
  // which does not carry the flag.
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipe failed";
    return p;
  }
  const std::string out = (p->logs_.path() / "out").string();
  const std::string err = (p->logs_.path() / "err").string();
  // The char pointers for execv are built before fork from a local copy that outlives the call, so
  // the child only has to exec.
  std::vector<std::string> args = argv_in;
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  const pid_t pid = ::fork();
  // The child puts the pipe's read end on stdin and the log files on stdout and stderr, then
  // replaces itself; _exit(127) runs only when execv returns, skipping the parent's exit handlers.
  if (pid == 0) {
    const int o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int e = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ::dup2(fds[0], 0);
    ::dup2(o, 1);
    ::dup2(e, 2);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  ::close(fds[0]);
  // With the read end closed in the parent, closing stdin_fd_ in kill() leaves the child at end of
  // input.
  p->pid_ = pid;
  p->stdin_fd_ = fds[1];
  return p;
}

// Destruction calls kill(), so a ToolProcess going out of scope ends its program.
ToolProcess::~ToolProcess() { kill(); }

std::string ToolProcess::stdout_text() const { return read_file(logs_.path() / "out"); }
std::string ToolProcess::stderr_text() const { return read_file(logs_.path() / "err"); }

std::optional<std::string> ToolProcess::wait_line(const std::string& text,
                                                  std::chrono::milliseconds timeout) const {
  std::optional<std::string> found;
  // Each poll rereads the whole stdout file from its start, so the first matching line wins; the
  // wait also ends once the child has exited, with found empty unless the line was written before.
  wait_until(
      [&] {
        std::istringstream lines(stdout_text());
        std::string line;
        while (std::getline(lines, line)) {
          if (line.find(text) != std::string::npos) {
            found = line;
            return true;
          }
        }
        return !running();
      },
      timeout);
  return found;
}

bool ToolProcess::running() const {
  if (pid_ <= 0) return false;
  int status = 0;
  // WNOHANG makes waitpid return 0 only while the child still runs; the first call after it exits
  // reaps it, and later calls fail, so the answer stays false.
  return ::waitpid(pid_, &status, WNOHANG) == 0;
}

void ToolProcess::kill() {
  // Closing stdin before kill_and_reap gives a child that reads its input the end of it; pid_ -1
  // afterwards makes running() false.
  if (stdin_fd_ >= 0) {
    ::close(stdin_fd_);
    stdin_fd_ = -1;
  }
  kill_and_reap(pid_);
  pid_ = -1;
}

std::string line_value(const std::string& line, const std::string& key) {
  // For "ready port=6881 info_hash=ab" and key port, start falls after "port=" and the next space
  // ends the value, giving "6881"; for the last field find returns npos and substr takes the rest
  // of the line.
  const std::size_t at = line.find(key + "=");
  if (at == std::string::npos) return {};
  const std::size_t start = at + key.size() + 1;
  return line.substr(start, line.find(' ', start) - start);
}

void write_random_file(const std::filesystem::path& path, std::size_t n, std::uint32_t seed) {
  // A fixed seed gives the same mt19937 sequence on every standard library; each byte is the low 8
  // bits of one 32-bit draw.
  std::mt19937 rng(seed);
  std::string bytes(n, '\0');
  for (char& c : bytes) c = static_cast<char>(rng());
  write_file(path, bytes);
}

std::unique_ptr<ToolProcess> start_libtorrent_seeder(const std::filesystem::path& data,
                                                     std::uint32_t piece_length,
                                                     const std::string& tracker,
                                                     const std::filesystem::path& torrent_out,
                                                     SeederInfo& info) {
  // A missing module only records a failure; the start below still runs, and wait_line returns
  // once the script has exited.
  EXPECT_TRUE(python_has_libtorrent())
      << "python3-libtorrent is missing under /usr/bin/python3 (scripts/deps.sh --test)";
  std::vector<std::string> argv = {PYTHON,           tool_path("seeder.py"),
                                   "--data",         data.string(),
                                   "--piece-length", std::to_string(piece_length)};
  if (!tracker.empty()) argv.insert(argv.end(), {"--tracker", tracker});
  if (!torrent_out.empty()) argv.insert(argv.end(), {"--torrent-out", torrent_out.string()});
  std::unique_ptr<ToolProcess> p = ToolProcess::start(argv);
  // Waits up to the default 30 seconds for the ready line carrying port= and info_hash=; without
  // it info keeps its old values.
  const std::optional<std::string> line = p->wait_line("ready ");
  EXPECT_TRUE(line.has_value()) << "seeder did not start: " << p->stderr_text();
  if (line) {
    info.port = static_cast<std::uint16_t>(std::stoi(line_value(*line, "port")));
    info.info_hash = line_value(*line, "info_hash");
  }
  return p;
}

std::unique_ptr<ToolProcess> start_scripted_peer(const std::string& mode,
                                                 const std::filesystem::path& torrent,
                                                 const std::filesystem::path& data,
                                                 SeederInfo& info) {
  std::unique_ptr<ToolProcess> p =
      ToolProcess::start({PYTHON, tool_path("scripted_peer.py"), "--mode", mode, "--torrent",
                          torrent.string(), "--data", data.string()});
  const std::optional<std::string> line = p->wait_line("ready ");
  EXPECT_TRUE(line.has_value()) << "scripted peer did not start: " << p->stderr_text();
  if (line) {
    info.port = static_cast<std::uint16_t>(std::stoi(line_value(*line, "port")));
    info.info_hash = line_value(*line, "info_hash");
  }
  return p;
}

std::unique_ptr<ToolProcess> start_scripted_peers(const std::vector<std::string>& modes,
                                                  const std::filesystem::path& torrent,
                                                  const std::filesystem::path& data,
                                                  std::vector<std::uint16_t>& ports) {
  std::string joined;
  // Modes become one --mode argument joined by commas: {"a", "b"} gives "a,b".
  for (const std::string& mode : modes) joined += (joined.empty() ? "" : ",") + mode;
  std::unique_ptr<ToolProcess> p =
      ToolProcess::start({PYTHON, tool_path("scripted_peer.py"), "--mode", joined, "--torrent",
                          torrent.string(), "--data", data.string()});
  const std::optional<std::string> line = p->wait_line("ready ");
  EXPECT_TRUE(line.has_value()) << "scripted peers did not start: " << p->stderr_text();
  // Cleared first, so a missing ready line leaves ports empty and the size check below fails.
  ports.clear();
  if (line) {
    std::istringstream list(line_value(*line, "ports"));
    std::string port;
    while (std::getline(list, port, ',')) {
      ports.push_back(static_cast<std::uint16_t>(std::stoi(port)));
    }
  }
  EXPECT_EQ(ports.size(), modes.size());
  return p;
}

std::uint16_t free_tcp_and_udp_port() {
  // Binding port 0 lets the kernel pick a TCP port on loopback, and the same address is then tried
  // on UDP; after 50 tries with no port free on both, 0 is returned.
  for (int attempt = 0; attempt < 50; ++attempt) {
    const int tcp = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    ::bind(tcp, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::getsockname(tcp, reinterpret_cast<sockaddr*>(&addr), &len);
    const int udp = ::socket(AF_INET, SOCK_DGRAM, 0);
    const bool udp_free = ::bind(udp, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(udp);
    ::close(tcp);
    // Both sockets are closed before returning, so the port is only known to be free at that
    // moment, and start() below retries when the tracker does not come up.
    if (udp_free) return ntohs(addr.sin_port);
  }
  return 0;
}

std::unique_ptr<Opentracker> Opentracker::start(const std::vector<std::string>& info_hashes) {
  std::unique_ptr<Opentracker> t(new Opentracker());
  EXPECT_EQ(::access(OPENTRACKER.c_str(), X_OK), 0)
      << "opentracker is missing (scripts/deps.sh --test)";
  std::string whitelist;
  // One info hash per line.
  for (const std::string& h : info_hashes) whitelist += h + "\n";
  write_file(t->dir_ / "whitelist", whitelist);
  // It drops to nobody inside its folder, and reads the list from there.
  ::chmod(t->dir_.path().c_str(), 0755);
  ::chmod((t->dir_ / "whitelist").c_str(), 0644);
  // Up to five tries, each with a fresh port and process; assigning process_ destroys the previous
  // ToolProcess, whose destructor calls kill().
  for (int attempt = 0; attempt < 5; ++attempt) {
    t->port_ = free_tcp_and_udp_port();
    const std::string port = std::to_string(t->port_);
    t->process_ = ToolProcess::start({OPENTRACKER, "-i", "127.0.0.1", "-p", port, "-P", port, "-d",
                                      t->dir_.path().string(), "-u", "nobody", "-w", "whitelist"});
    // The tracker counts as up when a TCP connection to its port succeeds; the wait also ends if
    // it dies, which the running() check tells apart.
    const bool up = wait_until(
        [&] {
          Result<Socket> s = connect_loopback(t->port_);
          return s.ok() || !t->process_->running();
        },
        std::chrono::seconds(10));
    if (up && t->process_->running()) return t;
  }
  // After five failed tries the tracker is still returned, with a failure recorded and the last
  // process's stderr in the message.
  ADD_FAILURE() << "opentracker did not start: " << t->process_->stderr_text();
  return t;
}

std::string Opentracker::http_url() const {
  return "http://127.0.0.1:" + std::to_string(port_) + "/announce";
}
std::string Opentracker::udp_url() const {
  return "udp://127.0.0.1:" + std::to_string(port_) + "/announce";
}

bool Opentracker::wait_for_peer(const std::string& info_hash, std::uint16_t seeder_port,
                                std::chrono::milliseconds timeout) const {
  // A hash text that does not parse cannot be announced, so the answer is false at once.
  Result<InfoHash> hash = info_hash_from_text(info_hash);
  if (!hash.ok()) return false;
  return wait_until(
      [&] {
        // Each poll is a full HTTP announce with a 2-second timeout and left 0, under a fixed peer
        // id of 'w' bytes.
        TrackerAnnounce a;
        a.timeout = std::chrono::seconds(2);
        a.info_hash = *hash;
        a.peer_id.fill('w');
        a.left = 0;
        // Announced as the seeder itself, so the swarm gains no peer that is not there.
        a.port = seeder_port;
        Result<TrackerResponse> r = announce_tracker(http_url(), a);
        // Success needs at least one peer in the tracker's reply.
        return r.ok() && !r->peers.empty();
      },
      timeout);
}

}  // namespace tandrel::testing
