#include "core/json_tree.h"

namespace tandrel {

nlohmann::json read_json_body(std::string_view body) {
  nlohmann::json value = nlohmann::json::parse(body, nullptr, false);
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

std::vector<std::string> json_string_items(const nlohmann::json::array_t& items) {
  std::vector<std::string> texts;
  for (const nlohmann::json& item : items) {
    if (item.is_string()) texts.push_back(item.get_ref<const std::string&>());
  }
  return texts;
}

std::string compact_json(const nlohmann::json& value) {
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace tandrel
