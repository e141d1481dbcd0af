// library/research.h: the records of research sessions and their steps. The service only
// stores and returns them: it runs no research, calls no model endpoint and gives the
// session's status no meaning.
//
// A session's own fields are read from the top level of a body or stored object: the state
// document is cut out before they are read, so a member of the state can never stand in for
// one of them. A state a body sends is stored only when SQLite's json() reads it (the database
// is asked before anything is stored), so one bad state cannot break every later list and get.
#pragma once
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "core/json.h"

namespace tandrel {

inline constexpr std::int64_t RESEARCH_SESSIONS_LIST_LIMIT = 100;
inline constexpr std::int64_t RESEARCH_BUDGET_TOKENS_DEFAULT = 20000;

struct ResearchSession {
  std::string id;
  std::string profile_id = "profile-default";
  std::string workspace_id = "workspace-default";
  std::string query;
  std::string status = "idle";
  std::string provider = "openai-compatible";
  std::string model;
  std::int64_t budget_tokens = RESEARCH_BUDGET_TOKENS_DEFAULT;
  std::string state = "{}";  // a JSON object text, kept as text
  std::optional<std::string> final_answer;
  std::optional<std::string> error_message;
  std::int64_t created_at = 0;
  std::optional<std::int64_t> started_at;
  std::optional<std::int64_t> finished_at;
  std::int64_t updated_at = 0;
};

struct ResearchSessionPatch {
  std::optional<std::string> status;
  std::optional<std::string> state;
  Nullable<std::string> final_answer, error_message;  // null clears
  Nullable<std::int64_t> started_at, finished_at;     // null clears
};

struct ResearchStep {
  std::string id;
  std::string session_id;
  std::int64_t index = 0;
  std::string action;
  std::string think;
  std::string input_json;   // a JSON text carried as a string
  std::string output_json;  // a JSON text carried as a string
  std::int64_t created_at = 0;
};

// The initial state document of a session with this query.
std::string research_initial_state(std::string_view query);

// A create body to a session with the create defaults (id from now, the initial state).
ResearchSession research_session_from_create_json(std::string_view body);
// A stored session object to a session with the re-read defaults.
ResearchSession research_session_from_json(std::string_view text);
ResearchSessionPatch research_session_patch_from_json(std::string_view body);
// Applies the present fields of the patch and sets updatedAt to now.
ResearchSession research_session_apply_patch(ResearchSession session,
                                             const ResearchSessionPatch& patch);
std::string research_session_to_json(const ResearchSession& session);

ResearchStep research_step_from_json(std::string_view body);
std::string research_step_to_json(const ResearchStep& step);

// The routes. Messages: "research session id is required", "research session not found: {}",
// "missing sessionId", "invalid research session state"; otherwise the runner's error.
Result<std::string> handle_research_sessions_list(const std::filesystem::path& db);
Result<std::string> handle_research_session_get(const std::filesystem::path& db,
                                                std::string_view id);
Result<std::string> handle_research_session_create(const std::filesystem::path& db,
                                                   std::string_view body);
Result<std::string> handle_research_session_update(const std::filesystem::path& db,
                                                   std::string_view body);
Result<std::string> handle_research_steps_list(const std::filesystem::path& db,
                                               std::string_view session_id);
Result<std::string> handle_research_step_append(const std::filesystem::path& db,
                                                std::string_view body);
Result<std::string> handle_research_steps_clear(const std::filesystem::path& db,
                                                std::string_view body);

}  // namespace tandrel
