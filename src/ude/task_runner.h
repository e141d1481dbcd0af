// ude/task_runner.h: the body of one download worker. A runner waits for a task slot, marks
// its task running, runs the download with the task's stop flag, the engine's bandwidth
// limiter and its progress callbacks, then writes the outcome into the task row, sends the
// final task event, writes an archive preview beside a finished archive, and gives its slot
// and its registry entry back (also when it ends by an exception).
//
// The outcome is written under the RUNNING_TASKS lock after the runner has checked that it
// is still the registered one, and resume and retry hold that lock across their UPDATE and
// the new registration: a runner's outcome can therefore never land on a row that a newer
// runner owns. A failed outcome write is tried again OUTCOME_WRITE_RETRY_DELAYS later (the
// shell may fail for a moment, or the database be read-only), then given up; the final
// event goes out either way.
//
// What a runner must never do:
// - fail to anyone: every statement, event, listing and preview write is fire-and-forget;
// - take the request lock (routes hold it while they take the registry locks);
// - hold the RUNNING_TASKS lock across anything but one outcome statement;
// - write anything once it is superseded, that is once RUNNING_TASKS holds a different
//   flag for its task (a later resume or retry started a newer runner): no row write, no
//   event, no preview, no download. A runner whose entry a cancel removed is not
//   superseded; it still writes "cancelled";
// - let a progress write land after its outcome;
// - run its download while another runner of the same task still runs one.
#pragma once
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <span>
#include <string_view>

#include "ude/engine.h"
#include "ude/request_headers.h"
#include "ude/task_events.h"
#include "ude/task_records.h"
#include "ude/task_registry.h"
#include "ude/task_state.h"

namespace tandrel {

// Connections of one HTTP task's download.
inline constexpr std::size_t HTTP_TASK_CONNECTIONS = 8;
// Appended to the save path of a finished archive for its preview file.
inline constexpr std::string_view ARCHIVE_PREVIEW_SUFFIX = ".ude-preview.json";

// The waits before the second, third, ... try of a failed outcome write: about 30 s.
inline constexpr std::chrono::milliseconds OUTCOME_WRITE_RETRY_DELAYS[] = {
    std::chrono::milliseconds(1000), std::chrono::milliseconds(2000),
    std::chrono::milliseconds(4000), std::chrono::milliseconds(8000),
    std::chrono::milliseconds(15000)};

// What an HTTP runner owns: copies taken at the worker start, never read back from the row.
struct HttpTaskInputs {
  DownloadEngine* engine = nullptr;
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

// How an outcome write ended.
enum class OutcomeWrite { Written, Superseded, GaveUp };

// Runs the outcome statement under the RUNNING_TASKS lock unless a newer runner holds the
// task (Superseded: nothing written). statement is called under the lock, after that check,
// on every try, so what it decides (taking a pause request) is never taken from a newer
// runner. A failed statement is tried again after each of delays, with the lock let go
// while waiting (GaveUp when the last try fails too).
OutcomeWrite write_task_outcome(DownloadEngine& engine, const std::filesystem::path& db,
                                const std::string& id, const TaskStopFlag& own,
                                const std::function<std::string()>& statement,
                                std::span<const std::chrono::milliseconds> delays);

// Whether a finished download of this name gets a preview: the extension of its final
// component (split at '/' and '\'; none without a '.' or when the only '.' leads), with
// A to Z lower-cased, is "zip", "7z" or "rar".
bool archive_preview_wanted(std::string_view name);

// Lists the archive at save_path and writes the listing to save_path followed by
// ARCHIVE_PREVIEW_SUFFIX, replacing it. A listing or write failure writes nothing more and
// is dropped.
void write_archive_preview(const std::string& save_path);

// An event of the task with these counters.
UdeTaskEvent task_event_with(const std::string& id, TaskState state, const TaskProgress& counters,
                             std::uint64_t updated_at);

}  // namespace tandrel
