// library/remote_ops.h: the remote ops store: one document the front end posts (the
// manifest), kept whole with its sequence and the time it was stored. The service never
// looks inside the manifest. A save whose positive sequence is not newer than the stored one
// is not applied.
#pragma once
#include <filesystem>
#include <string>
#include <string_view>

#include "base/result.h"

namespace tandrel {

// GET /content/remote-ops/manifest: the stored text, trimmed, or the text null.
Result<std::string> handle_content_remote_ops_manifest(const std::filesystem::path& db);
// GET /content/remote-ops/meta: {"sequence":N,"syncedAt":N}.
Result<std::string> handle_content_remote_ops_meta(const std::filesystem::path& db);
// POST /content/remote-ops/save: stores the whole body when its "sequence" is 0 or less
// (absent included) or newer than the stored one; replies the stored manifest either way.
Result<std::string> handle_content_remote_ops_save(const std::filesystem::path& db,
                                                   std::string_view body);

}  // namespace tandrel
