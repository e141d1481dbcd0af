// core/db_diagnostics.h: GET /diagnostics/database, the front end's look at the database
// file: the stored and the expected schema version, SQLite's integrity check, the path and
// the size of the main file.
//
// Not free of writes: reading the version writes 1 when the version row is missing.
#pragma once
#include <filesystem>
#include <string>

#include "base/result.h"

namespace tandrel {

// The reply {"ok","schemaVersion","currentSchemaVersion","integrityCheck","databasePath",
// "fileSizeBytes"} as compact JSON; ok is true exactly when the integrity check printed
// "ok", an empty check reads "missing", and the size is 0 when the file cannot be read.
// Fails with Other carrying the version read's display text (an invalid version, or a
// runner error), or with the integrity query's Sql error.
Result<std::string> handle_diagnostics_database(const std::filesystem::path& db);

}  // namespace tandrel
