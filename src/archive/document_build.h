// archive/document_build.h: EPUB 3 books and DOCX documents built in memory from posted
// texts, for the export routes POST /ude/epub/build and /ude/docx/build.
//
// Both packages are zip files whose entries have fixed names, order, methods, texts and
// times (1980-01-01 00:00:00, the earliest a zip can hold), so two builds of the same input
// differ only in the EPUB's identifier and modified time. The EPUB's "mimetype" entry is
// stored, first; every other entry is deflated. Characters that XML 1.0 forbids are left
// out of every posted text before it is used, so a built file opens in every reader. Nothing is written to disk and no database
// is touched. A failure of the zip writer is CoreError::other with the writer's text, and
// nothing of the partial package is returned.
#pragma once
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.h"

namespace tandrel {

// The book title used when the posted one is blank, the navigation title, the language.
inline constexpr std::string_view EPUB_UNTITLED = "未命名";
inline constexpr std::string_view EPUB_NAV_TITLE = "目錄";
inline constexpr std::string_view EPUB_LANGUAGE = "zh-Hant";

struct EpubChapterInput {
  std::string title;
  std::string content;  // plain text; each non-blank line becomes a paragraph
};

// The two clock readings of a book: the identifier's milliseconds and the modified time's
// seconds since 1970 (0 for a clock before 1970).
struct EpubStamp {
  std::int64_t identifier_ms = 0;
  std::int64_t modified_s = 0;
};

// --- Texts ------------------------------------------------------------------------------

// '&' first, then '<', '>', '"' and '\'' as the five XML entity references.
std::string xml_escape(std::string_view text);

// The UTF-8 text without the characters XML 1.0 forbids: the controls U+0000 to U+001F but
// tab, line feed and carriage return, and U+FFFE and U+FFFF.
std::string without_xml_forbidden_characters(std::string_view text);

// The next line of text from pos (split at line feeds) that is not blank once trimmed,
// trimmed; pos moves past it. Nothing when no such line is left.
std::optional<std::string_view> next_trimmed_line(std::string_view text, std::size_t& pos);
// Appends "<p>{escaped line}</p>" for each of those lines from pos to out.
void append_xhtml_paragraphs(std::string& out, std::string_view text, std::size_t pos = 0);
// The paragraphs of the whole text; the empty text when no line is blank-free.
std::string text_to_xhtml_paragraphs(std::string_view text);

// A chapter from an object whose "title" and "content" are both strings; else nothing.
std::optional<EpubChapterInput> epub_chapter_input_from_json(const nlohmann::json& value);

// "YYYY-MM-DDTHH:MM:SSZ" of seconds since 1970 (UTC, proleptic Gregorian).
std::string utc_timestamp_text(std::int64_t seconds);

// The part texts, as they go into the packages.
std::string epub_package_document(std::string_view book_title,
                                  const std::vector<EpubChapterInput>& chapters,
                                  const EpubStamp& stamp);
std::string epub_nav_document(const std::vector<EpubChapterInput>& chapters);
std::string epub_chapter_document(const EpubChapterInput& chapter);
// "chapter-{n:04}.xhtml", n counted from 1.
std::string epub_chapter_file_name(std::size_t n);
std::string docx_document_part(std::string_view title, const std::vector<std::string>& paragraphs);

// --- Packages ---------------------------------------------------------------------------

// The EPUB of the chapters (at least one, as the route sends), stamped with the clock read
// twice. The title is used untrimmed unless it trims to empty, where EPUB_UNTITLED is used.
// Both builders take their texts through without_xml_forbidden_characters first.
Result<std::string> build_epub(std::string_view title,
                               const std::vector<EpubChapterInput>& chapters);
Result<std::string> build_epub(std::string_view title,
                               const std::vector<EpubChapterInput>& chapters,
                               const EpubStamp& stamp);

// The DOCX of a heading paragraph with the title (as given) and one Body paragraph per
// text, empty texts included.
Result<std::string> build_docx(std::string_view title, const std::vector<std::string>& paragraphs);

}  // namespace tandrel
