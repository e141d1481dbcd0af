/*
 * Reads the two export bodies with the json_tree helpers, falling back to the default titles and
 * empty lists when members are absent or of the wrong type. Each handler then runs its builder and
 * wraps the bytes as base64 in a compact reply. The EPUB route filters chapter items through
 * usable_chapters before building, so a body with no usable chapter fails before any zip work; the
 * DOCX route has no such check.
 */
#include "archive/document_build_routes.h"

#include <utility>

#include "archive/base64.h"
#include "archive/document_build.h"
#include "core/json_tree.h"

namespace tandrel {

EpubBuildRequest read_epub_build_body(std::string_view body) {
  nlohmann::json value = read_json_body(body);
  EpubBuildRequest request;
  const std::string* title = json_string_member(value, "title");
  request.title = title ? *title : std::string(DEFAULT_EPUB_TITLE);
  if (nlohmann::json::array_t* chapters = json_array_member(value, "chapters")) {
    // The array is moved out of the parsed value, which is not used again; items stay raw JSON
    // until handle_ude_epub_build checks them.
    request.chapter_items = std::move(*chapters);
  }
  return request;
}

DocxBuildRequest read_docx_build_body(std::string_view body) {
  nlohmann::json value = read_json_body(body);
  DocxBuildRequest request;
  const std::string* title = json_string_member(value, "title");
  request.title = title ? *title : std::string(DEFAULT_DOCX_TITLE);
  if (nlohmann::json::array_t* paragraphs = json_array_member(value, "paragraphs")) {
    request.paragraphs = json_string_items(std::move(*paragraphs));
  }
  return request;
}

std::string epub_build_reply_json(std::string_view book, std::size_t chapter_count) {
  nlohmann::json reply = nlohmann::json::object();
  reply["base64"] = base64_encode(book);
  reply["chapterCount"] = chapter_count;
  reply["ok"] = true;
  // size is the byte count before encoding, e.g. a 3-byte book gives four base64 characters and
  // size 3.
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

Result<std::string> handle_ude_epub_build(std::string_view body) {
  const EpubBuildRequest request = read_epub_build_body(body);
  auto chapters = usable_chapters(request.chapter_items, epub_chapter_input_from_json);
  if (!chapters.ok()) return chapters.error();
  auto book = build_epub(request.title, *chapters);
  if (!book.ok()) return book.error();
  // The count is of usable chapters, not of posted items.
  return epub_build_reply_json(*book, chapters->size());
}

Result<std::string> handle_ude_docx_build(std::string_view body) {
  const DocxBuildRequest request = read_docx_build_body(body);
  auto document = build_docx(request.title, request.paragraphs);
  if (!document.ok()) return document.error();
  return docx_build_reply_json(*document);
}

}  // namespace tandrel
