// ude/task_runner.h: the body of one download worker. A runner waits for a task slot, marks
// its task running, runs the download with the task's stop flag, the shared bandwidth
// limiter and its progress callbacks, then writes the outcome into the task row, sends the
// final task event, writes an archive preview beside a finished archive, and gives its slot
// and its registry entry back (also when it ends by an exception).
//
// What a runner must never do:
// - fail to anyone: every statement, event, listing and preview write is fire-and-forget;
// - take the request lock (routes hold it while they take the registry locks);
// - write anything once it is superseded, that is once RUNNING_TASKS holds a different
//   flag for its task (a later resume or retry started a newer runner): no row write, no
//   event, no preview, no download. A runner whose entry a cancel removed is not
//   superseded; it still writes "cancelled";
// - let a progress write land after its outcome;
// - run its download while another runner of the same task still runs one.
#pragma once
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "ude/request_headers.h"
#include "ude/task_events.h"
#include "ude/task_records.h"
#include "ude/task_registry.h"

namespace tandrel {

// Connections of one HTTP task's download.
inline constexpr std::size_t HTTP_TASK_CONNECTIONS = 8;
// Appended to the save path of a finished archive for its preview file.
inline constexpr std::string_view ARCHIVE_PREVIEW_SUFFIX = ".ude-preview.json";

// What an HTTP runner owns: copies taken at the worker start, never read back from the row.
struct HttpTaskInputs {
  std::string id;
  std::string url;
  std::string filename;  // only chooses whether a preview is written
  std::string save_path;
  std::filesystem::path db;
  TaskStopFlag stop;
  RequestHeaders headers;
};

// Runs one HTTP task to its end on the calling thread, blocking it (slot wait, download,
// sqlite3 children). Never fails and never throws on purpose.
void run_http_task(const HttpTaskInputs& task);

// True when RUNNING_TASKS holds a flag for id that is not own (a newer runner's).
bool runner_superseded(const std::string& id, const TaskStopFlag& own);

// Whether a finished download of this name gets a preview: is_previewed_download_name,
// the archive code's one rule for names.
bool archive_preview_wanted(std::string_view name);

// Lists the archive at save_path and writes the listing to save_path followed by
// ARCHIVE_PREVIEW_SUFFIX, replacing it. A listing or write failure writes nothing more and
// is dropped.
void write_archive_preview(const std::string& save_path);

// An event of the task with these counters.
UdeTaskEvent task_event_with(const std::string& id, std::string state, const TaskProgress& counters,
                             std::uint64_t updated_at);

}  // namespace tandrel
