/*
 * Builds the database diagnostics reply: it reads the schema version, runs SQLite's integrity
 * check, measures the main file, and writes each field into one compact JSON object. The version
 * read comes first, and it may store 1 when the version row is missing.
 */
#include "core/db_diagnostics.h"

#include <cstdint>
#include <optional>

#include "core/db.h"
#include "core/db_init.h"
#include "core/db_schema.h"
#include "core/json.h"
#include "base/text.h"
#include "platform/file.h"

namespace tandrel {

Result<std::string> handle_diagnostics_database(const std::filesystem::path& db) {
  Result<std::int64_t> version = read_schema_version(db);
  if (!version.ok()) return CoreError::other(version.error().display());
  Result<std::optional<std::string>> checked = sqlite_query(db, "PRAGMA integrity_check;");
  if (!checked.ok()) return checked.error();
  const std::string integrity = checked->value_or("missing");
  const Result<std::uint64_t> length = file_length(db);
  // A size that cannot be read is reported as 0, so the request does not fail.
  const std::uint64_t size = length.ok() ? length.value() : 0;

  std::string reply = "{\"ok\":";
  reply += integrity == "ok" ? "true" : "false";
  reply += ",\"schemaVersion\":" + std::to_string(version.value());
  reply += ",\"currentSchemaVersion\":" + std::to_string(CURRENT_SCHEMA_VERSION);
  reply += ",\"integrityCheck\":\"" + json_escape(integrity) + "\"";
  reply += ",\"databasePath\":\"" + json_escape(utf8_lossy(db.native())) + "\"";
  reply += ",\"fileSizeBytes\":" + std::to_string(size) + "}";
  return reply;
}

}  // namespace tandrel
