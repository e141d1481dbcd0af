#include "platform/drainer.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <mutex>
#include <new>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/error_line.h"

namespace tandrel {
namespace {

using Clock = std::chrono::steady_clock;

// One connection being ended: its reply goes out first, then its client's bytes are drained.
struct Ending {
  Socket connection;
  std::string reply;
  std::size_t written = 0;
  bool draining = false;
  Clock::time_point deadline;  // of the current phase
};

// Reads per connection and wake-up: a client sending megabytes must not starve the rest.
constexpr int READS_PER_TURN = 4;

// Moves one connection on as far as it goes without waiting; true once it is to be closed
// (everything drained, the client gone, or its write failed).
bool advance(Ending& ending, Clock::time_point now, std::chrono::milliseconds bound) {
  const int fd = ending.connection.fd();
  if (!ending.draining) {
    while (ending.written < ending.reply.size()) {
      const ssize_t n = ::send(fd, ending.reply.data() + ending.written,
                               ending.reply.size() - ending.written, MSG_DONTWAIT | MSG_NOSIGNAL);
      if (n > 0) {
        ending.written += static_cast<std::size_t>(n);
      } else if (n < 0 && errno == EINTR) {
        continue;
      } else {
        return !(n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK));
      }
    }
    ending.reply = std::string();
    ending.connection.shutdown_write();
    ending.draining = true;
    ending.deadline = now + bound;
    return false;
  }
  char buf[16384];
  for (int i = 0; i < READS_PER_TURN; ++i) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n > 0 || (n < 0 && errno == EINTR)) continue;
    return !(n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK));
  }
  return false;
}

// Ends a connection without waiting for its client: the reply as far as the socket takes
// it, the half-close, and the bytes already received dropped, since unread ones would make
// the close a reset that could cost the client its reply.
void end_at_once(Socket& connection, std::string_view unsent) {
  if (!connection.valid()) return;
  const int fd = connection.fd();
  (void)::send(fd, unsent.data(), unsent.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
  connection.shutdown_write();
  char buf[16384];
  for (int i = 0; i < READS_PER_TURN; ++i) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n <= 0 && !(n < 0 && errno == EINTR)) break;
  }
  connection.close();
}

int poll_timeout(const std::vector<Ending>& endings) {
  if (endings.empty()) return -1;
  Clock::time_point first = Clock::time_point::max();
  for (const Ending& ending : endings) first = std::min(first, ending.deadline);
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(first - Clock::now()).count();
  return static_cast<int>(std::clamp<long long>(left, 0, 60000));
}

}  // namespace

struct SocketDrainer::Shared {
  Shared(std::chrono::milliseconds drain_bound, std::size_t most, std::function<void()> turn_hook)
      : bound(drain_bound),
        capacity(most),
        on_turn(std::move(turn_hook)),
        wake_fd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
  ~Shared() {
    if (wake_fd >= 0) ::close(wake_fd);
  }
  Shared(const Shared&) = delete;
  Shared& operator=(const Shared&) = delete;

  void wake() const {
    const std::uint64_t one = 1;
    (void)!::write(wake_fd, &one, sizeof one);
  }

  const std::chrono::milliseconds bound;
  const std::size_t capacity;
  const std::function<void()> on_turn;
  const int wake_fd;  // counts hand-overs and the stop, so that the thread's poll returns
  mutable std::mutex mutex;
  std::vector<Ending> arrived;  // handed over, not yet taken up by the thread
  std::size_t held = 0;         // handed over and not yet closed
  bool started = false;
  bool stopping = false;
};

