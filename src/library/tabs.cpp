/*
 * Keeps the front end's open tabs in tab_sessions. tab_sessions_from_json turns an array body into
 * TabSession values, handle_tabs_save replaces the table with them in one batch, and
 * tab_sessions_to_json answers with the parsed tabs. The list route builds its JSON in SQL with
 * the same key names and turns the integer flags into JSON booleans.
 */
#include "library/tabs.h"

#include "base/text.h"
#include "core/db.h"
#include "core/db_script.h"
#include "core/json.h"
#include "library/body_fields.h"

namespace tandrel {

std::vector<TabSession> tab_sessions_from_json(std::string_view body) {
  const std::string_view text = trim_white_space(body);
  // Anything that is not bracketed after trimming gives no tab, and a save of no tabs leaves the
  // table empty.
  if (text.size() < 2 || text.front() != '[' || text.back() != ']') return {};
  std::vector<TabSession> tabs;
  for (std::string_view object : json_split_objects(text.substr(1, text.size() - 2))) {
    std::optional<std::string> id = json_get_string(object, "id");
    // An object without a string id, or with an empty one, is skipped, so its position in the body
    // is lost.
    if (!id || id->empty()) continue;
    TabSession tab;
    tab.id = std::move(*id);
    if (auto v = json_get_string(object, "url")) tab.url = std::move(*v);
    if (auto v = json_get_string(object, "title")) tab.title = std::move(*v);
    tab.incognito = body_flag_is_true(object, "incognito");
    tab.active = body_flag_is_true(object, "active");
    // The clock is read separately for each missing time, so two tabs without times may get
    // different values.
    tab.created_at = json_get_i64(object, "createdAt").value_or(now_unix_ms());
    tab.last_access_at = json_get_i64(object, "lastAccessAt").value_or(now_unix_ms());
    if (auto v = json_get_string(object, "workspaceId")) tab.workspace_id = std::move(*v);
    if (auto v = json_get_string(object, "profileId")) tab.profile_id = std::move(*v);
    tabs.push_back(std::move(tab));
  }
  return tabs;
}

std::string tab_sessions_to_json(const std::vector<TabSession>& tabs) {
  std::string out = "[";
  for (const TabSession& tab : tabs) {
    // A size above 1 means an object already follows the opening bracket, so a comma is needed.
    if (out.size() > 1) out += ',';
    out += "{\"id\":\"" + json_escape(tab.id) + "\",\"url\":\"" + json_escape(tab.url) +
           "\",\"title\":\"" + json_escape(tab.title) +
           "\",\"incognito\":" + (tab.incognito ? "true" : "false") +
           ",\"active\":" + (tab.active ? "true" : "false") +
           ",\"createdAt\":" + std::to_string(tab.created_at) +
           ",\"lastAccessAt\":" + std::to_string(tab.last_access_at) + ",\"workspaceId\":\"" +
           json_escape(tab.workspace_id) + "\",\"profileId\":\"" + json_escape(tab.profile_id) +
           "\"}";
  }
  out += ']';
  return out;
}

Result<std::string> handle_tabs_list(const std::filesystem::path& db) {
  // Oldest createdAt first; only a stored 1 reads as true for incognito and active.
  Result<std::optional<std::string>> list = sqlite_query(
      db,
      "SELECT COALESCE(json_group_array(json_object('id', id, 'url', url, 'title', title, "
      "'incognito', json(CASE WHEN incognito = 1 THEN 'true' ELSE 'false' END), 'active', "
      "json(CASE WHEN active = 1 THEN 'true' ELSE 'false' END), 'createdAt', created_at, "
      "'lastAccessAt', last_access_at, 'workspaceId', workspace_id, 'profileId', profile_id)), "
      "'[]') FROM (SELECT * FROM tab_sessions ORDER BY created_at ASC);");
  if (!list.ok()) return list.error();
  return list->value_or("[]");
}

Result<std::string> handle_tabs_save(const std::filesystem::path& db, std::string_view body) {
  const std::vector<TabSession> tabs = tab_sessions_from_json(body);
  const std::int64_t saved_at = now_unix_ms();
  // One transaction: a save that fails part-way (a repeated id) leaves the earlier set whole
  // instead of an emptied or half-written table.
  std::string script = "BEGIN;\nDELETE FROM tab_sessions;\n";
  for (const TabSession& tab : tabs) {
    // Every row gets the same updated_at, the moment of this save.
    script += sql_statement(
        "INSERT INTO tab_sessions (id, profile_id, workspace_id, url, title, incognito, active, "
        "created_at, last_access_at, updated_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?);",
        {tab.id, tab.profile_id, tab.workspace_id, tab.url, tab.title, tab.incognito ? 1 : 0,
         tab.active ? 1 : 0, tab.created_at, tab.last_access_at, saved_at});
    script += '\n';
  }
  script += "COMMIT;\n";
  // The whole script, BEGIN to COMMIT, goes to sqlite_exec_batch in one call, so every delete and
  // insert belongs to the one transaction.
  const Status written = sqlite_exec_batch(db, script);
  if (!written.ok()) return written.error();
  return tab_sessions_to_json(tabs);
}

}  // namespace tandrel
