// The first worksheet of an XLSX workbook by substring scans over its two parts.
#include <algorithm>
#include <vector>

#include "base/text.h"
#include "readers/document_text.h"
#include "readers/epub_reader.h"

namespace tandrel {

namespace {

constexpr std::string_view SHARED_STRINGS_ENTRY = "xl/sharedStrings.xml";
constexpr std::string_view SHEET_ENTRY = "xl/worksheets/sheet1.xml";

// The text of each "<si>" item: its "<t...>" texts joined, phonetic runs included.
std::vector<std::string> shared_string_items(std::string_view xml) {
  std::vector<std::string> items;
  std::size_t pos = 0;
  for (;;) {
    const std::size_t open = xml.find("<si>", pos);
    if (open == std::string_view::npos) break;
    const std::size_t close = xml.find("</si>", open);
    if (close == std::string_view::npos) break;
    const std::string_view item = xml.substr(open + 4, close - open - 4);
    std::string text;
    std::size_t at = 0;
    for (;;) {
      const std::size_t t = item.find("<t", at);
      if (t == std::string_view::npos) break;
      const std::size_t gt = item.find('>', t);
      if (gt == std::string_view::npos) break;
      const std::size_t end = item.find("</t>", gt + 1);
      if (end == std::string_view::npos) break;
      text.append(item.substr(gt + 1, end - gt - 1));
      at = end + 4;
    }
    items.push_back(std::move(text));
    pos = close + 5;
  }
  return items;
}

std::string_view cell_value(std::string_view cell, const std::vector<std::string>& strings) {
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
  StartTagFinder rows(sheet, "<row");
  for (;;) {
    const std::size_t open = rows.from(rest);
    if (open == std::string_view::npos) break;
    const std::size_t close = sheet.find("</row>", open);
    if (close == std::string_view::npos) break;
    const std::string_view row = sheet.substr(open, close - open);
    values.clear();
    std::size_t value_bytes = 0;
    std::size_t at = 0;
    for (;;) {
      const std::size_t cell = row.find("<c ", at);
      if (cell == std::string_view::npos) break;
      const std::size_t tag_end = row.find('>', cell);
      if (tag_end == std::string_view::npos) break;
      if (row[tag_end - 1] == '/') {  // "<c .../>": an empty cell in its own place
        values.emplace_back();
        at = tag_end + 1;
        continue;
      }
      const std::size_t end = row.find("</c>", tag_end);
      if (end == std::string_view::npos) break;
      values.push_back(cell_value(row.substr(cell, end - cell), strings));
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
  if (path.empty()) return core_error_other("path required");
  auto sheet = read_zip_entry_text(path, SHEET_ENTRY, OFFICE_XML_MAX_BYTES);
  if (!sheet.ok()) return sheet.error();
  // A workbook may have no shared strings; one that cannot be read counts as none.
  auto strings = read_zip_entry_text(path, SHARED_STRINGS_ENTRY, OFFICE_XML_MAX_BYTES);
  const DocumentText text =
      xlsx_text_from_xml(strings.ok() ? std::string_view(*strings) : "", *sheet);
  return document_text_json(text, "xlsx text serialization failed");
}

}  // namespace tandrel
