// app/inline_routes.h: the two routes the router answers with its own code instead of a
// handler of another module: GET /health and GET /ude/bt/parse.
//
// Neither touches the database, and neither reports malformed input as an error: a link
// that is not a magnet link parses to null. Replies built as value trees are written
// compactly with their keys in byte order and never fail on text that is not UTF-8.
#pragma once
#include <string>
#include <string_view>

#include "core/server.h"

namespace tandrel {

// GET /health: 200 {"ok":true,"service":"tandrel-core","version":"{}","databasePath":"{}"},
// in that key order, the path read as UTF-8 with U+FFFD for what is not. Never fails.
std::string handle_health(const CoreState& state);

// GET /ude/bt/parse: 200 {"parsed": the link's JSON or null} for the uri parameter (the
// empty text when missing). Never fails; an unacceptable link is an ordinary null.
std::string handle_ude_bt_parse(std::string_view query);

}  // namespace tandrel
