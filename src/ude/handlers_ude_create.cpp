// The creation routes: POST /ude/tasks/create (stored, started) and POST /ude/task/create
// (an unsaved record for the reply only).
#include <chrono>
#include <cstdio>
#include <utility>

#include "core/json.h"
#include "base/text.h"
#include "ude/handlers_ude.h"
#include "ude/request_headers.h"
#include "base/siphash.h"
#include "ude/task_records.h"
#include "ude/task_state.h"
#include "ude/task_urls.h"
#include "ude/ude_clock.h"
#include "ude/worker_start.h"

namespace tandrel {
namespace {

// 100-ns ticks between 1601-01-01 and 1970-01-01 (the FILETIME epoch).
constexpr std::int64_t TICKS_1601_TO_1970 = 116444736000000000;

// Converts system_clock time to 100-ns ticks since 1601: nanoseconds since 1970 divided by 100,
// plus the epoch gap. One second after 1970 gives 10000000 + 116444736000000000 =
// 116444736010000000.
std::int64_t ticks_since_1601_now() {
  const auto since_1970 = std::chrono::duration_cast<std::chrono::nanoseconds>(
      std::chrono::system_clock::now().time_since_epoch());
  return since_1970.count() / 100 + TICKS_1601_TO_1970;
}

// The reply of both creation routes: a queued task with all three counters at zero and every text
// field JSON-escaped.
std::string created_reply(std::string_view id, std::string_view url, std::string_view filename,
                          std::string_view save_path) {
  return "{\"id\":\"" + json_escape(id) + "\",\"url\":\"" + json_escape(url) +
         "\",\"filename\":\"" + json_escape(filename) + "\",\"savePath\":\"" +
         json_escape(save_path) + "\",\"state\":\"" +
         std::string(task_state_name(TaskState::Queued)) +
         "\",\"receivedBytes\":0,\"uploadedBytes\":0,\"peerCount\":0}";
}

}  // namespace

Result<std::string> handle_ude_tasks_create(DownloadEngine& engine, const std::filesystem::path& db,
                                            std::string_view body) {
  // The id comes from its own millisecond clock reading, separate from the creation time taken
  // just before the insert.
  const std::string id = "ude-" + std::to_string(task_now_ms());
  // Only the url is trimmed of white space. The filename defaults to file.bin, and a missing
  // savePath becomes empty, which fails the check below.
  const std::string url(trim_white_space(json_get_string(body, "url").value_or("")));
  const std::string filename = json_get_string(body, "filename").value_or("file.bin");
  const std::string save_path = json_get_string(body, "savePath").value_or("");
  RequestHeaders headers = request_headers_from_body(body);
  const std::string headers_json = request_headers_to_json(headers);
  // All checks come before any database write, so a rejected body stores and starts nothing.
  if (url.empty() || save_path.empty()) return CoreError::other("url and savePath required");
  if (!is_supported_task_url(url, engine.bt_tasks)) {
    return CoreError::other("url must be http(s); magnet transfer is not available yet");
  }

  const std::uint64_t now = task_now_ms();
  // The row, with the sanitised headers as JSON, is inserted before the worker starts. A failed
  // insert returns here, so no worker ever runs for an unstored task.
  if (Status stored = insert_queued_task(db, {id, url, filename, save_path, now, headers_json});
      !stored.ok()) {
    return stored.error();
  }

  start_task_worker(engine, {id, url, filename, save_path, db, std::move(headers)});
  return created_reply(id, url, filename, save_path);
}

Result<std::string> handle_ude_task_create(std::string_view body) {
  // Unlike the stored route, this one reads save_path and defaults it to /tmp. It defaults the
  // filename to download.bin and requires only the url.
  std::string url(trim_white_space(json_get_string(body, "url").value_or("")));
  std::string filename = json_get_string(body, "filename").value_or("download.bin");
  std::string save_path = json_get_string(body, "save_path").value_or("/tmp");
  if (url.empty()) return CoreError::other("url is required");
  const UdeTaskRecord record =
      new_ude_task_record(std::move(url), std::move(filename), std::move(save_path));
  return created_reply(record.id, record.url, record.filename, record.save_path);
}

UdeTaskRecord new_ude_task_record(std::string url, std::string filename, std::string save_path) {
  UdeTaskRecord record;
  // Both timestamps share one millisecond reading, while the id comes from a separate tick
  // reading.
  record.created_at = record.updated_at = task_now_ms();
  record.id = unsaved_task_id(ticks_since_1601_now());
  record.url = std::move(url);
  record.filename = std::move(filename);
  record.save_path = std::move(save_path);
  record.state = task_state_name(TaskState::Queued);
  return record;
}

std::string unsaved_task_id(std::int64_t ticks_since_1601) {
  const std::uint64_t hash = siphash13_clock_reading(static_cast<std::uint64_t>(ticks_since_1601));
  // Seventeen bytes hold the at most sixteen hex digits of a 64-bit value plus the terminator.
  // %llx gives lower case without leading zeros, so a hash of 0xff yields task-ff.
  char hex[17];
  std::snprintf(hex, sizeof hex, "%llx", static_cast<unsigned long long>(hash));
  return "task-" + std::string(hex);
}

}  // namespace tandrel
