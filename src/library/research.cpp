/*
 * Stores and reads research sessions and their steps in SQLite. Each body or stored object first
 * goes through split_state, which cuts out the "state" object so that session_fields and the patch
 * reader see only top-level members. Create and update check any state a body sends with SQLite's
 * json_valid before write_session stores the whole row. Update re-reads the stored row through the
 * get route, parses it back with research_session_from_json, applies the patch and rewrites it.
 * Lists and gets build their JSON in SQL with SESSION_OBJECT_SQL, while replies after a write come
 * from research_session_to_json with the same key names.
 */
#include "library/research.h"

#include "base/core_error.h"
#include "core/db.h"

namespace tandrel {
namespace {

// The state column passes through json() so it is embedded as an object rather than a quoted
// string; this is the shape research_session_from_json parses back during an update.
constexpr std::string_view SESSION_OBJECT_SQL =
    "json_object('id', id, 'profileId', profile_id, 'workspaceId', workspace_id, 'query', "
    "query, 'status', status, 'provider', provider, 'model', model, 'budgetTokens', "
    "budget_tokens, 'state', json(state_json), 'finalAnswer', final_answer, 'errorMessage', "
    "error_message, 'createdAt', created_at, 'startedAt', started_at, 'finishedAt', "
    "finished_at, 'updatedAt', updated_at)";

// Shared by both refusals in check_state, the NUL byte and the json_valid result.
constexpr std::string_view INVALID_STATE = "invalid research session state";

// A body or stored object with its state document cut out: the state (when the text holds
// one) and the rest of the text with the state's value emptied to {}, where the session's own
// members are read so that none is taken from inside the state.
struct SessionText {
  std::optional<std::string> state;
  std::string outside;
};

// Example: {"id":"a","state":{"id":"b"}} gives state {"id":"b"} and outside {"id":"a","state":{}},
// so a read of "id" from outside yields "a" and never "b". The offset is a pointer difference,
// which is only meaningful when the returned view lies inside text itself.
SessionText split_state(std::string_view text) {
  SessionText split;
  const auto state = json_get_object_text(text, "state");
  if (!state) {
    split.outside = std::string(text);
    return split;
  }
  split.state = std::string(*state);
  const auto start = static_cast<std::size_t>(state->data() - text.data());
  split.outside =
      std::string(text.substr(0, start)) + "{}" + std::string(text.substr(start + state->size()));
  return split;
}

// INSERT OR REPLACE writes every column from the session, created_at included, so an update must
// carry the stored created_at forward or the row would lose it.
Status write_session(const std::filesystem::path& db, const ResearchSession& session) {
  const std::string sql = sql_statement(
      "INSERT OR REPLACE INTO research_sessions (id, profile_id, workspace_id, query, status, "
      "provider, model, budget_tokens, state_json, final_answer, error_message, created_at, "
      "started_at, finished_at, updated_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, "
      "?);",
      {session.id, session.profile_id, session.workspace_id, session.query, session.status,
       session.provider, session.model, session.budget_tokens, session.state, session.final_answer,
       session.error_message, session.created_at, session.started_at, session.finished_at,
       session.updated_at});
  return sqlite_exec(db, sql);
}

// Nothing when SQLite's json() reads the state a body sent, else the refusal: the database
// judges (its json_valid reads what its json() reads), so that one bad state can never break
// every later list and get. A NUL byte is never JSON and never reaches a shell.
Status check_state(const std::filesystem::path& db, std::string_view state) {
  if (state.find('\0') != std::string_view::npos) return core_error_other(INVALID_STATE);
  auto valid = sqlite_query(db, sql_statement("SELECT json_valid(?);", {state}));
  if (!valid.ok()) return valid.error();
  // Only the text "1" passes; a 0, a missing row or any other value all refuse the state.
  if (valid->value_or("") != "1") return core_error_other(INVALID_STATE);
  return {};
}

// Collapses Nullable's three cases into two: an explicit null and an absent member both read as no
// time.
std::optional<std::int64_t> present_i64(const Nullable<std::int64_t>& value) {
  if (value.has_value()) return value.value;
  return std::nullopt;
}

// Absent leaves the field as it is, a value replaces it, and null empties it.
template <class T, class Field>
void apply_nullable(Field& field, const Nullable<T>& change) {
  if (change.has_value()) field = change.value;
  if (change.is_null()) field.reset();
}

// Reads the fields that the create and the re-read share, from the text outside the state.
ResearchSession session_fields(std::string_view outside, std::int64_t now) {
  ResearchSession session;
  // These fallbacks are the same as ResearchSession's member initialisers, so a missing member
  // reads the same as a fresh struct.
  session.profile_id = json_get_string(outside, "profileId").value_or("profile-default");
  session.workspace_id = json_get_string(outside, "workspaceId").value_or("workspace-default");
  session.query = json_get_string(outside, "query").value_or("");
  session.status = json_get_string(outside, "status").value_or("idle");
  session.provider = json_get_string(outside, "provider").value_or("openai-compatible");
  session.model = json_get_string(outside, "model").value_or("");
  session.budget_tokens =
      json_get_i64(outside, "budgetTokens").value_or(RESEARCH_BUDGET_TOKENS_DEFAULT);
  session.final_answer = json_get_string(outside, "finalAnswer");
  session.error_message = json_get_string(outside, "errorMessage");
  session.started_at = present_i64(json_get_nullable_i64(outside, "startedAt"));
  session.finished_at = present_i64(json_get_nullable_i64(outside, "finishedAt"));
  // Both times are now here; research_session_from_json replaces them with the stored values when
  // the object has them.
  session.created_at = now;
  session.updated_at = now;
  return session;
}

}  // namespace

// An empty query gives an empty gaps array; otherwise the escaped query is the single gap, so
// query x gives {"gaps":["x"],...} with every counter at 0.
std::string research_initial_state(std::string_view query) {
  const std::string gap = query.empty() ? std::string() : "\"" + json_escape(query) + "\"";
  return "{\"gaps\":[" + gap +
         "],\"knowledge\":[],\"visitedUrls\":[],\"candidateUrls\":[],\"badUrls\":[],"
         "\"step\":0,\"totalStep\":0,\"budgetUsed\":0,\"lastAnswerAttempt\":null}";
}

ResearchSession research_session_from_create_json(std::string_view body) {
  const std::int64_t now = now_unix_ms();
  const SessionText split = split_state(body);
  ResearchSession session = session_fields(split.outside, now);
  // With no id sent, the id comes from the clock: at now 1234 it is "research-session-1234".
  session.id =
      json_get_string(split.outside, "id").value_or("research-session-" + std::to_string(now));
  // The initial state is used only when the body has no state object, which is also the case where
  // create skips check_state.
  session.state = split.state.value_or(research_initial_state(session.query));
  return session;
}

// Reads a session back from the object the get route produced; unlike create, a missing id stays
// empty and a missing state becomes {}.
ResearchSession research_session_from_json(std::string_view text) {
  const std::int64_t now = now_unix_ms();
  const SessionText split = split_state(text);
  ResearchSession session = session_fields(split.outside, now);
  session.id = json_get_string(split.outside, "id").value_or("");
  session.state = split.state.value_or("{}");
  // The stored createdAt and updatedAt win over session_fields' now, so a re-read keeps the
  // original creation time.
  session.created_at = json_get_i64(split.outside, "createdAt").value_or(now);
  session.updated_at = json_get_i64(split.outside, "updatedAt").value_or(now);
  return session;
}

// Only status, state, the two texts and the two times can be patched; profile, workspace, query,
// provider, model and budget keep their stored values on update.
ResearchSessionPatch research_session_patch_from_json(std::string_view body) {
  const SessionText split = split_state(body);
  ResearchSessionPatch patch;
  patch.status = json_get_string(split.outside, "status");
  patch.state = split.state;
  patch.final_answer = json_get_nullable_string(split.outside, "finalAnswer");
  patch.error_message = json_get_nullable_string(split.outside, "errorMessage");
  patch.started_at = json_get_nullable_i64(split.outside, "startedAt");
  patch.finished_at = json_get_nullable_i64(split.outside, "finishedAt");
  return patch;
}

// Takes the session by value and returns the changed copy; updated_at moves to now even when the
// patch changes nothing.
ResearchSession research_session_apply_patch(ResearchSession session,
                                             const ResearchSessionPatch& patch) {
  if (patch.status) session.status = *patch.status;
  if (patch.state) session.state = *patch.state;
  apply_nullable(session.final_answer, patch.final_answer);
  apply_nullable(session.error_message, patch.error_message);
  apply_nullable(session.started_at, patch.started_at);
  apply_nullable(session.finished_at, patch.finished_at);
  session.updated_at = now_unix_ms();
  return session;
}

namespace {

// An empty time is written as the JSON literal null.
std::string int_or_null(const std::optional<std::int64_t>& value) {
  return value ? std::to_string(*value) : std::string("null");
}

}  // namespace

// State is spliced in unescaped, so the reply is valid JSON only while state holds a JSON text;
// create and update keep that by check_state or the initial state.
std::string research_session_to_json(const ResearchSession& session) {
  return "{\"id\":\"" + json_escape(session.id) + "\",\"profileId\":\"" +
         json_escape(session.profile_id) + "\",\"workspaceId\":\"" +
         json_escape(session.workspace_id) + "\",\"query\":\"" + json_escape(session.query) +
         "\",\"status\":\"" + json_escape(session.status) + "\",\"provider\":\"" +
         json_escape(session.provider) + "\",\"model\":\"" + json_escape(session.model) +
         "\",\"budgetTokens\":" + std::to_string(session.budget_tokens) +
         ",\"state\":" + session.state +
         ",\"finalAnswer\":" + json_string_or_null(session.final_answer) +
         ",\"errorMessage\":" + json_string_or_null(session.error_message) +
         ",\"createdAt\":" + std::to_string(session.created_at) +
         ",\"startedAt\":" + int_or_null(session.started_at) +
         ",\"finishedAt\":" + int_or_null(session.finished_at) +
         ",\"updatedAt\":" + std::to_string(session.updated_at) + "}";
}

// The id defaults from session and index: session s1 with index 3 gives "s1-step-3", and with no
// sessionId and no index the id is "-step-0".
ResearchStep research_step_from_json(std::string_view body) {
  ResearchStep step;
  step.session_id = json_get_string(body, "sessionId").value_or("");
  step.index = json_get_i64(body, "index").value_or(0);
  step.id =
      json_get_string(body, "id").value_or(step.session_id + "-step-" + std::to_string(step.index));
  step.action = json_get_string(body, "action").value_or("reflect");
  step.think = json_get_string(body, "think").value_or("");
  // inputJson and outputJson are read and later written as strings, never parsed as JSON.
  step.input_json = json_get_string(body, "inputJson").value_or("{}");
  step.output_json = json_get_string(body, "outputJson").value_or("{}");
  step.created_at = json_get_i64(body, "createdAt").value_or(now_unix_ms());
  return step;
}

std::string research_step_to_json(const ResearchStep& step) {
  return "{\"id\":\"" + json_escape(step.id) + "\",\"sessionId\":\"" +
         json_escape(step.session_id) + "\",\"index\":" + std::to_string(step.index) +
         ",\"action\":\"" + json_escape(step.action) + "\",\"think\":\"" + json_escape(step.think) +
         "\",\"inputJson\":\"" + json_escape(step.input_json) + "\",\"outputJson\":\"" +
         json_escape(step.output_json) + "\",\"createdAt\":" + std::to_string(step.created_at) +
         "}";
}

// Returns at most RESEARCH_SESSIONS_LIST_LIMIT sessions, most recently updated first; COALESCE and
// value_or both fall back to an empty array.
Result<std::string> handle_research_sessions_list(const std::filesystem::path& db) {
  auto listed = sqlite_query(
      db, sql_statement("SELECT COALESCE(json_group_array(" + std::string(SESSION_OBJECT_SQL) +
                            "), '[]') FROM (SELECT * FROM research_sessions ORDER BY updated_at "
                            "DESC LIMIT ?);",
                        {RESEARCH_SESSIONS_LIST_LIMIT}));
  if (!listed.ok()) return listed.error();
  return listed->value_or("[]");
}

// A missing id gives the text null, which handle_research_session_update compares against to
// report a missing session.
Result<std::string> handle_research_session_get(const std::filesystem::path& db,
                                                std::string_view id) {
  auto found = sqlite_query(db, sql_statement("SELECT " + std::string(SESSION_OBJECT_SQL) +
                                                  " FROM research_sessions WHERE id = ?;",
                                              {id}));
  if (!found.ok()) return found.error();
  return found->value_or("null");
}

Result<std::string> handle_research_session_create(const std::filesystem::path& db,
                                                   std::string_view body) {
  // Built before the check so session.state holds the sent state text when there is one.
  const ResearchSession session = research_session_from_create_json(body);
  // The initial state is written here and always reads; a sent one is judged first.
  if (split_state(body).state) {
    if (Status checked = check_state(db, session.state); !checked.ok()) return checked.error();
  }
  if (Status written = write_session(db, session); !written.ok()) return written.error();
  return research_session_to_json(session);
}

Result<std::string> handle_research_session_update(const std::filesystem::path& db,
                                                   std::string_view body) {
  // The id is read outside the state, so an "id" inside the state can never pick the row to
  // update.
  const std::string id = json_get_string(split_state(body).outside, "id").value_or("");
  if (id.empty()) return core_error_other("research session id is required");
  const ResearchSessionPatch patch = research_session_patch_from_json(body);
  // A bad state is refused before the stored row is read, so it fails even for an id that does not
  // exist.
  if (patch.state) {
    if (Status checked = check_state(db, *patch.state); !checked.ok()) return checked.error();
  }
  // The stored row round-trips through the get route's JSON and research_session_from_json, so
  // only members that SESSION_OBJECT_SQL emits survive into the rewritten row.
  auto stored = handle_research_session_get(db, id);
  if (!stored.ok()) return stored.error();
  if (*stored == "null") return core_error_other("research session not found: " + id);
  const ResearchSession session =
      research_session_apply_patch(research_session_from_json(*stored), patch);
  if (Status written = write_session(db, session); !written.ok()) return written.error();
  return research_session_to_json(session);
}

// Steps of one session in index order, ties broken by creation time; an unknown session gives [].
Result<std::string> handle_research_steps_list(const std::filesystem::path& db,
                                               std::string_view session_id) {
  auto listed = sqlite_query(
      db, sql_statement(
              "SELECT COALESCE(json_group_array(json_object('id', id, 'sessionId', session_id, "
              "'index', step_index, 'action', action, 'think', think, 'inputJson', input_json, "
              "'outputJson', output_json, 'createdAt', created_at)), '[]') FROM (SELECT * FROM "
              "research_steps WHERE session_id = ? ORDER BY step_index ASC, created_at ASC);",
              {session_id}));
  if (!listed.ok()) return listed.error();
  return listed->value_or("[]");
}

Result<std::string> handle_research_step_append(const std::filesystem::path& db,
                                                std::string_view body) {
  const ResearchStep step = research_step_from_json(body);
  // INSERT OR REPLACE replaces a conflicting row instead of failing, so re-sending a step rewrites
  // it.
  const std::string sql = sql_statement(
      "INSERT OR REPLACE INTO research_steps (id, session_id, step_index, action, think, "
      "input_json, output_json, created_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?);",
      {step.id, step.session_id, step.index, step.action, step.think, step.input_json,
       step.output_json, step.created_at});
  if (Status written = sqlite_exec(db, sql); !written.ok()) return written.error();
  return research_step_to_json(step);
}

Result<std::string> handle_research_steps_clear(const std::filesystem::path& db,
                                                std::string_view body) {
  // An empty or absent sessionId is refused, so this never deletes steps of the session with the
  // empty id.
  const std::string session_id = json_get_string(body, "sessionId").value_or("");
  if (session_id.empty()) return core_error_other("missing sessionId");
  if (Status cleared = sqlite_exec(
          db, sql_statement("DELETE FROM research_steps WHERE session_id = ?;", {session_id}));
      !cleared.ok()) {
    return cleared.error();
  }
  // Replies ok even when no step matched.
  return std::string("{\"ok\":true}");
}

}  // namespace tandrel
