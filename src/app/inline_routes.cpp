#include "app/inline_routes.h"

#include "archive/base64.h"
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

std::string default_extract_dir() { return std::string(DEFAULT_EXTRACT_DIR); }

ExtractRequest read_extract_body(std::string_view body) {
  return ExtractRequest{
      json_get_string(body, "path").value_or(std::string()),
      json_get_string(body, "targetDir").value_or(default_extract_dir()),
  };
}

EpubBuildRequest read_epub_build_body(std::string_view body) {
  nlohmann::json value = read_json_body(body);
  EpubBuildRequest request;
  const std::string* title = json_string_member(value, "title");
  request.title = title ? *title : std::string(DEFAULT_EPUB_TITLE);
  if (nlohmann::json::array_t* chapters = json_array_member(value, "chapters")) {
    request.chapter_items = std::move(*chapters);
  }
  return request;
}

DocxBuildRequest read_docx_build_body(std::string_view body) {
  nlohmann::json value = read_json_body(body);
  DocxBuildRequest request;
  const std::string* title = json_string_member(value, "title");
  request.title = title ? *title : std::string(DEFAULT_DOCX_TITLE);
  if (const nlohmann::json::array_t* paragraphs = json_array_member(value, "paragraphs")) {
    request.paragraphs = json_string_items(*paragraphs);
  }
  return request;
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

}  // namespace tandrel
