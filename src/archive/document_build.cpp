/*
 * Builds EPUB and DOCX packages in memory from posted texts. Each public builder first strips
 * XML-forbidden characters from every text and renders each part's XML with the helpers here:
 * escaping, line-to-paragraph splitting, and the package, navigation, chapter and document parts.
 * It then adds the parts in a fixed order to one DocumentZipWriter and returns what finish gives.
 * The EPUB's identifier and modified time come only from an EpubStamp, which the two-argument
 * build_epub reads from the system clock and the three-argument one takes from its caller. Any
 * writer failure returns at once with the writer's error.
 */
#include "archive/document_build.h"

#include <chrono>
#include <cstdio>

#include "archive/document_zip_writer.h"
#include "base/text.h"

namespace tandrel {

namespace {

// The plain declaration heads the EPUB texts; the one with standalone="yes" heads the DOCX
// document part, matching the fixed DOCX texts below.
constexpr std::string_view XML_DECLARATION = R"(<?xml version="1.0" encoding="UTF-8"?>)";
constexpr std::string_view OFFICE_XML_DECLARATION =
    R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?>)";

// The whole content of the "mimetype" entry, which build_epub adds first and stored.
constexpr std::string_view EPUB_MIMETYPE = "application/epub+zip";

// Points the reader at OEBPS/content.opf, the name build_epub gives the package document; the two
// must stay the same.
constexpr std::string_view CONTAINER_XML =
    R"(<?xml version="1.0" encoding="UTF-8"?>
<container version="1.0" xmlns="urn:oasis:names:tc:opendocument:xmlns:container">
  <rootfiles>
    <rootfile full-path="OEBPS/content.opf" media-type="application/oebps-package+xml"/>
  </rootfiles>
</container>)";

// Overrides name the two word parts build_docx writes; a part added there under another name would
// need its own entry here.
constexpr std::string_view DOCX_CONTENT_TYPES =
    R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?>
<Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types">
  <Default Extension="rels" ContentType="application/vnd.openxmlformats-package.relationships+xml"/>
  <Default Extension="xml" ContentType="application/xml"/>
  <Override PartName="/word/document.xml" ContentType="application/vnd.openxmlformats-officedocument.wordprocessingml.document.main+xml"/>
  <Override PartName="/word/styles.xml" ContentType="application/vnd.openxmlformats-officedocument.wordprocessingml.styles+xml"/>
</Types>)";

// rId1 points at word/document.xml, the part build_docx writes from docx_document_part.
constexpr std::string_view DOCX_PACKAGE_RELS =
    R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?>
<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">
  <Relationship Id="rId1" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/officeDocument" Target="word/document.xml"/>
</Relationships>)";

// Links the styles part, so that the heading and the paragraphs show in their own styles.
constexpr std::string_view DOCX_DOCUMENT_RELS =
    R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?>
<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">
  <Relationship Id="rId1" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/styles" Target="styles.xml"/>
</Relationships>)";

// Defines the style ids Heading1 and Body that docx_document_part passes to docx_paragraph; the
// ids there and here must stay in step.
constexpr std::string_view DOCX_STYLES =
    R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?>
<w:styles xmlns:w="http://schemas.openxmlformats.org/wordprocessingml/2006/main">
  <w:style w:type="paragraph" w:styleId="Heading1" w:default="0">
    <w:name w:val="heading 1"/>
    <w:pPr><w:spacing w:before="240" w:after="240"/></w:pPr>
    <w:rPr><w:b/><w:sz w:val="36"/></w:rPr>
  </w:style>
  <w:style w:type="paragraph" w:styleId="Body" w:default="0">
    <w:name w:val="Normal"/>
    <w:pPr><w:spacing w:after="120" w:line="360" w:lineRule="auto"/></w:pPr>
    <w:rPr><w:sz w:val="24"/></w:rPr>
  </w:style>
</w:styles>)";

// Milliseconds since 1970 for the EPUB identifier, clamped to 0 when the clock reads earlier, so
// the identifier never carries a minus sign.
std::int64_t clock_ms() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  return ms < 0 ? 0 : ms;
}

// Seconds since 1970 for dcterms:modified, clamped to 0 the same way, which keeps
// utc_timestamp_text on the non-negative input it expects.
std::int64_t clock_s() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto s = std::chrono::duration_cast<std::chrono::seconds>(since).count();
  return s < 0 ? 0 : s;
}

// The manifest item id of chapter n, e.g. "chap-3"; the spine's itemref must use the same id, so
// both come from here.
std::string chapter_id(std::size_t n) { return "chap-" + std::to_string(n); }

