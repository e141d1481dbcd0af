// core/db_schema.h: the layout of the database file. Two layers: the base script, run at
// every start, which creates each base table and index that does not exist yet; and the
// version steps 1→2 up to 9→10, which add what later versions introduced.
//
// Nothing here ever changes an existing table except by appending a column that is
// missing: every CREATE is IF NOT EXISTS and every ALTER sits behind a column guard, so
// running the script or a step a second time changes nothing. Columns added by a step go
// after the table's existing ones; a fresh database therefore has them at the end too.
#pragma once
#include <cstdint>
#include <span>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/result.h"

namespace tandrel {

// The version this service creates and migrates to.
inline constexpr std::int64_t CURRENT_SCHEMA_VERSION = 10;

// The base script: the 17 base tables with their 7 indexes, each index right after its
// table, as one text for a single sqlite_exec call.
const std::string& base_schema_script();

// The column guard: runs guard_sql (a pragma_table_info query) with sqlite_query and, only
// when it prints nothing, alter_sql with sqlite_exec. Returns the first runner error.
Status add_column_if_missing(const std::filesystem::path& db, std::string_view guard_sql,
                             std::string_view alter_sql);

// One statement of a version step: guard empty, or a pragma_table_info query that must
// print nothing for the statement to run (add_column_if_missing).
struct StepStatement {
  std::string_view guard;
  std::string_view sql;
};

// The plain-SQL statements of the step from version to version + 1; empty for the steps
// whose tables belong to a subsystem (5 and 7, the content tables) and outside 1..9. The
// whole list of steps, naming the subsystems' functions, is the application's
// (app/database_setup.h).
std::span<const StepStatement> schema_step_statements(std::int64_t version);

// Runs the statements one runner call each, stopping at the first failure (its Sql error).
Status run_step_statements(const std::filesystem::path& db, std::span<const StepStatement> step);

// Other "missing schema migration for version {}" naming version + 1 (wrapping).
CoreError missing_schema_migration_error(std::int64_t version);

}  // namespace tandrel
