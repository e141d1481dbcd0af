// ude/task_recovery.h: what start-up does with tasks that a previous process left running.
// Workers live only inside a process, so a row still marked running belongs to one that
// ended mid-download. Such rows become paused with a fixed message, so that the front end
// can offer to continue them. Nothing is restarted: no worker, no event, and queued rows
// stay queued.
#pragma once
#include <cstdint>
#include <filesystem>
#include <string_view>

#include "base/result.h"

namespace tandrel {

// Stored in error_message of every recovered task: the download was still running when
// the application closed; press continue to start it again.
inline constexpr std::string_view TASK_RESTART_MESSAGE =
    "應用程式關閉時下載仍在進行，請按繼續重新啟動。";

// Turns every running task into paused with TASK_RESTART_MESSAGE and one updated_at, in
// one statement. Returns how many rows were running (0 when none, or when the count does
// not read as a number; then nothing is written). Fails with the runner's Sql error, or
// Other "Time error" when the clock reads before 1970.
Result<std::uint64_t> recover_interrupted_tasks(const std::filesystem::path& db);

}  // namespace tandrel
