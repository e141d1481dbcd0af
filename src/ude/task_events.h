// ude/task_events.h: the download engine's task events and its task_events, the one broadcast
// channel on which they travel to every open event stream. Task routes, runners and progress
// callbacks send; only the event streams subscribe. A send never waits for a subscriber and
// an event nobody listens for is simply lost: events are never stored, and a front end that
// connects later reads the current state from the task list instead.
#pragma once
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "core/broadcast.h"
#include "ude/task_state.h"

namespace tandrel {

// One task event; each sender builds a fresh one and gives it up to the channel.
struct UdeTaskEvent {
  std::string id;
  std::string state;
  std::uint64_t received_bytes = 0;
  std::optional<std::uint64_t> total_bytes;  // absent while the size is unknown
  std::uint64_t uploaded_bytes = 0;
  std::uint32_t peer_count = 0;
  std::uint64_t updated_at = 0;  // milliseconds since 1970
};

// Events a subscriber may fall behind by before it loses the oldest ones.
inline constexpr std::size_t TASK_EVENT_CAPACITY = 1024;

using TaskEventChannel = BroadcastChannel<UdeTaskEvent>;
using TaskEventReceiver = BroadcastReceiver<UdeTaskEvent>;

// Sends event on the channel (the engine's task_events). With no subscriber it is dropped;
// that is not an error, so nothing is returned.
void send_task_event(TaskEventChannel& channel, UdeTaskEvent event);

struct TaskProgress;  // ude/task_records.h

// An event of the task with these counters.
UdeTaskEvent task_event_with(const std::string& id, TaskState state, const TaskProgress& counters,
                             std::uint64_t updated_at);

// The event as one compact JSON object, keys in the order id, state, received_bytes,
// total_bytes (null when absent), uploaded_bytes, peer_count, updated_at; numbers in plain
// decimal, the two texts escaped like json_escape. Never fails.
std::string write_task_event_json(const UdeTaskEvent& event);

}  // namespace tandrel