namespace {

// The drainer's thread: every connection it holds in one poll, until the drainer goes.
void run_endings(SocketDrainer::Shared* shared, std::vector<Ending>& endings) {
  std::vector<pollfd> watched;
  for (;;) {
    {
      std::lock_guard lock(shared->mutex);
      if (shared->stopping) return;  // what it holds closes with endings
      for (Ending& ending : shared->arrived) endings.push_back(std::move(ending));
      shared->arrived.clear();
    }
    if (shared->on_turn) shared->on_turn();
    watched.assign(1, pollfd{shared->wake_fd, POLLIN, 0});
    for (const Ending& ending : endings) {
      watched.push_back(pollfd{ending.connection.fd(),
                               static_cast<short>(ending.draining ? POLLIN : POLLOUT), 0});
    }
    const int ready = ::poll(watched.data(), watched.size(), poll_timeout(endings));
    // Should poll itself fail, the connections are closed rather than left without a drain.
    const bool give_up = ready < 0 && errno != EINTR;
    if (watched[0].revents != 0) {
      std::uint64_t count = 0;
      (void)!::read(shared->wake_fd, &count, sizeof count);
    }
    const Clock::time_point now = Clock::now();
    std::size_t closed = 0;
    for (std::size_t i = 0; i < endings.size(); ++i) {
      Ending& ending = endings[i];
      bool done = give_up;
      if (!done && watched[i + 1].revents != 0) done = advance(ending, now, shared->bound);
      if (done || now >= ending.deadline) {
        ending.connection.close();
        ++closed;
      }
    }
    if (closed == 0) continue;
    std::erase_if(endings, [](const Ending& ending) { return !ending.connection.valid(); });
    std::lock_guard lock(shared->mutex);
    shared->held -= closed;
  }
}

// Ends one connection of a thread that gives up; true when it was still open.
bool end_abandoned(Ending& ending) {
  if (!ending.connection.valid()) return false;
  if (ending.draining) {
    ending.connection.close();
  } else {
    end_at_once(ending.connection, std::string_view(ending.reply).substr(ending.written));
  }
  return true;
}

// run_endings, whose memory can run out: the thread then ends every connection it holds
// without waiting and leaves, and the next hand-over starts another, so the process lives.
void drain_until_stopped(const std::shared_ptr<SocketDrainer::Shared>& shared) {
  std::vector<Ending> endings;
  try {
    run_endings(shared.get(), endings);
    return;
  } catch (const std::bad_alloc&) {
    print_error_line("tandrel-core: refusal drainer failed: out of memory");
  }
  std::size_t ended = 0;
  for (Ending& ending : endings) ended += end_abandoned(ending) ? 1 : 0;
  std::lock_guard lock(shared->mutex);
  // Some may have been moved out already when the failure came.
  for (Ending& ending : shared->arrived) ended += end_abandoned(ending) ? 1 : 0;
  shared->arrived.clear();
  shared->held -= ended;
  shared->started = false;
}

}  // namespace

std::size_t drained_connection_capacity(std::uint64_t descriptor_limit) {
  return static_cast<std::size_t>(
      std::min<std::uint64_t>(MAX_DRAINED_CONNECTIONS, descriptor_limit / 4));
}

SocketDrainer::SocketDrainer(std::chrono::milliseconds bound, std::size_t capacity,
                             ThreadStarter start, std::function<void()> on_turn)
    : shared_(std::make_shared<Shared>(bound, capacity, std::move(on_turn))),
      start_(std::move(start)) {}

SocketDrainer::~SocketDrainer() {
  std::lock_guard lock(shared_->mutex);
  shared_->stopping = true;
  shared_->arrived.clear();
  if (shared_->wake_fd >= 0) shared_->wake();
}

void SocketDrainer::end_connection(Socket connection, std::string reply) {
  if (!connection.valid()) return;
  {
    std::lock_guard lock(shared_->mutex);
    if (!shared_->started && shared_->wake_fd >= 0) {
      shared_->started = spawn_detached_thread(
                             std::string(DRAINER_THREAD_NAME),
                             [shared = shared_] { drain_until_stopped(shared); }, start_)
                             .ok();
    }
    if (shared_->started && shared_->held < shared_->capacity) {
      shared_->arrived.push_back(
          Ending{std::move(connection), std::move(reply), 0, false, Clock::now() + shared_->bound});
      ++shared_->held;
      shared_->wake();
      return;
    }
  }
  end_at_once(connection, reply);
}

std::size_t SocketDrainer::held() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->held;
}

}  // namespace tandrel
