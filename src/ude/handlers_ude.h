// ude/handlers_ude.h: the route handlers of the download engine's tasks and policy: create,
// pause, resume, retry, cancel, delete, peer-serve accounting, the live policy and the
// bandwidth profile (the task list is in ude/task_records.h).
//
// Handlers run on connection threads under the request lock, one at a time. They read the
// body with the flat field scanner, read and write task rows through ude/task_records.h, and
// answer JSON text or a CoreError whose message the router shows. A task route takes the time once and uses
// that one value in its SQL and its event. Routes that stop a worker hold the registry's
// lock across their SQL, event and reply, and never take a lock that a runner holds while
// waiting for them.
#pragma once
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "ude/engine.h"
#include "ude/task_records.h"

namespace tandrel {

// --- Creation ----------------------------------------------------------------------------

// POST /ude/tasks/create: {"url","filename","savePath","headers"}. Stores a queued task
// "ude-<ms>" with its sanitised headers and starts its worker; replies with the new task.
// Fails with "url and savePath required", "url must be http(s); magnet transfer is not
// available yet", or the runner's Sql error (nothing is stored or started then).
Result<std::string> handle_ude_tasks_create(DownloadEngine& engine, const std::filesystem::path& db,
                                            std::string_view body);

// POST /ude/task/create: {"url","filename","save_path"}. Replies with an unsaved task
// record; stores nothing, starts nothing. Fails with "url is required".
Result<std::string> handle_ude_task_create(std::string_view body);

// A queued, unsaved task with an id made from the clock (unsaved_task_id of the current
// count of 100-ns ticks since 1601) and created and updated at the current time.
UdeTaskRecord new_ude_task_record(std::string url, std::string filename, std::string save_path);

// "task-" and, in lower-case hexadecimal without leading zeros, SipHash-1-3 under the zero
// key of the 8 little-endian bytes of ticks.
std::string unsaved_task_id(std::int64_t ticks_since_1601);

// --- Control -----------------------------------------------------------------------------

// POST /ude/tasks/pause, resume, retry and cancel, each {"id"}. Reply: the task record after
// the change (cancel without a registered worker: {"id","state":"cancelled"}). Fail with
// "id required", task_not_found_error, "only queued or running tasks can be paused", "only
// paused tasks can be resumed", "only completed, failed, seeding, or cancelled tasks can be
// retried", or the runner's Sql error.
Result<std::string> handle_ude_tasks_pause(DownloadEngine& engine, const std::filesystem::path& db,
                                           std::string_view body);
Result<std::string> handle_ude_tasks_resume(DownloadEngine& engine, const std::filesystem::path& db,
                                            std::string_view body);
Result<std::string> handle_ude_tasks_retry(DownloadEngine& engine, const std::filesystem::path& db,
                                           std::string_view body);
Result<std::string> handle_ude_tasks_cancel(DownloadEngine& engine, const std::filesystem::path& db,
                                            std::string_view body);

// Other "ude task not found: {}" with the id as given.

// --- Deletion and peer-serve accounting ----------------------------------------------------

// POST /ude/tasks/delete: {"id","mode"}. Removes the task's rows (never its files) and
// replies {"id","mode":"record-only","deleted":bool}. Fails with "id required", "unsupported
// delete mode", "running tasks must be cancelled before deletion" or the Sql error.
Result<std::string> handle_ude_tasks_delete(DownloadEngine& engine, const std::filesystem::path& db,
                                            std::string_view body);

// POST /ude/peer-serve: {"taskId","filePath","cacheKey","bytes"}. Credits bytes and one peer
// to the task found by id, then save path, then url (the most recently updated match), and
// sends its event. Replies {"updated":0,"matched":false} when nothing matched or nothing is
// to be recorded (bytes 0 or below), else {"updated":1,"matched":true,"bytes":n}. Fails with
// the Sql error of a lookup or of the update.
Result<std::string> handle_ude_peer_serve(DownloadEngine& engine, const std::filesystem::path& db,
                                          std::string_view body);

// --- Policy ------------------------------------------------------------------------------

// The live download policy; only the first two members change anything, the others are
// echoed from a POST /ude/policy request.
struct UdePolicy {
  std::uint64_t max_concurrent_tasks = 0;
  std::uint64_t bandwidth_limit_bytes_per_sec = 0;  // 0 = unlimited
  std::optional<std::string> bandwidth_profile;
  std::optional<double> reader_throttle_ratio;
  std::optional<double> idle_boost_ratio;
  std::optional<std::int64_t> night_start_hour;
  std::optional<std::int64_t> night_end_hour;
  std::optional<double> night_boost_ratio;
};

// Compact JSON: maxConcurrentTasks, bandwidthLimitBytesPerSec, then each present optional
// member in declaration order; doubles in their shortest fixed form (2.0 is 2).
std::string write_ude_policy_json(const UdePolicy& policy);

// GET /ude/policy: the slot limit (0 shown as 1) and the rate. Never fails.
std::string handle_ude_policy_get(DownloadEngine& engine);
// POST /ude/policy: sets the limit (clamped to 1..16) and the rate (0..1 GiB/s) when given,
// echoes the tuning values. Never fails.
std::string handle_ude_policy_update(DownloadEngine& engine, std::string_view body);
// POST /ude/bandwidth-profile: {"profile"}; echoes idle, night, normal or reader ("normal"
// for anything else) with the current limit and rate. Never fails.
std::string handle_ude_bandwidth_profile(DownloadEngine& engine, std::string_view body);

}  // namespace tandrel
