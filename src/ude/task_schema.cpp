/*
 * Holds the engine's schema as constant statement text: the base CREATE statements for ude_tasks
 * and ude_pieces with their indexes, and one guarded step that adds request_headers_json to an
 * older ude_tasks. The two accessors hand these arrays out as spans, pointing into static storage,
 * for a caller to run in order.
 */
#include "ude/task_schema.h"

namespace tandrel {
namespace {

// In creation order, each index right after its table.
constexpr std::string_view TASK_BASE_STATEMENTS[] = {
    R"(CREATE TABLE IF NOT EXISTS ude_tasks (
  id TEXT PRIMARY KEY,
  url TEXT NOT NULL,
  filename TEXT NOT NULL,
  save_path TEXT NOT NULL,
  total_bytes INTEGER,
  received_bytes INTEGER NOT NULL DEFAULT 0,
  state TEXT NOT NULL,
  created_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL,
  error_message TEXT,
  uploaded_bytes INTEGER NOT NULL DEFAULT 0,
  peer_count INTEGER NOT NULL DEFAULT 0,
  request_headers_json TEXT NOT NULL DEFAULT '{}'
);)",
    "CREATE INDEX IF NOT EXISTS idx_ude_tasks_updated_at ON ude_tasks(updated_at DESC);",
    R"(CREATE TABLE IF NOT EXISTS ude_pieces (
  task_id TEXT NOT NULL,
  idx INTEGER NOT NULL,
  start_offset INTEGER NOT NULL,
  end_offset INTEGER NOT NULL,
  received INTEGER NOT NULL DEFAULT 0,
  state TEXT NOT NULL,
  PRIMARY KEY (task_id, idx)
);)",
    "CREATE INDEX IF NOT EXISTS idx_ude_pieces_task ON ude_pieces(task_id);",
};

// The SELECT returns a row only once the column exists; the ALTER gives the same type and default
// as the base CREATE, so old and new databases end with the same column.
constexpr StepStatement REQUEST_HEADERS_STEP[] = {
    {"SELECT 1 FROM pragma_table_info('ude_tasks') WHERE name = 'request_headers_json' LIMIT 1;",
     "ALTER TABLE ude_tasks ADD COLUMN request_headers_json TEXT NOT NULL DEFAULT '{}';"},
};

}  // namespace

std::span<const std::string_view> task_base_statements() { return TASK_BASE_STATEMENTS; }

std::span<const StepStatement> task_request_headers_step() { return REQUEST_HEADERS_STEP; }

}  // namespace tandrel
