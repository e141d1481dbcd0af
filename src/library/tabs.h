// library/tabs.h: the front end's open tabs (table tab_sessions). A save replaces the whole
// stored set with the tabs of its body in one sqlite3 child and one transaction; a body
// that yields no tab empties the table.
#pragma once
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace tandrel {

struct TabSession {
  std::string id;
  std::string url = "about:blank";
  std::string title = "New Tab";
  bool incognito = false;
  bool active = false;
  std::int64_t created_at = 0;
  std::int64_t last_access_at = 0;
  std::string workspace_id = "workspace-default";
  std::string profile_id = "profile-default";
};

// The tabs of a body that is, trimmed, an array text: its top-level objects in order, each
// without a non-empty string id dropped; missing values take their defaults (the times the
// clock, read for each one). Anything else gives no tab. Never fails.
std::vector<TabSession> tab_sessions_from_json(std::string_view body);
// The JSON array of the tabs, keys in the fixed order.
std::string tab_sessions_to_json(const std::vector<TabSession>& tabs);

// Every stored tab, oldest createdAt first. Sql errors pass on.
Result<std::string> handle_tabs_list(const std::filesystem::path& db);
// Replaces the stored set with the body's tabs and answers them as read, in body order.
// Two tabs with one id fail the save with the runner's error, and the stored set stays as
// it was (the save is one transaction).
Result<std::string> handle_tabs_save(const std::filesystem::path& db, std::string_view body);

}  // namespace tandrel
