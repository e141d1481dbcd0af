// ude/task_event_stream.h: the one long-lived reply, the server-sent-event stream of
// download-task events on TASK_EVENTS_PATH. It runs on its connection's own thread,
// never takes the request lock, and ends when a write to the client fails or, while it
// waits, as soon as the client has closed its end (about a tenth of a second), silently: no
// line on standard error, no error reply. The one exception is a runtime that cannot be
// had, which is reported after the head has gone out.
//
// A stream sees only events sent after it subscribed, and the head goes out before it
// subscribes, so whatever is sent in between is lost to it; the front end reads the task
// list for the state it missed. A client that stops reading is given up when the
// connection's send timeout fails a write.
#pragma once
#include <chrono>
#include <functional>
#include <optional>
#include <string_view>

#include "base/result.h"
#include "core/runtime.h"
#include "platform/socket.h"
#include "ude/task_events.h"

namespace tandrel {

inline constexpr std::string_view TASK_EVENTS_PATH = "/ude/tasks/events";

// The longest wait before the keep-alive comment ":\n\n" is written.
inline constexpr std::chrono::seconds TASK_EVENT_WAIT_SECS{25};

// Writes the stream's 200 head and then keeps the stream open on channel (the engine's
// task_events) until a write fails or the client hangs up. The caller closes the connection
// and gives its place back when this returns.
void handle_task_events(TaskEventChannel& channel, Socket& connection);

// Where a stream takes its events and its runtime from; handle_task_events uses its
// channel, shared_async_runtime and TASK_EVENT_WAIT_SECS.
struct TaskEventSource {
  TaskEventChannel& channel;
  std::function<Result<AsyncRuntime*>()> runtime;
  std::chrono::milliseconds wait{TASK_EVENT_WAIT_SECS};
};

// handle_task_events with its sources given.
void stream_task_events(Socket& connection, const TaskEventSource& source);

// One wait on the subscription: the next event, or nothing when wait passes without one,
// when the subscriber lagged (the next wait then delivers the oldest event still held), or
// when the channel is closed; a closed channel still takes the whole wait, so that a
// stream on it writes one comment per wait instead of writing without pause.
std::optional<UdeTaskEvent> wait_for_task_event(TaskEventReceiver& receiver,
                                                std::chrono::milliseconds wait);

}  // namespace tandrel
