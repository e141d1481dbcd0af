#include "core/json_tree.h"

#include <utility>

#include "core/json.h"

namespace tandrel {
namespace {

std::size_t skip_json_blanks(std::string_view text, std::size_t at) {
  while (at < text.size() && std::string_view(" \t\n\r").find(text[at]) != std::string_view::npos) {
    ++at;
  }
  return at;
}

// The end of the one value (string, array, object or scalar) that starts at at; npos when the
// text ends first. Brackets inside strings do not count.
std::size_t json_value_end(std::string_view text, std::size_t at) {
  int depth = 0;
  bool in_string = false;
  for (; at < text.size(); ++at) {
    const char c = text[at];
    if (in_string) {
      if (c == '\\') {
        ++at;
      } else if (c == '"') {
        in_string = false;
        if (depth == 0) return at + 1;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      ++depth;
    } else if (c == ']' || c == '}') {
      if (depth == 0) return at;  // a scalar ends at the bracket that closes around it
      if (--depth == 0) return at + 1;
    } else if (depth == 0 && (c == ',' || skip_json_blanks(text, at) != at)) {
      return at;
    }
  }
  return std::string_view::npos;
}

// Whether text has a backslash, 'u', then d or D and one of 8 to f: the start of every
// escaped surrogate half, and of some texts that are none (an escaped backslash before
// "ud800"), which the copy keeps as they are.
bool may_hold_surrogate_escape(std::string_view text) {
  constexpr std::string_view start = "\\u";
  for (std::size_t at = text.find(start); at != std::string_view::npos;
       at = text.find(start, at + 1)) {
    if (at + 3 < text.size() && (text[at + 2] == 'd' || text[at + 2] == 'D') &&
        std::string_view("89abcdefABCDEF").find(text[at + 3]) != std::string_view::npos) {
      return true;
    }
  }
  return false;
}

}  // namespace

nlohmann::json read_json_body(std::string_view body) {
  // Only a body that holds an escaped surrogate half needs the copy without lone halves; a
  // body of several MiB is otherwise parsed where it lies.
  nlohmann::json value =
      may_hold_surrogate_escape(body)
          ? nlohmann::json::parse(without_lone_surrogate_escapes(body), nullptr, false)
          : nlohmann::json::parse(body, nullptr, false);
  if (value.is_discarded()) return nullptr;
  return value;
}

const std::string* json_string_member(const nlohmann::json& value, const char* name) {
  if (!value.is_object()) return nullptr;
  const auto found = value.find(name);
  if (found == value.end() || !found->is_string()) return nullptr;
  return found->get_ptr<const std::string*>();
}

nlohmann::json::array_t* json_array_member(nlohmann::json& value, const char* name) {
  if (!value.is_object()) return nullptr;
  const auto found = value.find(name);
  if (found == value.end() || !found->is_array()) return nullptr;
  return found->get_ptr<nlohmann::json::array_t*>();
}

std::vector<std::string> json_string_items(nlohmann::json::array_t&& items) {
  std::vector<std::string> texts;
  for (nlohmann::json& item : items) {
    if (item.is_string()) texts.push_back(std::move(item.get_ref<std::string&>()));
  }
  return texts;
}

std::string compact_json(const nlohmann::json& value) {
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::map<std::string, std::string_view> json_object_members(std::string_view text) {
  std::map<std::string, std::string_view> members;
  std::size_t at = skip_json_blanks(text, 0);
  if (at >= text.size() || text[at] != '{') return members;
  do {
    at = skip_json_blanks(text, at + 1);
    if (at >= text.size() || text[at] != '"') break;
    const std::size_t key_end = json_value_end(text, at);
    if (key_end == std::string_view::npos) break;
    const auto key = nlohmann::json::parse(text.substr(at, key_end - at), nullptr, false);
    at = skip_json_blanks(text, key_end);
    if (!key.is_string() || at >= text.size() || text[at] != ':') break;
    at = skip_json_blanks(text, at + 1);
    const std::size_t end = json_value_end(text, at);
    if (end == std::string_view::npos || end == at) break;
    members.emplace(key.get<std::string>(), text.substr(at, end - at));
    at = skip_json_blanks(text, end);
  } while (at < text.size() && text[at] == ',');
  return members;
}

}  // namespace tandrel
