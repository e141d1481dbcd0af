// DOCX paragraphs by substring scans over word/document.xml.
#include <algorithm>
#include <vector>

#include "archive/document_text.h"
#include "archive/epub_reader.h"
#include "base/text.h"

namespace tandrel {

namespace {

constexpr std::string_view DOCUMENT_ENTRY = "word/document.xml";
constexpr std::string_view PARAGRAPH_END = "</w:p>";
constexpr std::string_view TEXT_START = "<w:t";
constexpr std::string_view TEXT_END = "</w:t>";
constexpr std::string_view FALLBACK_OPEN = "<mc:Fallback";
constexpr std::string_view FALLBACK_CLOSE = "</mc:Fallback>";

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

// Appends the texts of piece's text elements to text; false when one is left open there.
bool append_runs(std::string_view piece, std::string& text) {
  std::size_t pos = 0;
  for (;;) {
    const std::size_t tag = find_text_tag(piece, pos);
    if (tag == std::string_view::npos) return true;
    const std::size_t gt = piece.find('>', tag);
    if (gt == std::string_view::npos) return false;
    const std::size_t close = piece.find(TEXT_END, gt + 1);
    if (close == std::string_view::npos) return false;
    text.append(piece.substr(gt + 1, close - gt - 1));
    pos = close + TEXT_END.size();
  }
}

// The text of a paragraph whose own content is pieces: the texts of its text elements
// joined with nothing between them, up to one left open.
std::string paragraph_text(const std::vector<std::string_view>& pieces) {
  std::string text;
  for (const std::string_view piece : pieces) {
    if (!append_runs(piece, text)) break;
  }
  // Single-level decoding: &amp; goes last, so "&amp;lt;" stays "&lt;".
  replace_all(text, "&lt;", "<");
  replace_all(text, "&gt;", ">");
  replace_all(text, "&quot;", "\"");
  replace_all(text, "&apos;", "'");
  replace_all(text, "&amp;", "&");
  return text;
}

// Walks word/document.xml paragraph by paragraph. A paragraph ends at its own "</w:p>": the
// paragraphs nested in it (a text box's w:txbxContent) are not part of its text and come
// right after it, and what an mc:Fallback holds is passed over, since it repeats the
// mc:Choice beside it (Word writes a text box as DrawingML and again as VML).
class ParagraphWalk {
 public:
  explicit ParagraphWalk(std::string_view document)
      : document_(document),
        starts_(document, "<w:p"),
        ends_(document.find(PARAGRAPH_END)),
        fallbacks_(document.find(FALLBACK_OPEN)) {}

  // Reads the next top-level paragraph from pos and those nested in it, in the order of
  // their start tags; false when the document holds no more whole paragraph. pos moves past
  // what was read.
  bool next(std::size_t& pos) {
    for (;;) {
      const std::size_t start = starts_.from(pos);
      const std::size_t fallback = next_fallback(pos);
      if (fallback < start) {
        pos = skip_fallback(fallback);
        if (pos == std::string_view::npos) return false;
        continue;
      }
      if (start == std::string_view::npos) return false;
      const std::size_t tag_end = document_.find('>', start);
      if (tag_end == std::string_view::npos) return false;
      pos = tag_end + 1;
      if (document_[tag_end - 1] == '/') continue;  // "<w:p .../>": no text
      count_ = 0;
      open_.clear();
      open_.push_back(add_paragraph());
      return read_nested(pos);
    }
  }

  std::size_t count() const { return count_; }
  const std::vector<std::string_view>& pieces(std::size_t i) const { return pieces_[i]; }

 private:
  // Reads from pos, just after the start tag of the paragraph open_ holds, to its end.
  bool read_nested(std::size_t& pos) {
    for (;;) {
      const std::size_t end = next_end(pos);
      if (end == std::string_view::npos) return false;
      const std::size_t start = starts_.from(pos);
      const std::size_t fallback = next_fallback(pos);
      const std::size_t at = std::min({end, start, fallback});
      if (at > pos) pieces_[open_.back()].push_back(document_.substr(pos, at - pos));
      if (at == end) {
        pos = end + PARAGRAPH_END.size();
        open_.pop_back();
        if (open_.empty()) return true;
      } else if (at == fallback) {
        pos = skip_fallback(fallback);
        if (pos == std::string_view::npos) return false;
      } else {
        const std::size_t tag_end = document_.find('>', start);
        if (tag_end == std::string_view::npos) return false;
        pos = tag_end + 1;
        if (document_[tag_end - 1] != '/') open_.push_back(add_paragraph());
      }
    }
  }

  std::size_t add_paragraph() {
    if (count_ == pieces_.size()) pieces_.emplace_back();
    pieces_[count_].clear();
    return count_++;
  }

  std::size_t next_end(std::size_t pos) {
    if (ends_ != std::string_view::npos && ends_ < pos) ends_ = document_.find(PARAGRAPH_END, pos);
    return ends_;
  }

  std::size_t next_fallback(std::size_t pos) {
    if (fallbacks_ != std::string_view::npos && fallbacks_ < pos) {
      fallbacks_ = document_.find(FALLBACK_OPEN, pos);
    }
    return fallbacks_;
  }

  // The position after the mc:Fallback that opens at open, fallbacks nested in it counted;
  // npos when it is not closed.
  std::size_t skip_fallback(std::size_t open) const {
    std::size_t depth = 0;
    std::size_t pos = open;
    for (;;) {
      const std::size_t next_open = document_.find(FALLBACK_OPEN, pos);
      const std::size_t next_close = document_.find(FALLBACK_CLOSE, pos);
      if (next_open < next_close) {
        const std::size_t tag_end = document_.find('>', next_open);
        if (tag_end == std::string_view::npos) return tag_end;
        pos = tag_end + 1;
        if (document_[tag_end - 1] != '/') ++depth;
        if (depth == 0) return pos;  // a self-closing fallback holds nothing
        continue;
      }
      if (next_close == std::string_view::npos) return next_close;
      pos = next_close + FALLBACK_CLOSE.size();
      if (depth <= 1) return pos;
      --depth;
    }
  }

  std::string_view document_;
  StartTagFinder starts_;
  std::size_t ends_;
  std::size_t fallbacks_;
  // The paragraphs read by the last next(), each its own content's pieces; kept with their
  // capacity, so a long document allocates for them once.
  std::vector<std::vector<std::string_view>> pieces_;
  std::size_t count_ = 0;
  std::vector<std::size_t> open_;  // the paragraphs open at the walk's place, innermost last
};

}  // namespace

DocumentText docx_text_from_xml(std::string_view document) {
  DocumentText result;
  std::size_t output_chars = 0;
  std::size_t rest = 0;
  ParagraphWalk walk(document);
  while (walk.next(rest)) {
    for (std::size_t i = 0; i < walk.count(); ++i) {
      const std::string text = paragraph_text(walk.pieces(i));
      if (trim_white_space(text).empty()) continue;
      const std::size_t chars = count_chars(text);
      if (output_chars + chars > DOCUMENT_TEXT_MAX_CHARS) {
        result.truncated = true;
        return result;
      }
      result.text += text;
      result.text += '\n';
      output_chars += chars + 1;
    }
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
