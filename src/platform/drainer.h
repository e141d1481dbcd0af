// platform/drainer.h: ends connections whose request was not read (or not read whole), many
// at once on one thread of its own, so that whoever hands one over never waits for its
// client. For each one it writes the last reply, half-closes, reads and drops what the
// client still sends until the client ends its stream or the bound passes, then closes:
// closing with unread bytes would reset the connection and the client could lose the reply.
// It holds no more than a descriptor and the reply text per connection.
#pragma once
#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "platform/socket.h"
#include "platform/thread.h"

namespace tandrel {

inline constexpr std::string_view DRAINER_THREAD_NAME = "tandrel-core-drain";

class SocketDrainer {
 public:
  // bound limits the reply's write and, after it, the drain. The thread starts with the
  // first connection handed over, through start (tests hand in one that fails).
  explicit SocketDrainer(std::chrono::milliseconds bound,
                         ThreadStarter start = start_system_thread);
  // Closes what it still holds; its thread ends.
  ~SocketDrainer();
  SocketDrainer(const SocketDrainer&) = delete;
  SocketDrainer& operator=(const SocketDrainer&) = delete;

  // Takes the connection over and returns at once. When its thread cannot start, the reply
  // is written as far as the socket takes it without waiting and the connection closed.
  void end_connection(Socket connection, std::string reply);
  // The connections handed over and not yet closed.
  std::size_t held() const;

  struct Shared;

 private:
  std::shared_ptr<Shared> shared_;
  ThreadStarter start_;
};

}  // namespace tandrel
