// app/inline_routes.h: the five routes the router answers with its own code instead of a
// handler of another module: GET /health, GET /ude/bt/parse, and the body reading and reply
// writing around the archive extraction and the EPUB and DOCX builds.
//
// None of them touches the database, and none reports malformed input as an error: a body
// that is not JSON reads as null and a link that is not a magnet link parses to null.
// Replies built as value trees are written compactly with their keys in byte order and
// never fail on text that is not UTF-8.
//
// The three POST routes are put together from the functions below once the archive and
// document code offers handle_ude_archive_extract, build_epub and build_docx:
//   extraction: read_extract_body, then handle_ude_archive_extract(path, target_dir);
//   EPUB: read_epub_build_body, usable_chapters(items, epub_chapter_input_from_json),
//         build_epub(title, chapters), epub_build_reply_json;
//   DOCX: read_docx_build_body, build_docx(title, paragraphs), docx_build_reply_json;
// each answered with reply_from_result.
#pragma once
#include <cstddef>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "archive/archive_extract.h"  // DEFAULT_EXTRACT_DIR
#include "base/result.h"
#include "core/server.h"

namespace tandrel {

inline constexpr std::string_view DEFAULT_EPUB_TITLE = "novel";
inline constexpr std::string_view DEFAULT_DOCX_TITLE = "chapter";

// GET /health: 200 {"ok":true,"service":"tandrel-core","version":"{}","databasePath":"{}"},
// in that key order, the path read as UTF-8 with U+FFFD for what is not. Never fails.
std::string handle_health(const CoreState& state);

// GET /ude/bt/parse: 200 {"parsed": the link's JSON or null} for the uri parameter (the
// empty text when missing). Never fails; an unacceptable link is an ordinary null.
std::string handle_ude_bt_parse(std::string_view query);

// The extraction target when the body names none: a new text "/tmp/ude-extracted".
std::string default_extract_dir();

struct ExtractRequest {
  std::string path;        // "path", the empty text when absent
  std::string target_dir;  // "targetDir"; default_extract_dir() when absent, null or no text
};
// The extraction body, read with the field scanner. A present empty targetDir stays empty.
ExtractRequest read_extract_body(std::string_view body);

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

}  // namespace tandrel
