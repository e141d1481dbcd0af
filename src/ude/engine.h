// ude/engine.h: the download engine's live state, one object that start-up builds and the
// route adapters hand to the task routes, the runners and the event stream. Nothing of it
// is stored: after a restart every part starts as below again.
//
// Lock order: the request lock, then the running_tasks lock, then the event channel's lock
// during a send. The pause_requests lock is a leaf: taken only inside its two operations
// (also with running_tasks held, when a runner decides its outcome or a pause or resume has
// checked the state), nothing is taken while it is held. Never take the request lock while
// holding one of these.
#pragma once
#include <functional>
#include <string>

#include "ude/bandwidth_limiter.h"
#include "ude/bt_tasks.h"
#include "ude/task_events.h"
#include "ude/task_file_guard.h"
#include "ude/task_registry.h"
#include "ude/task_row_writer.h"
#include "ude/task_slots.h"

namespace tandrel {

class ArchiveWorkerParent;  // archive/archive_worker_client.h

// The racy points a test can hold a thread at (DownloadEngine::test_seam).
enum class EngineSeam {
  RouteBeforeRegistryLock,  // a pause, resume or retry is about to take the registry lock
  RunnerBeforeRunningMark,  // a runner has its slot and is about to mark its task running
  RunnerBeforeOutcome,      // a runner's download has returned and its progress is written
};

class DownloadEngine {
 public:
  DownloadEngine() = default;
  DownloadEngine(const DownloadEngine&) = delete;
  DownloadEngine& operator=(const DownloadEngine&) = delete;

  RunningTasks running_tasks;    // each task's newest worker by its stop flag
  PauseRequests pause_requests;  // the tasks whose next stop is a pause
  TaskSlots task_slots;          // 0 in use, limit 8
  // Unlimited, an empty bucket stamped with the engine's creation time.
  BandwidthLimiter bandwidth_limiter = bandwidth_limiter_new(0);
  // Never closed while the engine lives.
  TaskEventChannel task_events{TASK_EVENT_CAPACITY};
  TaskFileGuards file_guards;  // one runner at a time on a task's files
  TaskRowWriters row_writers;  // the progress writers of the downloading runners
  // The BitTorrent client's magnet check and runner; set by start-up, empty otherwise.
  BtTaskHooks bt_tasks;
  // The worker parent that reads the preview of a finished archive; set by start-up. Without
  // one no preview is written.
  ArchiveWorkerParent* archive_workers = nullptr;

  // Test seam, never set in the service: called at each EngineSeam point with the task id,
  // so that a test can hold that thread while another one acts. Set it before any task runs.
  std::function<void(EngineSeam, const std::string& id)> test_seam;
  void at_seam(EngineSeam point, const std::string& id) const {
    if (test_seam) test_seam(point, id);
  }
};

}  // namespace tandrel
