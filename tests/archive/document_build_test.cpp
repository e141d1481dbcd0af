/*
 * Tests build_epub and build_docx together with the text helpers they rely on: XML escaping,
 * dropping characters XML forbids, turning text into XHTML paragraphs, UTC timestamps and chapter
 * file names. Each package is built as bytes in memory. It is then either read back entry by entry
 * through Package, which writes it to a temporary file, or scanned as raw ZIP headers with
 * read_raw_headers. A fixed EpubStamp makes the identifier and modified time repeatable, so whole
 * entries can be compared as exact texts. The last two tests hand the built files to epubcheck,
 * pandoc and python-docx.
 */
#include "archive/document_build.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include <nlohmann/json.hpp>

#include "readers/document_text.h"
#include "readers/epub_reader.h"
#include "support/document_tools.h"
#include "support/temp_dir.h"

namespace tandrel {
namespace {

using testing::RawHeaders;
using testing::TempDir;

// The first field becomes the digits of the book identifier. The second, a count of seconds,
// becomes the modified time, as the content.opf test shows. Fixing both makes every build
// byte-for-byte repeatable.
const EpubStamp STAMP{1'700'000'000'123, 1'700'000'000};

// Puts a newline between parts and none at the end, so {"a", "", "b"} gives "a\n\nb". An empty
// part therefore stands for a blank line in the expected text.
std::string lines(std::initializer_list<std::string> parts) {
  std::string text;
  for (const std::string& part : parts) {
    if (!text.empty()) text += '\n';
    text += part;
  }
  return text;
}

// Writes the package to a file and reads one entry back as text.
class Package {
 public:
  // path_ is initialised from dir_. This works only because dir_ is declared first: members are
  // built in declaration order, so swapping the two fields would read an unbuilt TempDir.
  explicit Package(const std::string& bytes) : path_((dir_ / "package.zip").string()) {
    testing::write_file(path_, bytes);
  }
  std::string text(const std::string& entry) const {
    // The 16 MiB cap is above the 4 MiB chapter of the large-text test, so that entry reads back
    // whole.
    auto text = read_zip_entry_text(path_, entry, 16 * 1024 * 1024);
    // A failed read records a failure naming the entry and yields an empty string. The calling
    // test goes on, and its own find or equality checks fail.
    EXPECT_TRUE(text.ok()) << entry << ": " << text.error().display();
    return text.ok() ? *text : std::string();
  }
  const std::string& path() const { return path_; }

 private:
  TempDir dir_;
  std::string path_;
};

TEST(XmlEscape, EscapesTheAmpersandFirst) {
  // Escaping & before the rest turns the existing &amp; into &amp;amp; exactly once. Replacing &
  // last would also rewrite the &lt; and &gt; already produced. Bytes of 0x80 and above pass
  // through unchanged.
  EXPECT_EQ(xml_escape("a&b<c>d\"e'f &amp;"), "a&amp;b&lt;c&gt;d&quot;e&apos;f &amp;amp;");
  EXPECT_EQ(xml_escape("\xE6\x9C\xAA plain"), "\xE6\x9C\xAA plain");
}

// Every control below U+0020, then U+FFFE and U+FFFF.
std::string forbidden_and_allowed_controls() {
  std::string text;
  // Starting at 0 includes NUL. Tab, line feed and carriage return fall in this range too, which
  // is why the text holds allowed characters as well as forbidden ones.
  for (int c = 0; c < 0x20; ++c) text += static_cast<char>(c);
  return text + "\xEF\xBF\xBE\xEF\xBF\xBF";
}

TEST(WithoutXmlForbiddenCharacters, KeepsTabLineFeedAndCarriageReturnOnly) {
  struct Case {
    std::string text;
    std::string kept;
  };
  // Only tab, line feed and carriage return survive, in their order. The second case is built with
  // an explicit length of 3 so its leading NUL stays; a plain literal would end there. The fourth
  // shows a trailing U+FFFF dropped while the character before it stays whole.
  const Case cases[] = {
      {"a" + forbidden_and_allowed_controls() + "b", "a\t\n\rb"},
      {std::string("\0x\x01", 3), "x"},
      // Neighbours that XML allows: U+FFFD, U+FDD0, U+EFFF, DEL, C1 controls, astral ones.
      {"\xEF\xBF\xBD\xEF\xB7\x90\xEE\xBF\xBF\x7F\xC2\x85\xF0\x9F\x98\x80",
       "\xEF\xBF\xBD\xEF\xB7\x90\xEE\xBF\xBF\x7F\xC2\x85\xF0\x9F\x98\x80"},
      {"\xE4\xB8\x96\xEF\xBF\xBF", "\xE4\xB8\x96"},
      {"", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.text));
    EXPECT_EQ(without_xml_forbidden_characters(c.text), c.kept);
  }
}

TEST(BuildEpub, LeavesOutWhatXmlForbidsBeforeTheTextsAreUsed) {
  const std::string bad = forbidden_and_allowed_controls();
  // A title of nothing but such characters is blank; so is a line of them.
  auto book =
      build_epub("\x01\x02\xEF\xBF\xBF", {{"T" + bad + "x", "a\x0B b\n\x1F\x1E\n c\x00"}}, STAMP);
  ASSERT_TRUE(book.ok()) << book.error().display();
  const Package package(*book);
  EXPECT_NE(package.text("OEBPS/content.opf").find("<dc:title>未命名</dc:title>"),
            std::string::npos);
  const std::string chapter = package.text("OEBPS/chapter-0001.xhtml");
  // The chapter title keeps the three allowed controls in its middle. The nav link checked below
  // gets the same filtered text.
  EXPECT_NE(chapter.find("<title>T\t\n\rx</title>"), std::string::npos) << chapter;
  // Worked through: "a\x0B b" loses the vertical tab and becomes "a b". The line "\x1F\x1E" is
  // empty once filtered and yields no paragraph, and " c" trims to "c".
  EXPECT_NE(chapter.find("<p>a b</p><p>c</p></body>"), std::string::npos) << chapter;
  EXPECT_NE(package.text("OEBPS/nav.xhtml").find(">T\t\n\rx</a>"), std::string::npos);
}

TEST(TextToXhtmlParagraphs, WrapsEachNonBlankTrimmedLine) {
  struct Case {
    std::string text;
    std::string xhtml;
  };
  // Lines split at line feeds, and a carriage return before one is trimmed with the other white
  // space. Trimming covers non-ASCII white space, blank lines give nothing, and the text is
  // escaped.
  const Case cases[] = {
      {"first\r\n\r\n   indented  \n\nlast", "<p>first</p><p>indented</p><p>last</p>"},
      {"\xE3\x80\x80wide blank\xE3\x80\x80\n", "<p>wide blank</p>"},
      {"a < b & \"c\"", "<p>a &lt; b &amp; &quot;c&quot;</p>"},
      {" \t\r\n \n", ""},
      {"", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(text_to_xhtml_paragraphs(c.text), c.xhtml);
  }
  // next_trimmed_line skips blank lines, returns the first non-blank one trimmed and leaves pos
  // after it. append_xhtml_paragraphs resumes from that pos and appends to out, so only "y"
  // follows the existing "<h2/>".
  std::size_t pos = 0;
  EXPECT_EQ(next_trimmed_line("\n x \n\ny", pos), "x");
  std::string out = "<h2/>";
  append_xhtml_paragraphs(out, "\n x \n\ny", pos);
  EXPECT_EQ(out, "<h2/><p>y</p>");
}

TEST(UtcTimestampText, WritesTheCivilDateAndTime) {
  // The cases cover the epoch, a leap day, and the last second with a four-digit year, checking
  // the civil-date arithmetic at both ends of its range.
  EXPECT_EQ(utc_timestamp_text(0), "1970-01-01T00:00:00Z");
  EXPECT_EQ(utc_timestamp_text(951'825'599), "2000-02-29T11:59:59Z");
  EXPECT_EQ(utc_timestamp_text(1'700'000'000), "2023-11-14T22:13:20Z");
  EXPECT_EQ(utc_timestamp_text(253'402'300'799), "9999-12-31T23:59:59Z");
  // Numbers are zero-padded to four digits; a fifth digit widens the name instead of being cut.
  EXPECT_EQ(epub_chapter_file_name(1), "chapter-0001.xhtml");
  EXPECT_EQ(epub_chapter_file_name(10'000), "chapter-10000.xhtml");
}

TEST(EpubChapterInputFromJson, NeedsStringTitleAndContent) {
  using nlohmann::json;
  // Accepted only when it is an object with both keys holding strings, empty ones included.
  EXPECT_TRUE(epub_chapter_input_from_json(json{{"title", ""}, {"content", ""}}));
  EXPECT_FALSE(epub_chapter_input_from_json(json{{"title", "a"}}));
  EXPECT_FALSE(epub_chapter_input_from_json(json{{"title", 1}, {"content", "c"}}));
  EXPECT_FALSE(epub_chapter_input_from_json(json{{"title", "a"}, {"content", nullptr}}));
  EXPECT_FALSE(epub_chapter_input_from_json(json("text")));
  EXPECT_FALSE(epub_chapter_input_from_json(json::array({"title", "content"})));
}

// The first title holds all five characters xml_escape rewrites, and its content has CRLF, blank
// and indented lines. The second chapter has an empty title and only spaces, which gives an empty
// heading and no paragraphs.
const std::vector<EpubChapterInput> CHAPTERS = {
    {"One & \"Two\" <'x'>", "first line\r\n\n   second line  \n"},
    {"", "   "},
};

TEST(BuildEpub, WritesTheFixedPartTexts) {
  // The spaces around the title survive into dc:title, since trimming only decides whether it
  // counts as blank.
  auto book = build_epub("  Tea & <Cakes>  ", CHAPTERS, STAMP);
  ASSERT_TRUE(book.ok()) << book.error().display();
  const Package package(*book);
  EXPECT_EQ(package.text("mimetype"), "application/epub+zip");
  EXPECT_EQ(
      package.text("META-INF/container.xml"),
      lines(
          {R"(<?xml version="1.0" encoding="UTF-8"?>)",
           R"(<container version="1.0" xmlns="urn:oasis:names:tc:opendocument:xmlns:container">)",
           R"(  <rootfiles>)",
           R"(    <rootfile full-path="OEBPS/content.opf" media-type="application/oebps-package+xml"/>)",
           R"(  </rootfiles>)", R"(</container>)"}));
  // Manifest ids, spine entries and file names number chapters from 1 in input order.
  EXPECT_EQ(
      package.text("OEBPS/content.opf"),
      lines(
          {R"(<?xml version="1.0" encoding="UTF-8"?>)",
           R"(<package xmlns="http://www.idpf.org/2007/opf" version="3.0" unique-identifier="book-id">)",
           R"(  <metadata xmlns:dc="http://purl.org/dc/elements/1.1/">)",
           R"(    <dc:identifier id="book-id">urn:uuid:tandrel-epub-1700000000123</dc:identifier>)",
           R"(    <dc:title>  Tea &amp; &lt;Cakes&gt;  </dc:title>)",
           R"(    <dc:language>zh-Hant</dc:language>)",
           R"(    <meta property="dcterms:modified">2023-11-14T22:13:20Z</meta>)",
           R"(  </metadata>)", R"(  <manifest>)",
           R"(    <item id="nav" href="nav.xhtml" media-type="application/xhtml+xml" properties="nav"/>)",
           R"(    <item id="chap-1" href="chapter-0001.xhtml" media-type="application/xhtml+xml"/>)",
           R"(    <item id="chap-2" href="chapter-0002.xhtml" media-type="application/xhtml+xml"/>)",
           R"(  </manifest>)", R"(  <spine>)", R"(    <itemref idref="chap-1"/>)",
           R"(    <itemref idref="chap-2"/>)", R"(  </spine>)", R"(</package>)"}));
  // The "" part gives a blank line before </ol>. An empty chapter title still gets a link, just
  // with no text.
  EXPECT_EQ(
      package.text("OEBPS/nav.xhtml"),
      lines(
          {R"(<?xml version="1.0" encoding="UTF-8"?>)", R"(<!DOCTYPE html>)",
           R"(<html xmlns="http://www.w3.org/1999/xhtml" xmlns:epub="http://www.idpf.org/2007/ops" xml:lang="zh-Hant">)",
           "<head><title>\xE7\x9B\xAE\xE9\x8C\x84</title><meta charset=\"utf-8\"/></head>",
           R"(<body>)", R"(  <nav epub:type="toc" id="toc">)",
           "    <h1>\xE7\x9B\xAE\xE9\x8C\x84</h1>", R"(    <ol>)",
           R"(      <li><a href="chapter-0001.xhtml">One &amp; &quot;Two&quot; &lt;&apos;x&apos;&gt;</a></li>)",
           R"(      <li><a href="chapter-0002.xhtml"></a></li>)", "", R"(    </ol>)", R"(  </nav>)",
           R"(</body>)", R"(</html>)"}));
  // The escaped title appears both in <title> and in the <h2> opening the body. The CRLF ends and
  // indentation are gone, and the blank line makes no paragraph.
  EXPECT_EQ(
      package.text("OEBPS/chapter-0001.xhtml"),
      lines(
          {R"(<?xml version="1.0" encoding="UTF-8"?>)", R"(<!DOCTYPE html>)",
           R"(<html xmlns="http://www.w3.org/1999/xhtml" xml:lang="zh-Hant" lang="zh-Hant">)",
           R"(<head><title>One &amp; &quot;Two&quot; &lt;&apos;x&apos;&gt;</title><meta charset="utf-8"/></head>)",
           R"(<body><h2>One &amp; &quot;Two&quot; &lt;&apos;x&apos;&gt;</h2><p>first line</p><p>second line</p></body>)",
           R"(</html>)"}));
  EXPECT_EQ(
      package.text("OEBPS/chapter-0002.xhtml"),
      lines({R"(<?xml version="1.0" encoding="UTF-8"?>)", R"(<!DOCTYPE html>)",
             R"(<html xmlns="http://www.w3.org/1999/xhtml" xml:lang="zh-Hant" lang="zh-Hant">)",
             R"(<head><title></title><meta charset="utf-8"/></head>)", R"(<body><h2></h2></body>)",
             R"(</html>)"}));
}

TEST(BuildEpub, UsesTheUntitledTitleOnlyForABlankOne) {
  // Both the empty title and one of mixed ASCII and non-ASCII white space fall back to the
  // untitled text.
  for (const std::string& blank : {std::string(), std::string(" \t\xE3\x80\x80 ")}) {
    auto book = build_epub(blank, CHAPTERS, STAMP);
    ASSERT_TRUE(book.ok());
    EXPECT_NE(Package(*book)
                  .text("OEBPS/content.opf")
                  .find("<dc:title>\xE6\x9C\xAA\xE5\x91\xBD\xE5\x90\x8D</dc:title>"),
              std::string::npos);
  }
}

// Entry order, methods and times as they lie in the bytes, local headers and central
// directory alike, also when the local time zone is not UTC.
TEST(BuildEpub, WritesStoredMimetypeFirstAndFixedTimes) {
  // A null result means TZ was unset; that case is restored with unsetenv rather than an empty
  // value.
  const char* old_tz = std::getenv("TZ");
  const std::string saved = old_tz ? old_tz : "";
  for (const char* tz : {"UTC", "America/New_York", "Asia/Tokyo"}) {
    SCOPED_TRACE(tz);
    // tzset makes the C library reread TZ, so each pass really runs under that zone. Equal headers
    // in all three show that the stored times do not follow local time.
    setenv("TZ", tz, 1);
    tzset();
    auto book = build_epub("t", CHAPTERS, STAMP);
    ASSERT_TRUE(book.ok());
    const RawHeaders headers = testing::read_raw_headers(*book);
    const std::vector<std::string> names = {
        "mimetype",        "META-INF/container.xml",   "OEBPS/content.opf",
        "OEBPS/nav.xhtml", "OEBPS/chapter-0001.xhtml", "OEBPS/chapter-0002.xhtml"};
    ASSERT_EQ(headers.local.size(), names.size());
    ASSERT_EQ(headers.central.size(), names.size());
    for (std::size_t i = 0; i < names.size(); ++i) {
      SCOPED_TRACE(names[i]);
      for (const testing::RawHeader& h : {headers.local[i], headers.central[i]}) {
        EXPECT_EQ(h.name, names[i]);
        // Method 0 is ZIP's stored and 8 is deflate, so only the first entry, mimetype, is left
        // uncompressed.
        EXPECT_EQ(h.method, i == 0 ? 0 : 8);
        // A DOS time of 0 is 00:00:00. The date 0x0021 packs day 1 in bits 0-4 and month 1 in bits
        // 5-8 with a year field of 0, the smallest valid DOS date.
        EXPECT_EQ(h.dos_time, 0);
        EXPECT_EQ(h.dos_date, 0x0021);
      }
    }
    EXPECT_EQ(headers.local[0].extra_length, 0);
    // 38 is the 30-byte fixed local header plus the 8 bytes of the name and no extra field, so the
    // stored text starts right there.
    EXPECT_EQ(headers.local[0].data_offset, 38u);
    EXPECT_EQ(book->substr(38, 20), "application/epub+zip");
  }
  if (old_tz) {
    setenv("TZ", saved.c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  tzset();
}

TEST(BuildEpub, TwoBuildsDifferOnlyInTheClockTexts) {
  auto a = build_epub("t", CHAPTERS, STAMP);
  auto b = build_epub("t", CHAPTERS, STAMP);
  ASSERT_TRUE(a.ok() && b.ok());
  // With one stamp, two builds give identical bytes.
  EXPECT_TRUE(*a == *b);
  auto clocked = build_epub("t", CHAPTERS);
  ASSERT_TRUE(clocked.ok());
  std::string opf = Package(*clocked).text("OEBPS/content.opf");
  const std::string fixed = Package(*a).text("OEBPS/content.opf");
  // Put the fixed clock texts in and the two package documents are the same.
  const auto replace_between = [&](const std::string& open, const std::string& close,
                                   const std::string& with) {
    // Replaces the text from just after the first match of open up to the next close.
    const std::size_t from = opf.find(open) + open.size();
    opf.replace(from, opf.find(close, from) - from, with);
  };
  replace_between("tandrel-epub-", "<", "1700000000123");
  replace_between("dcterms:modified\">", "<", "2023-11-14T22:13:20Z");
  // Equality shows that the identifier digits and modified time are the only clock-dependent parts
  // of the package document.
  EXPECT_EQ(opf, fixed);
}

TEST(BuildEpub, ReadsBackThroughTheEpubRoutes) {
  auto book = build_epub("Tea & <Cakes>", CHAPTERS, STAMP);
  ASSERT_TRUE(book.ok());
  const Package package(*book);
  // The spine route numbers chapters from index 0 while ids and file names start at 1. It gives
  // the title with its entities as they stand in the package document.
  EXPECT_EQ(*handle_ude_epub_spine(package.path()),
            R"({"chapters":[{"href":"chapter-0001.xhtml","id":"chap-1","index":0},)"
            R"({"href":"chapter-0002.xhtml","id":"chap-2","index":1}],"ok":true,)"
            R"("title":"Tea &amp; &lt;Cakes&gt;"})");
  auto chapter = handle_ude_epub_chapter(package.path(), "0");
  ASSERT_TRUE(chapter.ok());
  EXPECT_NE(chapter->find(R"("baseHref":"OEBPS")"), std::string::npos);
}

TEST(BuildEpub, BuildsLongChapterListsAndLargeTexts) {
  // Kept small: the sanitizers make each deflated entry slow.
  std::vector<EpubChapterInput> many(300, EpubChapterInput{"c", "x"});
  const EpubChapterInput big{"big", std::string(4 * 1024 * 1024, 'y') + "\nz"};
  many.push_back(big);
  auto book = build_epub("t", many, STAMP);
  ASSERT_TRUE(book.ok()) << book.error().display();
  const RawHeaders headers = testing::read_raw_headers(*book);
  // Four fixed entries come before the chapters, so the first chapter is central entry 4 and 301
  // chapters end at chapter-0301.
  ASSERT_EQ(headers.central.size(), 4 + many.size());
  EXPECT_EQ(headers.central[4].name, "OEBPS/chapter-0001.xhtml");
  EXPECT_EQ(headers.central.back().name, "OEBPS/chapter-0301.xhtml");
  const Package package(*book);
  // Comparing with == inside EXPECT_TRUE keeps a mismatch of 4 MiB of text out of the failure
  // message.
  EXPECT_TRUE(package.text("OEBPS/chapter-0301.xhtml") == epub_chapter_document(big));
}

TEST(BuildDocx, WritesTheFixedPartsInOrder) {
  auto document = build_docx("Title & <x>", {"first", "", "a\nb \"q\" 'a'"});
  ASSERT_TRUE(document.ok()) << document.error().display();
  const RawHeaders headers = testing::read_raw_headers(*document);
  const std::vector<std::string> names = {"[Content_Types].xml", "_rels/.rels",
                                          "word/_rels/document.xml.rels", "word/styles.xml",
                                          "word/document.xml"};
  ASSERT_EQ(headers.central.size(), names.size());
  for (std::size_t i = 0; i < names.size(); ++i) {
    SCOPED_TRACE(names[i]);
    for (const testing::RawHeader& h : {headers.local[i], headers.central[i]}) {
      EXPECT_EQ(h.name, names[i]);
      // Unlike in the EPUB, every entry here is deflated.
      EXPECT_EQ(h.method, 8);
      EXPECT_EQ(h.dos_time, 0);
      EXPECT_EQ(h.dos_date, 0x0021);
    }
  }
  const Package package(*document);
  const std::string decl = R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?>)";
  EXPECT_EQ(
      package.text("[Content_Types].xml"),
      lines(
          {decl, R"(<Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types">)",
           R"(  <Default Extension="rels" ContentType="application/vnd.openxmlformats-package.relationships+xml"/>)",
           R"(  <Default Extension="xml" ContentType="application/xml"/>)",
           R"(  <Override PartName="/word/document.xml" ContentType="application/vnd.openxmlformats-officedocument.wordprocessingml.document.main+xml"/>)",
           R"(  <Override PartName="/word/styles.xml" ContentType="application/vnd.openxmlformats-officedocument.wordprocessingml.styles+xml"/>)",
           R"(</Types>)"}));
  EXPECT_EQ(
      package.text("_rels/.rels"),
      lines(
          {decl,
           R"(<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">)",
           R"(  <Relationship Id="rId1" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/officeDocument" Target="word/document.xml"/>)",
           R"(</Relationships>)"}));
  EXPECT_EQ(
      package.text("word/_rels/document.xml.rels"),
      lines(
          {decl,
           R"(<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">)",
           R"(  <Relationship Id="rId1" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/styles" Target="styles.xml"/>)",
           R"(</Relationships>)"}));
  EXPECT_EQ(
      package.text("word/styles.xml"),
      lines({decl,
             R"(<w:styles xmlns:w="http://schemas.openxmlformats.org/wordprocessingml/2006/main">)",
             R"(  <w:style w:type="paragraph" w:styleId="Heading1" w:default="0">)",
             R"(    <w:name w:val="heading 1"/>)",
             R"(    <w:pPr><w:spacing w:before="240" w:after="240"/></w:pPr>)",
             R"(    <w:rPr><w:b/><w:sz w:val="36"/></w:rPr>)", R"(  </w:style>)",
             R"(  <w:style w:type="paragraph" w:styleId="Body" w:default="0">)",
             R"(    <w:name w:val="Normal"/>)",
             R"(    <w:pPr><w:spacing w:after="120" w:line="360" w:lineRule="auto"/></w:pPr>)",
             R"(    <w:rPr><w:sz w:val="24"/></w:rPr>)", R"(  </w:style>)", R"(</w:styles>)"}));
  const std::string heading =
      R"(<w:p><w:pPr><w:pStyle w:val="Heading1"/></w:pPr><w:r><w:t xml:space="preserve">)";
  const std::string body =
      R"(<w:p><w:pPr><w:pStyle w:val="Body"/></w:pPr><w:r><w:t xml:space="preserve">)";
  const std::string end = "</w:t></w:r></w:p>";
  // The title is one Heading1 paragraph. Each text is one Body paragraph with one run: the empty
  // one still gets an empty run, and a line feed inside a paragraph stays a raw character in w:t.
  EXPECT_EQ(
      package.text("word/document.xml"),
      lines(
          {decl,
           R"(<w:document xmlns:w="http://schemas.openxmlformats.org/wordprocessingml/2006/main"><w:body>)" +
               heading + "Title &amp; &lt;x&gt;" + end + body + "first" + end + body + end + body +
               "a\nb &quot;q&quot; &apos;a&apos;" + end + "<w:sectPr/></w:body></w:document>"}));
  // Our own reader gives back the non-empty paragraphs.
  EXPECT_EQ(*handle_ude_docx_text(package.path()),
            R"({"ok":true,"text":"Title & <x>\nfirst\na\nb \"q\" 'a'\n","truncated":false})");
}

// The outside checks: epubcheck finds nothing wrong with a built book, pandoc reads its
// chapters back, and python-docx reads a built document's paragraphs.
TEST(BuiltPackages, PassEpubcheckAndReadBackInPandocAndPythonDocx) {
  TempDir dir;
  // Every chapter titled: an empty title element is an error for epubcheck.
  const std::vector<EpubChapterInput> chapters = {CHAPTERS[0], {"Second", "  "}};
  auto book = build_epub("Tea & <Cakes>", chapters, STAMP);
  ASSERT_TRUE(book.ok());
  const std::string epub = (dir / "book.epub").string();
  testing::write_file(epub, *book);
  testing::expect_epubcheck_passes(epub);

  // Order as well as content is checked: title, then first line, then second.
  const std::string plain = testing::run_tool("pandoc", {"-f", "epub", "-t", "plain", epub});
  const std::size_t title = plain.find("One & \"Two\" <'x'>");
  const std::size_t first = plain.find("first line");
  const std::size_t second = plain.find("second line");
  EXPECT_NE(title, std::string::npos) << plain;
  EXPECT_TRUE(title < first && first < second) << plain;

  auto document = build_docx("Title & <x>", {"first", "", "\xE4\xB8\x96 \"q\" 'a'"});
  ASSERT_TRUE(document.ok());
  const std::string docx = (dir / "doc.docx").string();
  testing::write_file(docx, *document);
  // Unlike the package's own reader, python-docx reports the empty paragraph.
  const std::string read = testing::run_python(
      "import sys, json, docx\n"
      "d = docx.Document(sys.argv[1])\n"
      "print(json.dumps([p.text for p in d.paragraphs]))\n",
      {docx});
  EXPECT_EQ(nlohmann::json::parse(read), nlohmann::json::parse(R"(["Title & <x>","first","",)"
                                                               "\"\xE4\xB8\x96 \\\"q\\\" 'a'\"]"));
}

// Texts holding every character XML forbids: the books still pass epubcheck, python-docx
// opens the document, and its heading shows in the package's heading style.
TEST(BuiltPackages, OpenInOutsideReadersWhateverControlsTheTextsHold) {
  TempDir dir;
  const std::string bad = forbidden_and_allowed_controls();
  // Controls sit at the start, middle and end of the texts. The second chapter's content is
  // nothing but them, so it filters to blank and gives no paragraphs.
  auto book =
      build_epub("Tea" + bad + "time",
                 {{"One" + bad, "first" + bad + "line\nsecond"}, {bad + "Two", bad}}, STAMP);
  ASSERT_TRUE(book.ok());
  const std::string epub = (dir / "controls.epub").string();
  testing::write_file(epub, *book);
  testing::expect_epubcheck_passes(epub);

  auto document = build_docx("Head" + bad + "ing", {"a" + bad + "b", bad, "plain"});
  ASSERT_TRUE(document.ok());
  const std::string docx = (dir / "controls.docx").string();
  testing::write_file(docx, *document);
  // Tabs and line feeds, which the filter keeps, are removed on the Python side so the expected
  // texts need not hold them.
  const std::string read = testing::run_python(
      "import sys, json, docx\n"
      "d = docx.Document(sys.argv[1])\n"
      "print(json.dumps([[p.style.name, p.text.replace('\\t', '').replace('\\n', '')]\n"
      "                  for p in d.paragraphs]))\n",
      {docx});
  // Body is the package's own style whose name is Normal; the heading is not shown as it.
  EXPECT_EQ(nlohmann::json::parse(read),
            nlohmann::json::parse(R"([["Heading 1","Heading"],["Normal","ab"],["Normal",""],)"
                                  R"(["Normal","plain"]])"));
}

}  // namespace
}  // namespace tandrel