// One paragraph in the given style holding a single run; xml:space="preserve" keeps the escaped
// text's leading and trailing spaces.
std::string docx_paragraph(std::string_view style, std::string_view text) {
  return "<w:p><w:pPr><w:pStyle w:val=\"" + std::string(style) +
         "\"/></w:pPr><w:r><w:t xml:space=\"preserve\">" + xml_escape(text) + "</w:t></w:r></w:p>";
}

}  // namespace

// Escapes in one pass, so no entity is escaped again: "a<b&c" becomes "a&lt;b&amp;c". The reserve
// is only a lower bound, since each entity grows the text.
std::string xml_escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&apos;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

// Works byte by byte on UTF-8: bytes below 0x20 other than tab, line feed and carriage return are
// dropped, as are the three-byte forms of U+FFFE and U+FFFF; every other byte, multibyte sequences
// included, is copied unchanged.
std::string without_xml_forbidden_characters(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x20 && c != '\t' && c != '\n' && c != '\r') continue;
    // U+FFFE and U+FFFF are EF BF BE and EF BF BF; 0xEF only ever leads a sequence.
    const std::string_view next = text.substr(i, 3);
    // substr stops at the text's end, so a trailing "EF BF" is shorter than three bytes, never
    // matches and is kept.
    if (next == "\xEF\xBF\xBE" || next == "\xEF\xBF\xBF") {
      // Passes the two continuation bytes; the loop's ++i passes the lead byte.
      i += 2;
      continue;
    }
    out += static_cast<char>(c);
  }
  return out;
}

// Testing pos <= size reads the empty last line after a final line feed; pos then becomes size +
// 1, which ends this and any later call. Example: "a\n\nb" from 0 gives "a" with pos 2, then skips
// the blank line and gives "b" with pos 5.
std::optional<std::string_view> next_trimmed_line(std::string_view text, std::size_t& pos) {
  while (pos <= text.size()) {
    const std::size_t end = text.find('\n', pos);
    const std::size_t stop = end == std::string_view::npos ? text.size() : end;
    const std::string_view line = trim_white_space(text.substr(pos, stop - pos));
    pos = stop + 1;
    if (!line.empty()) return line;
  }
  return std::nullopt;
}

// pos is taken by value, so the caller's offset is not moved; "  a \n\n b" gives
// "<p>a</p><p>b</p>".
void append_xhtml_paragraphs(std::string& out, std::string_view text, std::size_t pos) {
  while (const std::optional<std::string_view> line = next_trimmed_line(text, pos)) {
    out += "<p>";
    out += xml_escape(*line);
    out += "</p>";
  }
}

// A text of only blank lines gives the empty text, since no <p> is ever opened.
std::string text_to_xhtml_paragraphs(std::string_view text) {
  std::string out;
  append_xhtml_paragraphs(out, text);
  return out;
}

// An item lacking either member, or with a non-string one such as a numeric title, gives nothing,
// and usable_chapters then skips it.
std::optional<EpubChapterInput> epub_chapter_input_from_json(const nlohmann::json& value) {
  if (!value.is_object()) return std::nullopt;
  const auto title = value.find("title");
  const auto content = value.find("content");
  if (title == value.end() || content == value.end() || !title->is_string() ||
      !content->is_string()) {
    return std::nullopt;
  }
  return EpubChapterInput{title->get<std::string>(), content->get<std::string>()};
}

// Expects seconds of 0 or more. Worked example for 0: days 0, z 719468, era 4, doe 135080, yoe
// 369, doy 306, mp 10, day 1, month 1, year 369 + 1600 + 1 = 1970, giving "1970-01-01T00:00:00Z".
std::string utc_timestamp_text(std::int64_t seconds) {
  // Days to the civil date in the proleptic Gregorian calendar (eras of 400 years).
  const std::int64_t days = seconds / 86400;
  // The time of day, which holds only for non-negative seconds; a negative remainder would print a
  // negative hour.
  const std::int64_t rest = seconds % 86400;
  const std::int64_t z = days + 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const std::int64_t doe = z - era * 146097;
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const std::int64_t mp = (5 * doy + 2) / 153;
  const std::int64_t day = doy - (153 * mp + 2) / 5 + 1;
  // mp counts months from March, so 10 and 11 are January and February, which belong to the next
  // year and get the + 1 below.
  const std::int64_t month = mp < 10 ? mp + 3 : mp - 9;
  const std::int64_t year = yoe + era * 400 + (month <= 2 ? 1 : 0);
  // A four-digit year gives twenty characters; 64 leaves room for the longer years an int64 can
  // reach.
  char text[64];
  std::snprintf(text, sizeof text, "%04lld-%02lld-%02lldT%02lld:%02lld:%02lldZ",
                static_cast<long long>(year), static_cast<long long>(month),
                static_cast<long long>(day), static_cast<long long>(rest / 3600),
                static_cast<long long>(rest % 3600 / 60), static_cast<long long>(rest % 60));
  return text;
}

