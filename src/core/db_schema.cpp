/*
 * Holds core's one base statement, the meta table, and the helpers that assemble and run the
 * plan's schema pieces. join_schema_script concatenates statements into one text for a single
 * child. run_step_statements runs each statement of a step in its own child. Guarded statements go
 * through add_column_if_missing, so a repeated step skips columns that already exist.
 */
#include "core/db_schema.h"

#include <span>

#include "core/db.h"

namespace tandrel {
namespace {

constexpr std::string_view CORE_BASE_STATEMENTS[] = {
    R"(CREATE TABLE IF NOT EXISTS meta (
  key TEXT PRIMARY KEY,
  value TEXT NOT NULL
);)",
};

}  // namespace

std::span<const std::string_view> core_base_statements() { return CORE_BASE_STATEMENTS; }

Status run_step_statements(const std::filesystem::path& db, std::span<const StepStatement> step) {
  for (const StepStatement& statement : step) {
    Status done = statement.guard.empty()
                      ? sqlite_exec(db, statement.sql)
                      : add_column_if_missing(db, statement.guard, statement.sql);
    if (!done.ok()) return done;
  }
  return {};
}

std::string join_schema_script(std::initializer_list<std::span<const std::string_view>> parts) {
  std::string script;
  for (std::span<const std::string_view> part : parts) {
    for (std::string_view statement : part) {
      script += statement;
      script += '\n';
    }
  }
  return script;
}

Status add_column_if_missing(const std::filesystem::path& db, std::string_view guard_sql,
                             std::string_view alter_sql) {
  Result<std::optional<std::string>> found = sqlite_query(db, guard_sql);
  if (!found.ok()) return found.error();
  // Any printed output from the guard query means the column is already there, so the ALTER is
  // skipped.
  if (found->has_value()) return {};
  return sqlite_exec(db, alter_sql);
}

CoreError missing_schema_migration_error(std::int64_t version) {
  // Wraps instead of overflowing; only the message uses it.
  const auto target = static_cast<std::int64_t>(static_cast<std::uint64_t>(version) + 1);
  return CoreError::other("missing schema migration for version " + std::to_string(target));
}

}  // namespace tandrel
