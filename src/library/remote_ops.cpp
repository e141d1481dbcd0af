// The remote ops store: three key rows, written one after another without a transaction.
#include "library/remote_ops.h"

#include <string>

#include "core/db.h"
#include "core/db_script.h"
#include "core/json.h"
#include "library/content_catalog.h"

namespace tandrel {
namespace {

constexpr std::string_view MANIFEST_SQL =
    "SELECT value FROM remote_ops_store WHERE key = 'manifest' LIMIT 1;";
constexpr std::string_view SEQUENCE_SQL =
    "SELECT value FROM remote_ops_store WHERE key = 'sequence' LIMIT 1;";
constexpr std::string_view SYNCED_AT_SQL =
    "SELECT value FROM remote_ops_store WHERE key = 'synced_at' LIMIT 1;";

}  // namespace

Result<std::string> handle_content_remote_ops_manifest(const std::filesystem::path& db) {
  auto output = sqlite_query(db, MANIFEST_SQL);
  if (!output.ok()) return output.error();
  return output->value_or("null");
}

Result<std::string> handle_content_remote_ops_meta(const std::filesystem::path& db) {
  return sequence_meta_reply(db, SEQUENCE_SQL, SYNCED_AT_SQL);
}

Result<std::string> handle_content_remote_ops_save(const std::filesystem::path& db,
                                                   std::string_view body) {
  const std::int64_t seq = json_get_i64(body, "sequence").value_or(0);
  const auto stored = stored_i64(db, SEQUENCE_SQL);
  if (!stored.ok()) return stored.error();
  if (seq <= 0 || seq > *stored) {
    const std::int64_t time = now_unix_ms();
    const std::string statements[] = {
        sql_statement(
            "INSERT OR REPLACE INTO remote_ops_store (key, value) VALUES ('manifest', ?);", {body}),
        sql_statement(
            "INSERT OR REPLACE INTO remote_ops_store (key, value) VALUES ('sequence', ?);",
            {std::to_string(seq)}),
        sql_statement(
            "INSERT OR REPLACE INTO remote_ops_store (key, value) VALUES ('synced_at', ?);",
            {std::to_string(time)}),
    };
    if (Status written = sqlite_exec_script(db, statements); !written.ok()) {
      return written.error();
    }
  }
  return handle_content_remote_ops_manifest(db);
}

}  // namespace tandrel
