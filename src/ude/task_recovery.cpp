#include "ude/task_recovery.h"

#include <optional>
#include <string>

#include "core/db.h"
#include "base/text.h"
#include "ude/ude_clock.h"

namespace tandrel {

Result<std::uint64_t> recover_interrupted_tasks(const std::filesystem::path& db) {
  Result<std::optional<std::string>> counted =
      sqlite_query(db, "SELECT COUNT(*) FROM ude_tasks WHERE state='running';");
  if (!counted.ok()) return counted.error();
  std::uint64_t running = 0;
  if (counted->has_value()) {
    running = parse_u64_plus(trim_white_space(**counted)).value_or(0);
  }
  if (running == 0) return std::uint64_t{0};

  Result<std::uint64_t> now = ude_now_ms();
  if (!now.ok()) return CoreError::wrap(now.error());
  const std::string sql = sql_statement(
      "UPDATE ude_tasks SET state='paused', error_message=?, updated_at=? "
      "WHERE state='running';",
      {TASK_RESTART_MESSAGE, now.value()});
  if (Status updated = sqlite_exec(db, sql); !updated.ok()) return updated.error();
  return running;
}

}  // namespace tandrel
