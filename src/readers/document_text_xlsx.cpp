// The first worksheet of an XLSX workbook by substring scans over its two parts.
#include <algorithm>
#include <deque>
#include <vector>

#include "base/text.h"
#include "readers/document_text.h"
#include "readers/epub_reader.h"
#include "readers/reading_session.h"

namespace tandrel {

namespace {

constexpr std::string_view SHARED_STRINGS_ENTRY = "xl/sharedStrings.xml";
constexpr std::string_view SHEET_ENTRY = "xl/worksheets/sheet1.xml";

// The text of a string item (a shared "<si>" or a cell's "<is>"): its "<t...>" texts joined,
// phonetic runs included, entities as written. An item of one text is a view into item, so a
// sheet of plain inline strings copies nothing; more texts are joined into a string kept in
// store.
std::string_view string_item_text(std::string_view item, std::deque<std::string>& store) {
  std::string_view first;
  std::string* joined = nullptr;
  std::size_t at = 0;
  for (;;) {
    const std::size_t t = item.find("<t", at);
    if (t == std::string_view::npos) break;
    const std::size_t gt = item.find('>', t);
    if (gt == std::string_view::npos) break;
    const std::size_t end = item.find("</t>", gt + 1);
    if (end == std::string_view::npos) break;
    const std::string_view text = item.substr(gt + 1, end - gt - 1);
    if (at == 0) {
      first = text;
    } else {
      if (joined == nullptr) joined = &store.emplace_back(first);
      joined->append(text);
    }
    at = end + 4;
  }
  return joined != nullptr ? std::string_view(*joined) : first;
}

// The text of each "<si>" item.
std::vector<std::string> shared_string_items(std::string_view xml) {
  std::vector<std::string> items;
  std::deque<std::string> joined;
  std::size_t pos = 0;
  for (;;) {
    const std::size_t open = xml.find("<si>", pos);
    if (open == std::string_view::npos) break;
    const std::size_t close = xml.find("</si>", open);
    if (close == std::string_view::npos) break;
    items.emplace_back(string_item_text(xml.substr(open + 4, close - open - 4), joined));
    joined.clear();
    pos = close + 5;
  }
  return items;
}

// One cell's value; tag is its start tag, cell the whole cell up to its "</c>".
std::string_view cell_value(std::string_view tag, std::string_view cell,
                            const std::vector<std::string>& strings,
                            std::deque<std::string>& joined) {
  // An inline string keeps its text in the cell, in "<is>", and has no value element. The
  // type is read from the start tag, since the text itself may read t="s".
  if (tag.find("t=\"inlineStr\"") != std::string_view::npos) {
    const std::size_t is = cell.find("<is>", tag.size());
    if (is == std::string_view::npos) return {};
    const std::size_t end = cell.find("</is>", is + 4);
    if (end == std::string_view::npos) return {};
    return string_item_text(cell.substr(is + 4, end - is - 4), joined);
  }
  std::string_view value;
  const std::size_t v = cell.find("<v>");
  if (v != std::string_view::npos) {
    const std::size_t end = cell.find("</v>", v + 3);
    if (end != std::string_view::npos) value = cell.substr(v + 3, end - v - 3);
  }
  if (cell.find("t=\"s\"") == std::string_view::npos) return value;
  const std::optional<unsigned long long> index = parse_u64_plus(value);
  if (!index || *index >= strings.size()) return {};
  return strings[static_cast<std::size_t>(*index)];
}

}  // namespace

DocumentText xlsx_text_from_xml(std::string_view shared_strings, std::string_view sheet) {
  const std::vector<std::string> strings = shared_string_items(shared_strings);
  DocumentText result;
  std::size_t output_chars = 0;
  std::size_t rest = 0;
  std::vector<std::string_view> values;
  std::deque<std::string> joined;  // the row's inline strings of several texts
  StartTagFinder rows(sheet, "<row");
  // Over the whole sheet, so a sheet without "<c>" cells is searched for them once.
  StartTagFinder cells(sheet, "<c");
  for (;;) {
    const std::size_t open = rows.from(rest);
    if (open == std::string_view::npos) break;
    const std::size_t close = sheet.find("</row>", open);
    if (close == std::string_view::npos) break;
    const std::string_view row = sheet.substr(open, close - open);
    values.clear();
    joined.clear();
    std::size_t value_bytes = 0;
    std::size_t at = 0;
    for (;;) {
      const std::size_t found = cells.from(open + at);
      if (found == std::string_view::npos || found >= close) break;
      const std::size_t cell = found - open;
      const std::size_t tag_end = row.find('>', cell);
      if (tag_end == std::string_view::npos) break;
      if (row[tag_end - 1] == '/') {  // "<c .../>": an empty cell in its own place
        values.emplace_back();
        at = tag_end + 1;
        continue;
      }
      const std::size_t end = row.find("</c>", tag_end);
      if (end == std::string_view::npos) break;
      values.push_back(cell_value(row.substr(cell, tag_end + 1 - cell),
                                  row.substr(cell, end - cell), strings, joined));
      value_bytes += values.back().size();
      at = end + 4;
    }
    if (!values.empty()) {
      // The test counts the values' bytes, not their tabs and line feed.
      if (output_chars + value_bytes > DOCUMENT_TEXT_MAX_CHARS) {
        result.truncated = true;
        break;
      }
      const std::size_t line_start = result.text.size();
      for (std::size_t i = 0; i < values.size(); ++i) {
        if (i > 0) result.text += '\t';
        result.text += values[i];
      }
      result.text += '\n';
      output_chars += count_chars(std::string_view(result.text).substr(line_start));
    }
    rest = close + 6;
  }
  return result;
}

Result<std::string> handle_ude_xlsx_text(std::string_view path) {
  ReadingSession session;
  return handle_ude_xlsx_text(session, path);
}

Result<std::string> handle_ude_xlsx_text(ReadingSession& session, std::string_view path) {
  if (path.empty()) return core_error_other("path required");
  auto sheet = read_zip_entry_text(session, path, SHEET_ENTRY, OFFICE_XML_MAX_BYTES);
  if (!sheet.ok()) return sheet.error();
  // A workbook may have no shared strings; one that cannot be read counts as none.
  auto strings = read_zip_entry_text(session, path, SHARED_STRINGS_ENTRY, OFFICE_XML_MAX_BYTES);
  const DocumentText text =
      xlsx_text_from_xml(strings.ok() ? std::string_view(*strings) : "", *sheet);
  return document_text_json(text, "xlsx text serialization failed");
}

}  // namespace tandrel
