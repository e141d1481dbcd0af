// app/database_setup.h: the application's database plan, put together from the subsystems'
// schema modules (core/db_schema.h, library/library_schema.h, library/content_schema.h,
// ude/task_schema.h): the base script, every version step, and the seed rows (app
// settings, the main window, the default profile and the default sign-in state).
#pragma once
#include <cstdint>
#include <filesystem>
#include <string>

#include "base/result.h"
#include "core/db_init.h"

namespace tandrel {

// The base script: core's meta table, then the library's base tables, then the engine's,
// 17 tables with their 7 indexes, each index right after its table.
const std::string& base_schema_script();

// Runs the step from version to version + 1, one runner call per statement, stopping at
// the first failure (its Sql error). Writes no version. Fails with Other "missing schema
// migration for version {}" naming version + 1 when there is no such step (below 1 or
// from CURRENT_SCHEMA_VERSION on).
Status run_schema_step(const std::filesystem::path& db, std::int64_t version);

// Inserts the seed rows that are missing; a stored row is never changed.
Status seed_default_rows(const std::filesystem::path& db);

// The plan of base_schema_script, run_schema_step and seed_default_rows.
const DatabasePlan& app_database_plan();

// init_database with the application's plan.
Status init_database(const std::filesystem::path& db);

}  // namespace tandrel
