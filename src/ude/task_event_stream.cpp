#include "ude/task_event_stream.h"

#include <string_view>
#include <thread>

namespace tandrel {
namespace {

constexpr std::string_view STREAM_HEAD =
    "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nCache-Control: no-cache\r\n"
    "Connection: keep-alive\r\n\r\n";
constexpr std::string_view KEEP_ALIVE_COMMENT = ":\n\n";

}  // namespace

void handle_task_events(Socket& connection) {
  if (!connection.write_all(STREAM_HEAD).ok()) return;
  // No events are published yet: the stream only keeps its client's connection alive.
  for (;;) {
    std::this_thread::sleep_for(TASK_EVENT_WAIT_SECS);
    if (!connection.write_all(KEEP_ALIVE_COMMENT).ok()) return;
  }
}

}  // namespace tandrel
