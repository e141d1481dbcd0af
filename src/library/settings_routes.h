// library/settings_routes.h: GET /settings/get and POST /settings/update, over the settings
// row 'app'. The read answers the stored text as it is; only an update reads, normalises
// and rewrites the whole document (extra members of the stored text survive it).
#pragma once
#include <filesystem>
#include <string>
#include <string_view>

#include "base/result.h"

namespace tandrel {

// The stored document text unchanged, or the default document when there is no row or its
// value is empty or NULL. Fails with the runner's Sql error.
Result<std::string> handle_settings_get(const std::filesystem::path& db);

// The stored document (or the default) with the body applied, stored whole with the time of
// the update; answers the new document text. Fails with the runner's Sql error, and then
// the row is as it was.
Result<std::string> handle_settings_update(const std::filesystem::path& db, std::string_view body);

}  // namespace tandrel
