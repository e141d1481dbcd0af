// Mutated small documents through the document readers: the substring scans of DOCX, XLSX
// and EPUB package texts, the strict UTF-8 check, and whole mutated zip files through the
// route handlers. Nothing may crash or read past a cap, every reply must be JSON, and the
// scans must keep their invariants. Seeded, so every run sees the same input.
#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "archive/document_build.h"
#include "archive/document_zip_writer.h"
#include "base/text.h"
#include "readers/document_text.h"
#include "readers/epub_reader.h"
#include "support/input_maker.h"
#include "support/temp_dir.h"

namespace tandrel {
namespace {

// Pieces of WordprocessingML, SpreadsheetML, OPF and container markup, entities, quotes, path
// pieces such as "../", numbers up to one past the unsigned 64-bit maximum, and valid and broken
// UTF-8 sequences plus a NUL.
const std::vector<std::string_view> FRAGMENTS = {
    "<w:p ",
    "<w:p>",
    "</w:p>",
    "<w:p/>",
    "<w:t>",
    "<w:t ",
    "</w:t>",
    "<w:tab/>",
    "<w:r>",
    "&amp;",
    "&lt;",
    "&gt;",
    "&quot;",
    "&apos;",
    "&amp;lt;",
    "&#65;",
    "&#xE9;",
    "<mc:Fallback>",
    "</mc:Fallback>",
    "<w:txbxContent>",
    "<row ",
    "</row>",
    "<c ",
    "</c>",
    "<c/>",
    "<v>",
    "</v>",
    "t=\"s\"",
    "<c>",
    "t=\"inlineStr\"",
    "<is>",
    "</is>",
    " = ",
    "<si>",
    "</si>",
    "<t>",
    "<t ",
    "</t>",
    "</sheetData>",
    "<sheetData>",
    "<item ",
    "<itemref ",
    "idref=\"",
    "id=\"",
    "href=\"",
    "media-type=\"",
    "fallback=\"",
    "xmlns:opf=\"http://www.idpf.org/2007/opf\"",
    "<opf:item ",
    "<opf:itemref ",
    "html",
    "xml",
    "<dc:title",
    "</dc:title>",
    "<rootfile ",
    "full-path='",
    ">",
    "<",
    "\"",
    "'",
    "=",
    " ",
    "\n",
    "\r\n",
    "\t",
    "../",
    "./",
    "/",
    "\\",
    "//",
    "..",
    "0",
    "+1",
    "-1",
    "18446744073709551616",
    "\xC3\xA9",
    "\xE4\xB8\x96",
    "\xF0\x9F\x98\x80",
    "\xE3\x80\x80",
    "\xFF",
    "\xC3",
    "\xE2\x82",
    "\xED\xA0\x80",
    std::string_view("\0", 1),
};

// The order matters: stored_zip below picks document.xml, the sheet, shared strings, the package
// and the container by index 0 to 4.
const std::vector<std::string_view> SEEDS = {
    "<w:document><w:body><w:p w:rsidR=\"1\"><w:r><w:t xml:space=\"preserve\"> a </w:t></w:r>"
    "<w:r><w:tab/><w:t>b&amp;c</w:t></w:r></w:p><w:p><w:r><w:t>x</w:t></w:r></w:p>"
    "<w:tbl><w:tr><w:tc><w:p><w:t>c</w:t></w:p></w:tc></w:tr></w:tbl></w:body></w:document>",
    "<worksheet><sheetData><row r=\"1\"><c r=\"A1\" t=\"s\"><v>0</v></c><c r=\"B1\"><v>4</v>"
    "</c><c r=\"C1\"/></row><row r=\"2\"><c r=\"A2\" t=\"s\"><v>1</v></c></row></sheetData>"
    "</worksheet>",
    "<sst><si><t>zero</t></si><si><r><t>o</t></r><r><t xml:space=\"preserve\">ne</t></r></si></sst>",
    "<package><metadata><dc:title> T &amp; </dc:title></metadata><manifest>"
    "<item id=\"a\" href=\"Text/a.xhtml\" media-type=\"application/xhtml+xml\"/>"
    "<item id='b' href='../b.svg' media-type='image/svg+xml'/></manifest>"
    "<spine><itemref idref=\"a\"/><itemref idref='b'/><itemref idref=\"a\"/></spine></package>",
    "<container><rootfiles><rootfile full-path=\"OEBPS/content.opf\"/></rootfiles></container>",
};

// Non-empty DOCX text must end in a line feed and stay within one character of the cap; valid
// UTF-8 input must give valid UTF-8 text.
void check_docx(std::string_view xml) {
  const DocumentText text = docx_text_from_xml(xml);
  EXPECT_TRUE(text.text.empty() || text.text.back() == '\n');
  EXPECT_LE(count_chars(text.text), DOCUMENT_TEXT_MAX_CHARS + 1);
  // A document shorter than the cap holds no text that the cap could leave out.
  if (xml.size() <= DOCUMENT_TEXT_MAX_CHARS) {
    EXPECT_FALSE(text.truncated);
  }
  if (is_valid_utf8(xml)) {
    EXPECT_TRUE(is_valid_utf8(text.text));
  }
}

// With both parts valid UTF-8, the joined cell text must be too, and it must end in a line feed
// unless empty.
void check_xlsx(std::string_view strings, std::string_view sheet) {
  const DocumentText text = xlsx_text_from_xml(strings, sheet);
  EXPECT_TRUE(text.text.empty() || text.text.back() == '\n');
  if (is_valid_utf8(strings) && is_valid_utf8(sheet)) {
    EXPECT_TRUE(is_valid_utf8(text.text));
  }
}

// The package is read under a fixed path inside OEBPS, so relative hrefs resolve against that
// folder; the only error allowed is the no-chapters one.
void check_package(std::string_view package) {
  auto book = parse_epub_package("OEBPS/content.opf", package);
  if (!book.ok()) {
    EXPECT_EQ(book.error().display(), "epub spine has no readable chapters");
    return;
  }
  ASSERT_FALSE(book->chapters.empty());
  EXPECT_LE(book->chapters.size(), EPUB_MAX_CHAPTERS);
  for (const EpubChapterRef& chapter : book->chapters) {
    const std::string& path = chapter.path;
    // Absolute hrefs are skipped, so the name checks apply only to relative ones.
    if (!chapter.href.empty() && (chapter.href[0] == '/' || chapter.href[0] == '\\')) continue;
    // Relative hrefs resolve to clean names: no empty, "." or ".." piece, no backslash.
    EXPECT_EQ(path.find('\\'), std::string::npos) << path;
    EXPECT_EQ(path.find("//"), std::string::npos) << path;
    EXPECT_NE(path.front(), '/') << path;
    // Wrapping the path in slashes lets a leading or trailing piece match: "a/.." becomes
    // "/a/../", which contains "/../".
    EXPECT_EQ(("/" + path + "/").find("/../"), std::string::npos) << path;
    EXPECT_EQ(("/" + path + "/").find("/./"), std::string::npos) << path;
  }
  if (book->title) {
    EXPECT_EQ(trim_white_space(*book->title), *book->title);
  }
  // The same text also goes to the container reader, since some mutated inputs start from the
  // container seed; its only allowed error is the missing-rootfile one.
  auto rootfile = container_rootfile(package);
  if (!rootfile.ok()) {
    EXPECT_EQ(rootfile.error().display(), "container missing rootfile");
  }
}

// The error text ends with a byte index after its last space; the index must fall inside the input
// and everything before it must be valid, as with "ab\xFF", whose error gives 2.
void check_utf8(std::string_view bytes) {
  const std::optional<std::string> error = strict_utf8_error(bytes);
  EXPECT_EQ(error.has_value(), !is_valid_utf8(bytes));
  if (!error) return;
  const std::size_t from = error->rfind(' ');
  const std::size_t index = std::stoul(error->substr(from + 1));
  ASSERT_LT(index, bytes.size());
  EXPECT_TRUE(is_valid_utf8(bytes.substr(0, index)));
}

TEST(DocumentReaderFuzz, MutatedXmlKeepsTheScansInvariants) {
  testing::InputMaker maker(20261215, FRAGMENTS);
  for (int i = 0; i < 6000; ++i) {
    // Two separate inputs, so the XLSX check gets shared strings and a sheet from different seeds.
    const std::string a = maker.next(SEEDS, 60, 6);
    const std::string b = maker.next(SEEDS, 60, 6);
    SCOPED_TRACE(::testing::PrintToString(a) + " / " + ::testing::PrintToString(b));
    check_docx(a);
    // b serves as the shared strings and a as the sheet.
    check_xlsx(b, a);
    check_package(a);
    check_utf8(a);
    if (HasFailure()) return;
  }
}

TEST(DocumentReaderFuzz, TextsAroundTheCapsStopInTime) {
  testing::InputMaker maker(99, FRAGMENTS);
  for (int i = 0; i < 6; ++i) {
    std::string docx;
    std::string sheet = "<sheetData>";
    // At least 1.2 MB of paragraphs made of letter runs of 1 to 30000, enough that both readers
    // are expected to reach the cap; each run also fills two sheet cells.
    while (docx.size() < 1'200'000) {
      const std::string run(1 + maker.below(30'000), static_cast<char>('a' + maker.below(26)));
      docx += "<w:p><w:t>" + run + "</w:t></w:p>";
      sheet +=
          "<row r=\"1\"><c r=\"A1\"><v>" + run + "</v></c><c r=\"B1\"><v>" + run + "</v></c></row>";
    }
    sheet += "</sheetData>";
    const DocumentText text = docx_text_from_xml(docx);
    EXPECT_LE(count_chars(text.text), DOCUMENT_TEXT_MAX_CHARS + 1);
    EXPECT_TRUE(text.truncated);
    // No shared strings are given; the cells carry no t="s", so their values are read as they
    // stand.
    const DocumentText rows = xlsx_text_from_xml("", sheet);
    // The cap counts the values (letters here), not their tabs and line feeds.
    EXPECT_LE(
        static_cast<std::size_t>(std::count_if(rows.text.begin(), rows.text.end(),
                                               [](char c) { return c != '\t' && c != '\n'; })),
        DOCUMENT_TEXT_MAX_CHARS);
    // Even when capped, some rows must come through.
    EXPECT_FALSE(rows.text.empty());
    EXPECT_TRUE(rows.truncated);
  }
}

// A zip of the given parts, stored, written by the package writer.
std::string stored_zip(const std::vector<std::pair<std::string, std::string>>& parts) {
  // A failing step is reported through EXPECT, and an empty string is returned in place of the
  // zip.
  auto writer = DocumentZipWriter::create();
  EXPECT_TRUE(writer.ok());
  for (const auto& [name, text] : parts)
    EXPECT_TRUE(writer->add(name, text, ZipMethod::Stored).ok());
  auto bytes = writer->finish();
  EXPECT_TRUE(bytes.ok());
  return bytes.ok() ? *bytes : std::string();
}

TEST(DocumentReaderFuzz, MutatedZipFilesAnswerJsonOrAnError) {
  std::vector<std::string> seeds;
  // The first two seeds come from the builders, and their results are dereferenced without a
  // check.
  seeds.push_back(*build_epub("t", {{"one", "a\nb"}, {"two", "c"}}));
  seeds.push_back(*build_docx("t", {"a", "b"}));
  seeds.push_back(stored_zip({{"META-INF/container.xml", std::string(SEEDS[4])},
                              {"OEBPS/content.opf", std::string(SEEDS[3])},
                              {"OEBPS/Text/a.xhtml", "<p>a</p>"},
                              {"word/document.xml", std::string(SEEDS[0])},
                              {"xl/sharedStrings.xml", std::string(SEEDS[2])},
                              {"xl/worksheets/sheet1.xml", std::string(SEEDS[1])}}));
  testing::InputMaker maker(4242, FRAGMENTS);
  testing::TempDir dir;
  const std::string path = (dir / "doc.zip").string();
  for (int i = 0; i < 400; ++i) {
    const std::string bytes = maker.mutated_bytes(seeds[maker.below(seeds.size())], 8);
    SCOPED_TRACE(i);
    testing::write_file(path, bytes);
    // Each mutation goes through all five handlers, with chapter "0" and the "mimetype" entry as
    // fixed arguments.
    for (const Result<std::string>& reply :
         {handle_ude_epub_spine(path), handle_ude_epub_chapter(path, "0"),
          handle_ude_epub_asset(path, "mimetype"), handle_ude_docx_text(path),
          handle_ude_xlsx_text(path)}) {
      if (reply.ok()) {
        EXPECT_TRUE(nlohmann::json::accept(*reply)) << *reply;
      } else {
        // An error must carry a non-empty message.
        EXPECT_FALSE(reply.error().display().empty());
      }
    }
    if (HasFailure()) return;
  }
}

}  // namespace
}  // namespace tandrel
