#include "ude/worker_start.h"

#include <cstdio>
#include <utility>

#include "core/db.h"
#include "ude/bt_tasks.h"
#include "ude/task_events.h"
#include "ude/task_registry.h"
#include "ude/task_runner.h"
#include "ude/ude_clock.h"

namespace tandrel {
namespace {

void report_spawn_failure(const std::string& id, const std::filesystem::path& db,
                          const CoreError& error) {
  const std::string text = error.display();
  const std::string line = "tandrel-core: cannot spawn UDE worker " + id + ": " + text + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
  const std::uint64_t time = task_now_ms();
  (void)sqlite_exec(db, "UPDATE ude_tasks SET state='failed', error_message='" + sql_escape(text) +
                            "', updated_at=" + std::to_string(time) + " WHERE id='" +
                            sql_escape(id) + "'");
  send_task_event(task_event_with(id, "failed", TaskProgress{}, time));
}

}  // namespace

void start_task_worker(const std::string& id, const std::string& url, const std::string& filename,
                       const std::string& save_path, const std::filesystem::path& db,
                       RequestHeaders headers) {
  TaskStopFlag stop = new_task_stop_flag();
  register_running_task(id, stop);
  // A url beginning exactly "magnet:" that the BitTorrent client reads runs its runner,
  // spawned like the HTTP runner; every other url (a magnet text it refuses too) is HTTP.
  const BtTaskHooks& bt = bt_task_hooks();
  if (url.size() >= 7 && url.starts_with("magnet:") && bt.reads_magnet_link && bt.run_task &&
      bt.reads_magnet_link(url)) {
    BtTaskInputs inputs{id, url, save_path, db, std::move(stop)};
    spawn_task_runner(shared_async_runtime(), id, db,
                      [inputs = std::move(inputs), run = bt.run_task] { run(inputs); });
    return;
  }
  HttpTaskInputs inputs{id, url, filename, save_path, db, std::move(stop), std::move(headers)};
  spawn_http_task(id, db, [inputs = std::move(inputs)] { run_http_task(inputs); });
}

void spawn_http_task(const std::string& id, const std::filesystem::path& db,
                     std::function<void()> runner) {
  spawn_task_runner(shared_async_runtime(), id, db, std::move(runner));
}

void spawn_task_runner(Result<AsyncRuntime*> runtime, const std::string& id,
                       const std::filesystem::path& db, std::function<void()> runner) {
  if (!runtime.ok()) {
    report_spawn_failure(id, db, runtime.error());
    return;
  }
  Status spawned = (*runtime)->spawn(std::move(runner));
  if (!spawned.ok()) report_spawn_failure(id, db, spawned.error());
}

}  // namespace tandrel
