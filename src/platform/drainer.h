// platform/drainer.h: ends connections whose request was not read (or not read whole), many
// at once on one thread of its own, so that whoever hands one over never waits for its
// client. For each one it writes the last reply, half-closes, reads and drops what the
// client still sends until the client ends its stream or the bound passes, then closes:
// closing with unread bytes would reset the connection and the client could lose the reply.
// It holds no more than a descriptor and the reply text per connection, and no more than
// its capacity of connections: past that, a connection gets its reply as far as the socket
// takes it without waiting and is closed at once, so that a flood of clients that neither
// send nor close never takes the descriptors that routes, sqlite3 children and downloads
// need.
#pragma once
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "platform/socket.h"
#include "platform/thread.h"

namespace tandrel {

inline constexpr std::string_view DRAINER_THREAD_NAME = "tandrel-core-drain";
// The most connections a drainer holds at once: a few hundred, well inside the usual
// descriptor limit of 1024.
inline constexpr std::size_t MAX_DRAINED_CONNECTIONS = 256;

// The capacity for a process with this descriptor limit: MAX_DRAINED_CONNECTIONS, or a
// quarter of a limit too low for that, so that most descriptors stay free for the rest.
std::size_t drained_connection_capacity(std::uint64_t descriptor_limit);

class SocketDrainer {
 public:
  // bound limits the reply's write and, after it, the drain; capacity the connections held
  // at once. The thread starts with the first connection handed over, through start (tests
  // hand in one that fails). on_turn runs on the thread before each of its waits; tests
  // throw from it where an allocation of the thread could fail.
  explicit SocketDrainer(std::chrono::milliseconds bound,
                         std::size_t capacity = MAX_DRAINED_CONNECTIONS,
                         ThreadStarter start = start_system_thread,
                         std::function<void()> on_turn = nullptr);
  // Closes what it still holds; its thread ends.
  ~SocketDrainer();
  SocketDrainer(const SocketDrainer&) = delete;
  SocketDrainer& operator=(const SocketDrainer&) = delete;

  // Takes the connection over and returns at once. When the drainer holds its capacity
  // already, or its thread cannot start, the reply is written as far as the socket takes it
  // without waiting, what the client sent so far is dropped and the connection closed.
  void end_connection(Socket connection, std::string reply);
  // The connections handed over and not yet closed.
  std::size_t held() const;

  struct Shared;

 private:
  std::shared_ptr<Shared> shared_;
  ThreadStarter start_;
};

}  // namespace tandrel
