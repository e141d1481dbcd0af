// readers/document_text.h: the plain text of office documents for the reader: the
// paragraphs of a DOCX document, and the first worksheet of an XLSX workbook as rows of
// tab-separated cells.
//
// The XML is scanned as text with fixed, case-sensitive substrings, never parsed; the rules
// below are the whole of it, blind spots included. Each part read is capped at
// OFFICE_XML_MAX_BYTES and the text stops before it passes DOCUMENT_TEXT_MAX_CHARS. Every
// call opens the file, or reads the zip a reading session holds open; no database is touched.
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "archive/reader_limits.h"
#include "base/result.h"

namespace tandrel {

class ReadingSession;

// Cap of word/document.xml, xl/sharedStrings.xml and xl/worksheets/sheet1.xml.
inline constexpr std::uint64_t OFFICE_XML_MAX_BYTES = 8'388'608;

struct DocumentText {
  std::string text;
  bool truncated = false;
};

// The next start tag of one element from a position that only moves on, in both the forms
// "<name " and "<name>", in document order. One scan finds either form, stopping only at
// '<' and comparing the few bytes after it in place; the place found is kept until the scan
// passes it.
class StartTagFinder {
 public:
  // open is "<" and the element's name, a text that outlives the finder (a literal).
  StartTagFinder(std::string_view text, std::string_view open) : text_(text), open_(open) {}
  // The first start tag at or after pos; pos never moves back from one call to the next.
  std::size_t from(std::size_t pos) {
    if (!searched_ || (next_ != std::string_view::npos && next_ < pos)) {
      next_ = find(pos);
      searched_ = true;
    }
    return next_;
  }

 private:
  std::size_t find(std::size_t pos) const {
    const char* data = text_.data();
    const std::size_t size = text_.size();
    const std::size_t n = open_.size();
    while (pos < size) {
      const void* lt = std::memchr(data + pos, '<', size - pos);
      if (lt == nullptr) break;
      const std::size_t at = static_cast<std::size_t>(static_cast<const char*>(lt) - data);
      if (size - at > n) {
        std::size_t i = 1;
        while (i < n && data[at + i] == open_[i]) ++i;
        if (i == n && (data[at + n] == ' ' || data[at + n] == '>')) return at;
      }
      pos = at + 1;
    }
    return std::string_view::npos;
  }

  std::string_view text_;
  std::string_view open_;
  std::size_t next_ = std::string_view::npos;
  bool searched_ = false;
};

// Unicode scalar values in valid UTF-8 text.
std::size_t count_chars(std::string_view text);

// The reply of both routes, {"ok":true,"text":...,"truncated":...}; should writing it fail,
// the object {"error": failure}.
std::string document_text_json(const DocumentText& document, std::string_view failure);

// --- DOCX -------------------------------------------------------------------------------

// The text of a word/document.xml text. Paragraphs start at the earliest "<w:p " or "<w:p>"
// of the rest and end at their own "</w:p>": a paragraph nested in another (a text box's
// w:txbxContent) is no part of the outer one's text and is read as a paragraph of its own
// right after it, and what an mc:Fallback holds is passed over (it repeats its mc:Choice). A
// paragraph's text is the texts of its "<w:t>" and "<w:t ...>" elements with the five named
// entities decoded once (&amp; last). A paragraph that is blank after trimming adds nothing;
// another adds itself untrimmed and a line feed, unless the text would pass the cap, where
// reading stops. truncated: reading stopped at the cap (also when the first paragraph alone
// is over it).
DocumentText docx_text_from_xml(std::string_view document);

// GET /ude/docx/text. Fails with "path required" or as read_zip_entry_text
// (archive/epub_reader.h) for word/document.xml.
Result<std::string> handle_ude_docx_text(std::string_view path);
Result<std::string> handle_ude_docx_text(ReadingSession& session, std::string_view path);

// --- XLSX -------------------------------------------------------------------------------

// The rows of a worksheet text: each "<row " or "<row>" (the earlier of the two, so both
// forms read in document order) to "</row>" with cells, "<c " or "<c>" to "</c>" (or a
// self-closing "<c .../>", an empty field), gives its cells' "<v>" values joined by tabs
// and a line feed; a cell holding t="s" takes the shared string its value indexes (the
// empty text when the index is not valid), and an inline-string cell (t="inlineStr" in its
// start tag) the joined texts of the "<t" elements of its "<is>". Shared strings come from
// the "<si>" items of shared_strings, each the joined texts of its "<t" elements; entities
// stay as written. Reading stops before the text's characters plus the row's value bytes
// would pass the cap. truncated: reading stopped at the cap (also when the first row alone
// is over it).
DocumentText xlsx_text_from_xml(std::string_view shared_strings, std::string_view sheet);

// GET /ude/xlsx/text. Fails with "path required" or as read_zip_entry_text
// (archive/epub_reader.h) for xl/worksheets/sheet1.xml; shared strings that are missing or
// cannot be read count as none.
Result<std::string> handle_ude_xlsx_text(std::string_view path);
Result<std::string> handle_ude_xlsx_text(ReadingSession& session, std::string_view path);

}  // namespace tandrel
