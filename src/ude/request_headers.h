// ude/request_headers.h: the extra request headers of a download task (cookies, referer,
// authorisation) from the create body to the row and back to a restarted worker. They are
// stored as JSON object text in ude_tasks.request_headers_json.
//
// Every way in passes through sanitize_request_headers, so no stored or sent header holds a
// control character that could end a header line early (no header injection). Bad headers
// never fail a request: they are dropped pair by pair, or all at once when the text cannot
// be read.
#pragma once
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "base/result.h"

namespace tandrel {

// Header name to header value; what the HTTP runner and the download receive.
using RequestHeaders = std::map<std::string, std::string>;

// The sanitised "headers" object of a create body. Empty when the body is not JSON, has no
// "headers" member at the top level, or that member is not an object. A lone surrogate
// half escaped in the body is dropped, not every header.
RequestHeaders request_headers_from_body(std::string_view body);

// The string members of object (member names in byte order, a repeated name keeping its
// last value); members of any other kind are skipped. Not sanitised.
RequestHeaders json_object_to_header_map(const nlohmann::json& object);

// A new map without the unusable pairs: names trimmed of Unicode white space, then a pair
// is dropped when its name is empty or holds a character below U+0020 or in U+007F..U+009F,
// or its value holds such a character other than tab. Values are kept unchanged. When two
// names trim to the same name, one of the two values survives.
RequestHeaders sanitize_request_headers(const RequestHeaders& headers);

// The map as one compact JSON object; "{}" when it is empty (or could not be written).
std::string request_headers_to_json(const RequestHeaders& headers);

// Stored header text back to a sanitised map: one JSON object, white space around it
// allowed, every member value a string. Empty for anything else (not JSON, not an object,
// one member that is not a string, text after the object). Never fails.
RequestHeaders parse_request_headers_json(std::string_view text);

// The same reading, with the reason when the text is not such an object: Other with the
// JSON reader's message, "invalid type: expected a map of headers" or "invalid type:
// expected a string value for header {}".
Result<RequestHeaders> read_request_headers_json(std::string_view text);

}  // namespace tandrel
