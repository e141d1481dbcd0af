// core/json_tree.h: small helpers over nlohmann::json value trees, for the routes that read
// a body as real JSON and write replies as value trees.
//
// Nothing here fails: a body that does not parse reads as null, a member of the wrong type
// reads as missing, and a reply is written whatever its texts hold.
#pragma once
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace tandrel {

// The body as a JSON value tree; a body that is not valid JSON reads as null. A lone
// surrogate half escaped in a string is dropped, as the flat scanner drops it, and the rest
// is read. Every reader of a request body as a JSON document reads it through here.
nlohmann::json read_json_body(std::string_view body);

// The member of that name of an object value when it is a string; null otherwise.
const std::string* json_string_member(const nlohmann::json& value, const char* name);

// The member of that name of an object value when it is an array; null otherwise.
nlohmann::json::array_t* json_array_member(nlohmann::json& value, const char* name);

// The string items of a JSON array, in order, moved out of it; every other item is skipped.
std::vector<std::string> json_string_items(nlohmann::json::array_t&& items);

// The top-level members of an object text, each key (unescaped) with its value's raw text,
// so a caller can read some members with the value tree and keep others byte for byte. Made
// for the compact text SQLite writes: the list ends where the text stops being an object of
// members, a repeated key keeps its first value, and nothing is validated beyond that.
std::map<std::string, std::string_view> json_object_members(std::string_view text);

// A value tree as compact JSON text, keys in byte order; invalid UTF-8 in its texts becomes
// U+FFFD.
std::string compact_json(const nlohmann::json& value);

}  // namespace tandrel
