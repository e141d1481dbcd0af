// ude/task_schema.h: the engine's tables, ude_tasks and ude_pieces, as statement data; the
// application's database plan (app/database_setup.h) runs them in its order.
//
// Every statement is CREATE ... IF NOT EXISTS or an ALTER behind a column guard, so running
// one again changes nothing; existing tables and rows are never changed otherwise.
#pragma once
#include <span>
#include <string_view>

#include "core/db_schema.h"

namespace tandrel {

// The 2 base tables with their 2 indexes, in creation order, each index right after its
// table: the engine's part of the base script.
std::span<const std::string_view> task_base_statements();

// The version step 4→5: ude_tasks.request_headers_json.
std::span<const StepStatement> task_request_headers_step();

}  // namespace tandrel
