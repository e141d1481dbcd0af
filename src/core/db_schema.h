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
#include <filesystem>
#include <string>
#include <string_view>

#include "core/result.h"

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

// Runs the step from version to version + 1, one runner call per statement, stopping at
// the first failure (its Sql error). Writes no version. Fails with Other "missing schema
// migration for version {}" naming version + 1 when there is no such step (below 1 or
// from CURRENT_SCHEMA_VERSION on).
Status run_schema_step(const std::filesystem::path& db, std::int64_t version);

}  // namespace tandrel
