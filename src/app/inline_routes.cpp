#include "app/inline_routes.h"

#include "archive/base64.h"
#include "bt/magnet.h"
#include "core/http.h"
#include "core/json.h"
#include "core/routes.h"
#include "base/text.h"

namespace tandrel {
namespace {

// The member of that name of an object value, when it is a string.
const std::string* string_member(const nlohmann::json& value, const char* name) {
  if (!value.is_object()) return nullptr;
  const auto found = value.find(name);
  if (found == value.end() || !found->is_string()) return nullptr;
  return found->get_ptr<const std::string*>();
}

// The member of that name of an object value, when it is an array.
nlohmann::json::array_t* array_member(nlohmann::json& value, const char* name) {
  if (!value.is_object()) return nullptr;
  const auto found = value.find(name);
  if (found == value.end() || !found->is_array()) return nullptr;
  return found->get_ptr<nlohmann::json::array_t*>();
}

}  // namespace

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

std::string default_extract_dir() { return std::string(DEFAULT_EXTRACT_DIR); }

ExtractRequest read_extract_body(std::string_view body) {
  return ExtractRequest{
      json_get_string(body, "path").value_or(std::string()),
      json_get_string(body, "targetDir").value_or(default_extract_dir()),
  };
}

nlohmann::json read_json_body(std::string_view body) {
  nlohmann::json value = nlohmann::json::parse(body, nullptr, false);
  if (value.is_discarded()) return nullptr;
  return value;
}

EpubBuildRequest read_epub_build_body(std::string_view body) {
  nlohmann::json value = read_json_body(body);
  EpubBuildRequest request;
  const std::string* title = string_member(value, "title");
  request.title = title ? *title : std::string(DEFAULT_EPUB_TITLE);
  if (nlohmann::json::array_t* chapters = array_member(value, "chapters")) {
    request.chapter_items = std::move(*chapters);
  }
  return request;
}

DocxBuildRequest read_docx_build_body(std::string_view body) {
  nlohmann::json value = read_json_body(body);
  DocxBuildRequest request;
  const std::string* title = string_member(value, "title");
  request.title = title ? *title : std::string(DEFAULT_DOCX_TITLE);
  if (const nlohmann::json::array_t* paragraphs = array_member(value, "paragraphs")) {
    request.paragraphs = json_string_items(*paragraphs);
  }
  return request;
}

std::vector<std::string> json_string_items(const nlohmann::json::array_t& items) {
  std::vector<std::string> texts;
  for (const nlohmann::json& item : items) {
    if (item.is_string()) texts.push_back(item.get_ref<const std::string&>());
  }
  return texts;
}

std::string epub_build_reply_json(std::string_view book, std::size_t chapter_count) {
  nlohmann::json reply = nlohmann::json::object();
  reply["base64"] = base64_encode(book);
  reply["chapterCount"] = chapter_count;
  reply["ok"] = true;
  reply["size"] = book.size();
  return compact_json(reply);
}

std::string docx_build_reply_json(std::string_view document) {
  nlohmann::json reply = nlohmann::json::object();
  reply["base64"] = base64_encode(document);
  reply["ok"] = true;
  reply["size"] = document.size();
  return compact_json(reply);
}

std::string compact_json(const nlohmann::json& value) {
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace tandrel
