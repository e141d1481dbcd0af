// ude/task_event_stream.h: the one long-lived reply, the server-sent-event stream of
// download-task events on "/ude/tasks/events". It runs on its connection's own thread,
// never takes the request lock, and ends only when a write to the client fails, silently:
// no line on standard error, no error reply.
#pragma once
#include <chrono>

#include "platform/socket.h"

namespace tandrel {

// The longest wait before the keep-alive comment ":\n\n" is written.
inline constexpr std::chrono::seconds TASK_EVENT_WAIT_SECS{25};

// Writes the stream's 200 head and then keeps the stream open until a write fails. The
// caller closes the connection and gives its place back when this returns.
void handle_task_events(Socket& connection);

}  // namespace tandrel
