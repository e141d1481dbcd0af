/*
 * Builds the reply text of the two routes answered in place. Health escapes the version and the
 * database path into a fixed JSON string. The magnet parse reads the uri query value, parses it,
 * and serializes either the link's JSON or null under "parsed".
 */
#include "app/inline_routes.h"

#include "bt/magnet.h"
#include "core/http.h"
#include "core/json.h"
#include "core/json_tree.h"
#include "core/routes.h"
#include "base/text.h"

namespace tandrel {

std::string handle_health(const CoreState& state) {
  const std::string body = R"({"ok":true,"service":"tandrel-core","version":")" +
                           json_escape(state.version) + R"(","databasePath":")" +
                           json_escape(utf8_lossy(state.database_path.string())) + R"("})";
  return build_http_reply(200, body);
}

std::string handle_ude_bt_parse(std::string_view query) {
  const std::string uri = query_param(query, "uri").value_or(std::string());
  const std::optional<MagnetLink> link = parse_magnet_link(uri);
  nlohmann::json reply = nlohmann::json::object();
  reply["parsed"] = link ? magnet_link_to_json(*link) : nlohmann::json(nullptr);
  return build_http_reply(200, compact_json(reply));
}

}  // namespace tandrel
