#include "ude/task_event_stream.h"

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
    const std::optional<UdeTaskEvent> event = wait_for_task_event(receiver, source.wait);
    const bool written = event ? write_event(connection, *event)
                               : connection.write_all(KEEP_ALIVE_COMMENT).ok();
    if (!written) return;
  }
}

void handle_task_events(TaskEventChannel& channel, Socket& connection) {
  stream_task_events(connection, {channel, shared_async_runtime, TASK_EVENT_WAIT_SECS});
}

}  // namespace tandrel
