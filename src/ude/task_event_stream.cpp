#include "ude/task_event_stream.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <new>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

namespace tandrel {
namespace {

constexpr std::string_view STREAM_HEAD =
    "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nCache-Control: no-cache\r\n"
    "Connection: keep-alive\r\n\r\n";
constexpr std::string_view KEEP_ALIVE_COMMENT = ":\n\n";
// Sent in place of an event that could not be written out.
constexpr std::string_view EMPTY_EVENT_FRAME = "data: {}\n\n";

// Writes one event frame; answers whether the write went through.
bool write_event(Socket& connection, const UdeTaskEvent& event) {
  std::string frame;
  try {
    frame = "data: " + write_task_event_json(event) + "\n\n";
  } catch (const std::bad_alloc&) {
    return connection.write_all(EMPTY_EVENT_FRAME).ok();
  }
  return connection.write_all(frame).ok();
}

// How often a waiting stream looks whether its client has gone. A client that closed
// gives its connection place back within this, not at the next failed write.
constexpr auto CLIENT_WATCH_INTERVAL = std::chrono::milliseconds(100);

// One wait of the stream, in short slices between which the client is watched: fills event
// when one came, leaves it empty when the wait passed or the subscriber lagged (a keep-alive
// is due either way). Answers false as soon as the client has hung up.
bool wait_watching_client(const Socket& connection, TaskEventReceiver& receiver,
                          std::chrono::milliseconds wait, std::optional<UdeTaskEvent>& event) {
  using Clock = std::chrono::steady_clock;
  const Clock::time_point deadline = Clock::now() + wait;
  for (;;) {
    if (connection.peer_hung_up()) return false;
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left <= std::chrono::milliseconds(0)) return true;
    const auto slice = std::min(left, std::chrono::milliseconds(CLIENT_WATCH_INTERVAL));
    BroadcastRecv<UdeTaskEvent> received = receiver.recv_for(slice);
    switch (received.status) {
      case RecvStatus::Event:
        event = std::move(received.event);
        return true;
      case RecvStatus::Lagged:
        return true;
      case RecvStatus::Closed:
        // A closed channel answers at once, every time: the slice is slept instead.
        std::this_thread::sleep_for(slice);
        break;
      case RecvStatus::TimedOut:
        break;
    }
  }
}

}  // namespace

std::optional<UdeTaskEvent> wait_for_task_event(TaskEventReceiver& receiver,
                                                std::chrono::milliseconds wait) {
  const auto started = std::chrono::steady_clock::now();
  BroadcastRecv<UdeTaskEvent> received = receiver.recv_for(wait);
  switch (received.status) {
    case RecvStatus::Event:
      return std::move(received.event);
    case RecvStatus::Closed:
      // A closed channel answers at once, every time.
      std::this_thread::sleep_for(wait - std::chrono::duration_cast<std::chrono::milliseconds>(
                                             std::chrono::steady_clock::now() - started));
      return std::nullopt;
    case RecvStatus::Lagged:
    case RecvStatus::TimedOut:
      break;
  }
  return std::nullopt;
}

void stream_task_events(Socket& connection, const TaskEventSource& source) {
  if (!connection.write_all(STREAM_HEAD).ok()) return;
  TaskEventReceiver receiver = source.channel.subscribe();
  if (Result<AsyncRuntime*> runtime = source.runtime(); !runtime.ok()) {
    const std::string line =
        "tandrel-core: SSE stream unavailable: " + runtime.error().display() + "\n";
    std::fputs(line.c_str(), stderr);
    return;
  }
  // Each wait blocks this connection's own thread, never a runtime thread that tasks may
  // be holding in sqlite3 children, so the keep-alive is never late.
  for (;;) {
    std::optional<UdeTaskEvent> event;
    if (!wait_watching_client(connection, receiver, source.wait, event)) return;
    const bool written =
        event ? write_event(connection, *event) : connection.write_all(KEEP_ALIVE_COMMENT).ok();
    if (!written) return;
  }
}

void handle_task_events(TaskEventChannel& channel, Socket& connection) {
  stream_task_events(connection, {channel, shared_async_runtime, TASK_EVENT_WAIT_SECS});
}

}  // namespace tandrel
