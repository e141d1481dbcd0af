// bt/bt_task_runner.h: the body of one BitTorrent download worker. Through the runner steps
// (ude/runner_steps.h), like the HTTP runner, it waits for a task slot, marks its task
// running, runs bt_download with the task's stop flag, the shared bandwidth limiter and its
// two callbacks, writes the outcome into the task row, sends the final event, writes an
// archive preview beside a finished archive (tested on the save path), and gives its slot
// and registry entry back however it ends. A task paused or cancelled while it waits for
// the slot ends as that stop at once, without a slot, a running mark or a tracker.
//
// What it must never do: fail to anyone; write a row, send an event or touch the file once
// it is superseded (a newer runner's flag is registered for its task); let a progress write
// land after its outcome; run while another runner of the same task still runs.
#pragma once
#include <cstdint>
#include <string>

#include "ude/bt_tasks.h"

namespace tandrel {

// The error text of a failed BitTorrent task: "bt download failed: {}".
std::string bt_failure_message(const std::string& text);

// Runs one BitTorrent task to its end on the calling thread (slot wait, download, sqlite3
// children). Never fails and never throws on purpose.
void run_bt_task(const TaskDescription& task);

// The hooks start-up puts into the engine: the magnet parser's verdict and run_bt_task.
BtTaskHooks bt_client_task_hooks();

}  // namespace tandrel