// The number is padded to four digits, e.g. 7 gives "chapter-0007.xhtml"; past 9999 it simply
// widens, so names stay distinct.
std::string epub_chapter_file_name(std::size_t n) {
  char text[40];
  std::snprintf(text, sizeof text, "chapter-%04zu.xhtml", n);
  return text;
}

// Manifest items and spine itemrefs are built in one loop, so chapter n's id, file and reading
// position always agree. The nav item is listed in the manifest ahead of the chapters but is not
// in the spine. An identifier_ms of 42 gives "urn:uuid:tandrel-epub-42".
std::string epub_package_document(std::string_view book_title,
                                  const std::vector<EpubChapterInput>& chapters,
                                  const EpubStamp& stamp) {
  std::string manifest;
  std::string spine;
  for (std::size_t n = 1; n <= chapters.size(); ++n) {
    manifest += "\n    <item id=\"" + chapter_id(n) + "\" href=\"" + epub_chapter_file_name(n) +
                "\" media-type=\"application/xhtml+xml\"/>";
    spine += "\n    <itemref idref=\"" + chapter_id(n) + "\"/>";
  }
  std::string text(XML_DECLARATION);
  text +=
      "\n<package xmlns=\"http://www.idpf.org/2007/opf\" version=\"3.0\" "
      "unique-identifier=\"book-id\">";
  text += "\n  <metadata xmlns:dc=\"http://purl.org/dc/elements/1.1/\">";
  text += "\n    <dc:identifier id=\"book-id\">urn:uuid:tandrel-epub-" +
          std::to_string(stamp.identifier_ms) + "</dc:identifier>";
  text += "\n    <dc:title>" + xml_escape(book_title) + "</dc:title>";
  text += "\n    <dc:language>" + std::string(EPUB_LANGUAGE) + "</dc:language>";
  text += "\n    <meta property=\"dcterms:modified\">" + utc_timestamp_text(stamp.modified_s) +
          "</meta>";
  text += "\n  </metadata>";
  text += "\n  <manifest>";
  text +=
      "\n    <item id=\"nav\" href=\"nav.xhtml\" media-type=\"application/xhtml+xml\" "
      "properties=\"nav\"/>";
  text += manifest;
  text += "\n  </manifest>";
  text += "\n  <spine>";
  text += spine;
  text += "\n  </spine>";
  text += "\n</package>";
  return text;
}

// Each link is the chapter's file name alone, which resolves because nav.xhtml and the chapters
// all sit in OEBPS.
std::string epub_nav_document(const std::vector<EpubChapterInput>& chapters) {
  std::string text(XML_DECLARATION);
  text += "\n<!DOCTYPE html>";
  text +=
      "\n<html xmlns=\"http://www.w3.org/1999/xhtml\" "
      "xmlns:epub=\"http://www.idpf.org/2007/ops\" xml:lang=\"zh-Hant\">";
  text +=
      "\n<head><title>" + std::string(EPUB_NAV_TITLE) + "</title><meta charset=\"utf-8\"/></head>";
  text += "\n<body>";
  text += "\n  <nav epub:type=\"toc\" id=\"toc\">";
  text += "\n    <h1>" + std::string(EPUB_NAV_TITLE) + "</h1>";
  text += "\n    <ol>";
  for (std::size_t n = 1; n <= chapters.size(); ++n) {
    text += "\n      <li><a href=\"" + epub_chapter_file_name(n) + "\">" +
            xml_escape(chapters[n - 1].title) + "</a></li>";
  }
  text += "\n";  // the empty line before the list's end
  text += "\n    </ol>";
  text += "\n  </nav>";
  text += "\n</body>";
  text += "\n</html>";
  return text;
}

// The title is escaped once and used for both <title> and <h2>; the content's paragraphs follow
// the heading directly.
std::string epub_chapter_document(const EpubChapterInput& chapter) {
  const std::string title = xml_escape(chapter.title);
  std::string text(XML_DECLARATION);
  text += "\n<!DOCTYPE html>";
  text += "\n<html xmlns=\"http://www.w3.org/1999/xhtml\" xml:lang=\"zh-Hant\" lang=\"zh-Hant\">";
  text += "\n<head><title>" + title + "</title><meta charset=\"utf-8\"/></head>";
  text += "\n<body><h2>" + title + "</h2>";
  append_xhtml_paragraphs(text, chapter.content);
  text += "</body>";
  text += "\n</html>";
  return text;
}

