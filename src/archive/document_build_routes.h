// archive/document_build_routes.h: POST /ude/epub/build and POST /ude/docx/build, the body
// reading and reply writing around the book and document builders (archive/document_build.h).
//
// Neither route touches the database or the disk, and neither reports a malformed body as
// an error: a body that is not JSON reads as null, so it builds from the defaults; a lone
// surrogate half escaped in a text is dropped and the rest is built. Replies
// are written compactly with their keys in byte order.
#pragma once
#include <cstddef>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.h"

namespace tandrel {

inline constexpr std::string_view DEFAULT_EPUB_TITLE = "novel";
inline constexpr std::string_view DEFAULT_DOCX_TITLE = "chapter";

struct EpubBuildRequest {
  std::string title;                      // "title" when a string, else "novel"
  nlohmann::json::array_t chapter_items;  // "chapters" when an array, in order; else empty
};
EpubBuildRequest read_epub_build_body(std::string_view body);

// The chapters to_chapter accepts among the items, in order (to_chapter gives an optional
// chapter for one item). Fails with Other "chapters required" when it accepts none.
template <class ToChapter>
auto usable_chapters(const nlohmann::json::array_t& items, ToChapter to_chapter) -> Result<
    std::vector<typename std::invoke_result_t<ToChapter&, const nlohmann::json&>::value_type>> {
  std::vector<typename std::invoke_result_t<ToChapter&, const nlohmann::json&>::value_type>
      chapters;
  for (const nlohmann::json& item : items) {
    auto chapter = to_chapter(item);
    if (chapter) chapters.push_back(std::move(*chapter));
  }
  if (chapters.empty()) return CoreError::other("chapters required");
  return chapters;
}

struct DocxBuildRequest {
  std::string title;                    // "title" when a string, else "chapter"
  std::vector<std::string> paragraphs;  // the strings of "paragraphs" when an array
};
DocxBuildRequest read_docx_build_body(std::string_view body);

// {"base64":...,"chapterCount":n,"ok":true,"size":n} of a built book's bytes.
std::string epub_build_reply_json(std::string_view book, std::size_t chapter_count);
// {"base64":...,"ok":true,"size":n} of a built document's bytes.
std::string docx_build_reply_json(std::string_view document);

// POST /ude/epub/build: read_epub_build_body, the chapters epub_chapter_input_from_json
// accepts, build_epub, epub_build_reply_json. Fails with "chapters required" before any
// build when no chapter is usable, or with the builder's error.
Result<std::string> handle_ude_epub_build(std::string_view body);

// POST /ude/docx/build: read_docx_build_body, build_docx, docx_build_reply_json. No member
// is needed; an empty body builds the heading alone. Fails with the builder's error.
Result<std::string> handle_ude_docx_build(std::string_view body);

}  // namespace tandrel
