// core/db_schema.h: the pieces the layout of the database file is built from. Two layers:
// the base script, run at every start, which creates each base table and index that does
// not exist yet; and the version steps 1→2 up to 9→10, which add what later versions
// introduced. Each subsystem keeps the statements of its own tables; the application's
// plan (app/database_setup.h) puts them together in its order. Only the meta table, which
// holds the schema version (core/db_init.h), is core's.
//
// Nothing here ever changes an existing table except by appending a column that is
// missing: every CREATE is IF NOT EXISTS and every ALTER sits behind a column guard, so
// running the script or a step a second time changes nothing. Columns added by a step go
// after the table's existing ones; a fresh database therefore has them at the end too.
#pragma once
#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>

#include "base/result.h"

namespace tandrel {

// The version this service creates and migrates to.
inline constexpr std::int64_t CURRENT_SCHEMA_VERSION = 10;

// The meta table: core's part of the base script.
std::span<const std::string_view> core_base_statements();

// The statements of the parts in order, each followed by a line feed, as one text for a
// single sqlite_exec call.
std::string join_schema_script(std::initializer_list<std::span<const std::string_view>> parts);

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

// Runs the statements one runner call each, stopping at the first failure (its Sql error).
Status run_step_statements(const std::filesystem::path& db, std::span<const StepStatement> step);

// Other "missing schema migration for version {}" naming version + 1 (wrapping).
CoreError missing_schema_migration_error(std::int64_t version);

}  // namespace tandrel
