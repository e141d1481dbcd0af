// ude/task_runner.h: the body of one HTTP download worker. Through the runner steps
// (ude/runner_steps.h) it waits for a task slot, marks its task running, runs the download
// with the task's stop flag, the engine's bandwidth limiter and its progress callbacks, then
// writes the outcome into the task row, sends the final task event, writes an archive
// preview beside a finished archive, and gives its slot and its registry entry back (also
// when it ends by an exception). A task paused or cancelled while its runner waits for the
// slot ends as that stop at once, without waiting for the slot: no running mark, no request,
// no file.
//
// What a runner must never do:
// - fail to anyone: every statement, event, listing and preview write is fire-and-forget;
// - take the request lock (routes hold it while they take the registry locks);
// - hold the registry lock across anything but one row statement of its own (its running
//   mark, a progress write, its outcome);
// - write anything once it is superseded, that is once the registry holds a different flag
//   for its task (a later resume or retry started a newer runner): no row write, no event,
//   no preview, no download. A runner whose entry a cancel removed is not superseded; it
//   still writes "cancelled";
// - let a progress write land after its outcome;
// - run its download while another runner of the same task still runs one.
#pragma once
#include <cstddef>

#include "ude/runner_steps.h"
#include "ude/task_description.h"

namespace tandrel {

// Connections of one HTTP task's download.
inline constexpr std::size_t HTTP_TASK_CONNECTIONS = 8;

// Runs one HTTP task to its end on the calling thread, blocking it (slot wait, download,
// sqlite3 children). Never fails and never throws on purpose.
void run_http_task(const TaskDescription& task);

}  // namespace tandrel
