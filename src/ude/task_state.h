// ude/task_state.h: the states of a download task. They are stored in ude_tasks.state and
// sent in task events as these exact lower-case texts, compared whole and case-sensitively.
// "seeding" belongs to the vocabulary (retry and peer-serve name it) but is never stored.
#pragma once
#include <optional>
#include <string_view>

namespace tandrel {

enum class TaskState { Queued, Running, Paused, Completed, Failed, Cancelled, Seeding };

// "queued", "running", "paused", "completed", "failed", "cancelled" or "seeding".
constexpr std::string_view task_state_name(TaskState state) {
  switch (state) {
    case TaskState::Queued:
      return "queued";
    case TaskState::Running:
      return "running";
    case TaskState::Paused:
      return "paused";
    case TaskState::Completed:
      return "completed";
    case TaskState::Failed:
      return "failed";
    case TaskState::Cancelled:
      return "cancelled";
    case TaskState::Seeding:
      return "seeding";
  }
  return "";
}

// The state a stored text names exactly; nothing for any other text.
constexpr std::optional<TaskState> parse_task_state(std::string_view text) {
  for (TaskState state :
       {TaskState::Queued, TaskState::Running, TaskState::Paused, TaskState::Completed,
        TaskState::Failed, TaskState::Cancelled, TaskState::Seeding}) {
    if (task_state_name(state) == text) return state;
  }
  return std::nullopt;
}

}  // namespace tandrel
