// DOCX paragraphs by substring scans over word/document.xml.
#include <algorithm>

#include "base/text.h"
#include "readers/document_text.h"
#include "readers/epub_reader.h"

namespace tandrel {

namespace {

constexpr std::string_view DOCUMENT_ENTRY = "word/document.xml";
constexpr std::string_view PARAGRAPH_END = "</w:p>";
constexpr std::string_view TEXT_START = "<w:t";
constexpr std::string_view TEXT_END = "</w:t>";

void replace_all(std::string& text, std::string_view from, std::string_view to) {
  std::string out;
  std::size_t at = 0;
  for (;;) {
    const std::size_t found = text.find(from, at);
    if (found == std::string::npos) break;
    out.append(text, at, found - at);
    out.append(to);
    at = found + from.size();
  }
  if (at == 0) return;
  out.append(text, at, std::string::npos);
  text = std::move(out);
}

// The next "<w:t>" or "<w:t ..." start tag from pos; other names that begin with w:t
// (w:tab, w:tbl, w:tc, w:tr) are passed over.
std::size_t find_text_tag(std::string_view body, std::size_t pos) {
  for (std::size_t at = body.find(TEXT_START, pos); at != std::string_view::npos;
       at = body.find(TEXT_START, at + 1)) {
    const std::size_t next = at + TEXT_START.size();
    if (next < body.size() && (body[next] == '>' || body[next] == ' ')) return at;
  }
  return std::string_view::npos;
}

std::string paragraph_text(std::string_view body) {
  std::string text;
  std::size_t pos = 0;
  for (;;) {
    const std::size_t tag = find_text_tag(body, pos);
    if (tag == std::string_view::npos) break;
    const std::size_t gt = body.find('>', tag);
    if (gt == std::string_view::npos) break;
    const std::size_t close = body.find(TEXT_END, gt + 1);
    if (close == std::string_view::npos) break;
    text.append(body.substr(gt + 1, close - gt - 1));
    pos = close + TEXT_END.size();
  }
  // Single-level decoding: &amp; goes last, so "&amp;lt;" stays "&lt;".
  replace_all(text, "&lt;", "<");
  replace_all(text, "&gt;", ">");
  replace_all(text, "&quot;", "\"");
  replace_all(text, "&apos;", "'");
  replace_all(text, "&amp;", "&");
  return text;
}

}  // namespace

DocumentText docx_text_from_xml(std::string_view document) {
  DocumentText result;
  std::size_t output_chars = 0;
  std::size_t rest = 0;
  StartTagFinder paragraphs(document, "<w:p");
  for (;;) {
    const std::size_t start = paragraphs.from(rest);
    if (start == std::string_view::npos) break;
    const std::size_t end = document.find(PARAGRAPH_END, start);
    if (end == std::string_view::npos) break;
    const std::string text = paragraph_text(document.substr(start, end - start));
    if (!trim_white_space(text).empty()) {
      const std::size_t chars = count_chars(text);
      if (output_chars + chars > DOCUMENT_TEXT_MAX_CHARS) {
        result.truncated = true;
        break;
      }
      result.text += text;
      result.text += '\n';
      output_chars += chars + 1;
    }
    rest = end + PARAGRAPH_END.size();
  }
  return result;
}

Result<std::string> handle_ude_docx_text(std::string_view path) {
  if (path.empty()) return core_error_other("path required");
  auto document = read_zip_entry_text(path, DOCUMENT_ENTRY, OFFICE_XML_MAX_BYTES);
  if (!document.ok()) return document.error();
  return document_text_json(docx_text_from_xml(*document), "docx text serialization failed");
}

}  // namespace tandrel