// The heading, then one Body paragraph per text, empty ones included; the empty <w:sectPr/> closes
// the body.
std::string docx_document_part(std::string_view title, const std::vector<std::string>& paragraphs) {
  std::string text(OFFICE_XML_DECLARATION);
  text +=
      "\n<w:document xmlns:w=\"http://schemas.openxmlformats.org/wordprocessingml/2006/main\">"
      "<w:body>";
  text += docx_paragraph("Heading1", title);
  for (const std::string& paragraph : paragraphs) text += docx_paragraph("Body", paragraph);
  text += "<w:sectPr/></w:body></w:document>";
  return text;
}

// The only overload that reads the clock; passing a fixed stamp to the other makes the identifier
// and modified time repeatable.
Result<std::string> build_epub(std::string_view title,
                               const std::vector<EpubChapterInput>& chapters) {
  EpubStamp stamp;
  stamp.identifier_ms = clock_ms();
  stamp.modified_s = clock_s();
  return build_epub(title, chapters, stamp);
}

Result<std::string> build_epub(std::string_view posted_title,
                               const std::vector<EpubChapterInput>& posted_chapters,
                               const EpubStamp& stamp) {
  // Stripping comes before any XML is written, so every text the part builders see is already free
  // of forbidden characters.
  const std::string title = without_xml_forbidden_characters(posted_title);
  std::vector<EpubChapterInput> chapters;
  chapters.reserve(posted_chapters.size());
  for (const EpubChapterInput& chapter : posted_chapters) {
    chapters.push_back({without_xml_forbidden_characters(chapter.title),
                        without_xml_forbidden_characters(chapter.content)});
  }
  // Trimming only tests for a blank title: "  Tale " is used with its spaces, "   " gives
  // EPUB_UNTITLED. book_title may view title, which outlives every use.
  const std::string_view book_title =
      trim_white_space(title).empty() ? EPUB_UNTITLED : std::string_view(title);
  // The writer is made before any part is rendered, so its failure costs no building.
  auto writer = DocumentZipWriter::create();
  if (!writer.ok()) return writer.error();
  // Parts are listed before any is added, fixing the entry order: "mimetype" first and stored, as
  // EPUB readers require, then the container, the package, the navigation and chapters 1 to n.
  struct Part {
    std::string name;
    std::string text;
    ZipMethod method;
  };
  std::vector<Part> parts;
  parts.push_back({"mimetype", std::string(EPUB_MIMETYPE), ZipMethod::Stored});
  parts.push_back({"META-INF/container.xml", std::string(CONTAINER_XML), ZipMethod::Deflate});
  parts.push_back({"OEBPS/content.opf", epub_package_document(book_title, chapters, stamp),
                   ZipMethod::Deflate});
  parts.push_back({"OEBPS/nav.xhtml", epub_nav_document(chapters), ZipMethod::Deflate});
  for (std::size_t n = 1; n <= chapters.size(); ++n) {
    parts.push_back({"OEBPS/" + epub_chapter_file_name(n), epub_chapter_document(chapters[n - 1]),
                     ZipMethod::Deflate});
  }
  for (Part& part : parts) {
    // The text is moved into the writer; the part is not read again.
    Status added = writer->add(part.name, std::move(part.text), part.method);
    if (!added.ok()) return added.error();
  }
  return writer->finish();
}

Result<std::string> build_docx(std::string_view posted_title,
                               const std::vector<std::string>& posted_paragraphs) {
  // Unlike the EPUB title, this one has no blank fallback: a blank title gives an empty heading
  // paragraph.
  const std::string title = without_xml_forbidden_characters(posted_title);
  std::vector<std::string> paragraphs;
  paragraphs.reserve(posted_paragraphs.size());
  for (const std::string& paragraph : posted_paragraphs) {
    paragraphs.push_back(without_xml_forbidden_characters(paragraph));
  }
  auto writer = DocumentZipWriter::create();
  if (!writer.ok()) return writer.error();
  // Five parts, all deflated, [Content_Types].xml first; the fixed texts are copied into strings
  // here alongside the rendered document part.
  const std::pair<std::string_view, std::string> parts[] = {
      {"[Content_Types].xml", std::string(DOCX_CONTENT_TYPES)},
      {"_rels/.rels", std::string(DOCX_PACKAGE_RELS)},
      {"word/_rels/document.xml.rels", std::string(DOCX_DOCUMENT_RELS)},
      {"word/styles.xml", std::string(DOCX_STYLES)},
      {"word/document.xml", docx_document_part(title, paragraphs)},
  };
  for (const auto& [name, text] : parts) {
    Status added = writer->add(name, text, ZipMethod::Deflate);
    if (!added.ok()) return added.error();
  }
  return writer->finish();
}

}  // namespace tandrel
