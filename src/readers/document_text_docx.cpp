// DOCX paragraphs by substring scans over word/document.xml.
#include <algorithm>
#include <vector>

#include "base/text.h"
#include "readers/document_text.h"
#include "readers/epub_reader.h"
#include "readers/reading_session.h"

namespace tandrel {

namespace {

constexpr std::string_view DOCUMENT_ENTRY = "word/document.xml";
constexpr std::string_view PARAGRAPH_END = "</w:p>";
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

// Decodes the five named entities once: &amp; goes last, so "&amp;lt;" stays "&lt;".
void decode_entities(std::string& text) {
  if (text.find('&') == std::string::npos) return;
  replace_all(text, "&lt;", "<");
  replace_all(text, "&gt;", ">");
  replace_all(text, "&quot;", "\"");
  replace_all(text, "&apos;", "'");
  replace_all(text, "&amp;", "&");
}

// What a tag that the walk meets is to it.
enum class Tag { Other, ParagraphStart, ParagraphEnd, Text, Fallback };

// Word's paragraphs in one pass over the '<' of word/document.xml. A paragraph ends at its
// own "</w:p>": the paragraphs nested in it (a text box's w:txbxContent) are not part of its
// text and come right after it, and what an mc:Fallback holds is passed over, since it
// repeats the mc:Choice beside it (Word writes a text box as DrawingML and again as VML).
// A paragraph's text is its text elements' texts, each "<w:t>" or "<w:t ...>" to the next
// "</w:t>", joined; its own content is what lies outside the paragraphs nested in it and
// outside fallbacks, and a text element whose '>' or "</w:t>" is not in the same stretch of
// that content ends the reading of the paragraph's texts.
class ParagraphWalk {
 public:
  explicit ParagraphWalk(std::string_view document) : document_(document) {}

  // Reads the next top-level paragraph from pos and those nested in it, in the order of
  // their start tags; false when the document holds no more whole paragraph. pos moves past
  // what was read.
  bool next(std::size_t& pos) {
    count_ = 0;
    for (;;) {
      const std::size_t at = document_.find('<', pos);
      if (at == std::string_view::npos) return false;
      const Tag tag = tag_at(at);
      if (tag == Tag::Fallback) {
        pos = skip_fallback(at);
        if (pos == std::string_view::npos) return false;
        continue;
      }
      pos = at + 1;
      if (tag != Tag::ParagraphStart) continue;
      const std::size_t gt = document_.find('>', at);
      if (gt == std::string_view::npos) return false;
      pos = gt + 1;
      if (document_[gt - 1] == '/') continue;  // "<w:p .../>": no text
      open_.assign(1, add_paragraph());
      return read_nested(pos);
    }
  }

  std::size_t count() const { return count_; }
  // The texts of the paragraphs the last next() read, as written.
  std::string& text(std::size_t i) { return paragraphs_[i].text; }

 private:
  struct Paragraph {
    std::string text;
    bool texts_ended = false;
  };

  Tag tag_at(std::size_t at) const {
    const std::string_view tag = document_.substr(at);
    if (tag.starts_with("<w:") && tag.size() > 4 && (tag[4] == ' ' || tag[4] == '>')) {
      if (tag[3] == 'p') return Tag::ParagraphStart;
      if (tag[3] == 't') return Tag::Text;
      return Tag::Other;
    }
    if (tag.starts_with(PARAGRAPH_END)) return Tag::ParagraphEnd;
    if (tag.starts_with(FALLBACK_OPEN)) return Tag::Fallback;
    return Tag::Other;
  }

  // Reads from pos, just after the start tag of the paragraph open_ holds, to its end.
  bool read_nested(std::size_t& pos) {
    for (;;) {
      const std::size_t at = document_.find('<', pos);
      if (at == std::string_view::npos) return false;
      switch (tag_at(at)) {
        case Tag::ParagraphEnd:
          pos = at + PARAGRAPH_END.size();
          open_.pop_back();
          if (open_.empty()) return true;
          break;
        case Tag::ParagraphStart: {
          const std::size_t gt = document_.find('>', at);
          if (gt == std::string_view::npos) return false;
          pos = gt + 1;
          if (document_[gt - 1] != '/') open_.push_back(add_paragraph());
          break;
        }
        case Tag::Fallback:
          pos = skip_fallback(at);
          if (pos == std::string_view::npos) return false;
          break;
        case Tag::Text:
          pos = read_text(at, paragraphs_[open_.back()]);
          break;
        case Tag::Other:
          pos = at + 1;
          break;
      }
    }
  }

  // Reads the text element that starts at at into paragraph; the place to go on from. Its
  // text runs from its tag's '>' to the next "</w:t>", which must come before the paragraph's
  // own content breaks off (at its end, a paragraph nested in it or a fallback); otherwise
  // the paragraph's texts end here. As Word writes it, the first '<' after the tag is that
  // "</w:t>".
  std::size_t read_text(std::size_t at, Paragraph& paragraph) const {
    if (paragraph.texts_ended) return at + 1;
    const std::size_t gt = document_.find('>', at);
    if (gt != std::string_view::npos) {
      for (std::size_t lt = document_.find('<', at + 1); lt != std::string_view::npos;
           lt = document_.find('<', lt + 1)) {
        if (lt > gt && document_.substr(lt).starts_with(TEXT_END)) {
          paragraph.text.append(document_.substr(gt + 1, lt - gt - 1));
          return lt + TEXT_END.size();
        }
        const Tag tag = tag_at(lt);
        if (tag != Tag::Other && tag != Tag::Text) break;
      }
    }
    paragraph.texts_ended = true;
    return at + 1;
  }

  std::size_t add_paragraph() {
    if (count_ == paragraphs_.size()) paragraphs_.emplace_back();
    paragraphs_[count_].text.clear();
    paragraphs_[count_].texts_ended = false;
    return count_++;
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
  // The paragraphs read by the last next(); kept with their capacity, so a long document
  // allocates for them once.
  std::vector<Paragraph> paragraphs_;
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
      std::string& text = walk.text(i);
      decode_entities(text);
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
  ReadingSession session;
  return handle_ude_docx_text(session, path);
}

Result<std::string> handle_ude_docx_text(ReadingSession& session, std::string_view path) {
  if (path.empty()) return core_error_other("path required");
  auto document = read_zip_entry_text(session, path, DOCUMENT_ENTRY, OFFICE_XML_MAX_BYTES);
  if (!document.ok()) return document.error();
  return document_text_json(docx_text_from_xml(*document), "docx text serialization failed");
}

}  // namespace tandrel
