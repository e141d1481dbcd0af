/*
 * Tests the EPUB reader, from its string helpers up to the three JSON routes. The first tests pin
 * strict UTF-8 checking, the tag and attribute scanners, path joining and parse_epub_package. That
 * parser turns a package document into an ordered list of chapter refs and a title. The route
 * tests then build zip books in temporary folders and compare the spine, chapter and asset replies
 * and their error texts. The last groups build books in the forms other tools write, several
 * checked by epubcheck, and read them end to end.
 */
#include "readers/epub_reader.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "support/document_tools.h"
#include "support/temp_dir.h"

namespace tandrel {
namespace {

using testing::TempDir;
using testing::write_epub;
using testing::write_stored_zip;

// Builds a bare package document that declares no XML namespace, so every case built with it also
// shows that unprefixed item and itemref tags are read without one. The title defaults to "Book";
// an empty metadata string leaves the package with no title at all.
std::string package_with(const std::string& manifest, const std::string& spine,
                         const std::string& metadata = "<dc:title>Book</dc:title>") {
  return "<?xml version=\"1.0\"?>\n<package>\n<metadata>" + metadata + "</metadata>\n<manifest>\n" +
         manifest + "\n</manifest>\n<spine>\n" + spine + "\n</spine>\n</package>";
}

// The href is pasted between quotes unescaped, so a caller can close the quote and add attributes,
// as the percent-escape book does for its nav item. The media type defaults to XHTML, a type read
// as a chapter with no fallback.
std::string item(const std::string& id, const std::string& href,
                 const std::string& type = "application/xhtml+xml") {
  return "<item id=\"" + id + "\" href=\"" + href + "\" media-type=\"" + type + "\"/>";
}

// Only idref is written, so the order of the spine entries alone decides chapter order.
std::string itemref(const std::string& idref) { return "<itemref idref=\"" + idref + "\"/>"; }

// strict_utf8_error gives nullopt for valid text and otherwise describes only the first bad spot,
// counted as its maximal subpart: the longest run of bytes that could still begin a valid
// sequence. For "ab" followed by E2 82 and then 'A', the two bytes from index 2 are a valid start
// that 'A' breaks, so the message says 2 bytes from index 2. Where the second byte is already out
// of range for its lead, as in C0 80 or the surrogate case, only the lead byte is counted.
TEST(StrictUtf8Error, DescribesTheFirstBadSequenceByItsMaximalSubpart) {
  struct Case {
    std::string bytes;
    std::optional<std::string> error;
  };
  // Input that ends in the middle of a sequence gets the separate "incomplete" message, with no
  // byte count, whether one, two or three bytes were seen. A break before the end gets the
  // "invalid" message instead.
  const Case cases[] = {
      {"", std::nullopt},
      {"plain \xC3\xA9 \xE6\x9C\xAA \xF0\x9F\x98\x80", std::nullopt},
      {"\x80", "invalid utf-8 sequence of 1 bytes from index 0"},
      {"ab\xC0\x80", "invalid utf-8 sequence of 1 bytes from index 2"},
      {"ab\xE2\x82"
       "A",
       "invalid utf-8 sequence of 2 bytes from index 2"},
      {"\xF0\x9F\x98"
       "A",
       "invalid utf-8 sequence of 3 bytes from index 0"},
      {"\xE0\x80\x80", "invalid utf-8 sequence of 1 bytes from index 0"},
      {"x\xED\xA0\x80", "invalid utf-8 sequence of 1 bytes from index 1"},  // a surrogate
      {"\xF4\x90\x80\x80", "invalid utf-8 sequence of 1 bytes from index 0"},
      {"\xFF", "invalid utf-8 sequence of 1 bytes from index 0"},
      {"a\xE2\x82", "incomplete utf-8 byte sequence from index 1"},
      {"\xF0\x9F\x98", "incomplete utf-8 byte sequence from index 0"},
      {"\xC3", "incomplete utf-8 byte sequence from index 0"},
  };
  for (const Case& c : cases) {
    // PrintToString escapes the raw bytes, so a failing case names its input legibly.
    SCOPED_TRACE(::testing::PrintToString(c.bytes));
    // Two optionals compare equal only when both are empty or both hold the same text, so a valid
    // input must give nullopt rather than an empty message.
    EXPECT_EQ(strict_utf8_error(c.bytes), c.error);
  }
}

// find_xml_tags matches '<' plus the name as a plain prefix, so "rootfile" also finds
// "<rootfiles>" and "item" also finds "<itemref". Each match runs to the next '>', or to the end
// of the text when none follows, as the trailing "<item" shows. The results are views into text,
// which must outlive them.
TEST(FindXmlTags, IsAPlainSubstringScanToTheNextGreaterThan) {
  const std::string text = "<rootfiles><rootfile a=\"1\"/><item id='x'><itemref idref=\"y\"><item";
  EXPECT_EQ(find_xml_tags(text, "rootfile"),
            (std::vector<std::string_view>{"<rootfiles>", "<rootfile a=\"1\"/>"}));
  EXPECT_EQ(find_xml_tags(text, "item"),
            (std::vector<std::string_view>{"<item id='x'>", "<itemref idref=\"y\">", "<item"}));
  // A name with no match gives an empty vector, not an error.
  EXPECT_TRUE(find_xml_tags(text, "spine").empty());
}

// xml_attr_value looks for the name followed by =" first, and only then by ='; a blank around '='
// defeats both searches and gives nullopt. The search has no word boundary, so "id" is found
// inside "xml:id". Values come back raw, entities and all, and an empty value is an empty string,
// distinct from a missing attribute.
TEST(XmlAttrValue, ReadsDoubleThenSingleQuotesWithoutBlanksOrDecoding) {
  struct Case {
    std::string tag;
    std::string name;
    std::optional<std::string> value;
  };
  // In the "open id='single'" case the double-quoted value never closes, so the double-quote
  // search fails and the single-quote search finds id='single' inside it.
  const Case cases[] = {
      {"<item id=\"a\" href='b'>", "id", "a"},
      {"<item id=\"a\" href='b'>", "href", "b"},
      {"<item id = \"a\">", "id", std::nullopt},
      {"<item xml:id=\"z\">", "id", "z"},
      {"<item id=\"open id='single'>", "id", "single"},
      {"<item href=\"a&amp;b.xhtml\">", "href", "a&amp;b.xhtml"},
      {"<item id=\"\">", "id", ""},
      {"<item>", "id", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tag);
    EXPECT_EQ(xml_attr_value(c.tag, c.name), c.value);
  }
}

// resolve_chapter_path joins the href to the package folder and normalizes the result: backslashes
// become '/', empty and '.' segments drop, and each '..' removes one folder but never climbs above
// the archive root, so "../../../x.xhtml" from OEBPS ends as "x.xhtml". A leading '/' starts the
// href from the root instead of the base. Percent escapes and a '#' fragment are kept byte for
// byte; decoding is left to the entry lookup (see EpubHrefs).
TEST(ResolveChapterPath, JoinsTheHrefToThePackageDirectory) {
  struct Case {
    std::string href;
    std::string base;
    std::string path;
  };
  // An empty href resolves to the base folder itself, and doubled slashes in the base ("x//y")
  // collapse the same way as in the href.
  const Case cases[] = {
      {"Text/ch1.xhtml", "OEBPS", "OEBPS/Text/ch1.xhtml"},
      {"../Images/p.xhtml", "OEBPS", "Images/p.xhtml"},
      {"/OEBPS/x.xhtml", "OEBPS", "OEBPS/x.xhtml"},
      {"//a/./b.xhtml", "OEBPS", "a/./b.xhtml"},
      {"./a/../b.xhtml", "OEBPS", "OEBPS/b.xhtml"},
      {"", "OEBPS", "OEBPS"},
      {"ch1.xhtml", "", "ch1.xhtml"},
      {"a\\b.xhtml", "OEBPS", "OEBPS/a/b.xhtml"},
      {"../../../x.xhtml", "OEBPS", "x.xhtml"},
      {"a//b%20c.xhtml#f", "x//y", "x/y/a/b%20c.xhtml#f"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.href);
    EXPECT_EQ(resolve_chapter_path(c.href, c.base), c.path);
  }
  // entry_parent_dir cuts at the last separator, '/' or '\', and gives an empty string for a name
  // at the archive root. The baseHref values in the chapter replies below follow the same folder
  // rule.
  EXPECT_EQ(entry_parent_dir("OEBPS/Text/c.xhtml"), "OEBPS/Text");
  EXPECT_EQ(entry_parent_dir("OEBPS\\content.opf"), "OEBPS");
  EXPECT_EQ(entry_parent_dir("content.opf"), "");
}

// The chapters' paths a package gives in order, or its refusal when paths is empty.
void expect_chapter_paths(const std::string& package, const std::vector<std::string>& paths) {
  // The package sits at the archive root, so the base folder is empty and each expected path
  // equals its href after normalization.
  auto book = parse_epub_package("content.opf", package);
  // An empty list means the package must be refused with the spine error: a package with no
  // readable chapter fails instead of yielding an empty book.
  if (paths.empty()) {
    ASSERT_FALSE(book.ok());
    EXPECT_EQ(book.error().display(), "epub spine has no readable chapters");
    return;
  }
  ASSERT_TRUE(book.ok()) << book.error().display();
  std::vector<std::string> read;
  for (const EpubChapterRef& chapter : book->chapters) read.push_back(chapter.path);
  EXPECT_EQ(read, paths);
}

// One package holds a case for each way a spine entry is kept or dropped. SVG reads as a chapter,
// while a JPEG without fallback, an item with no media-type and an idref naming no item are
// skipped. The item written with blanks around '=' is kept, unlike in xml_attr_value above. Of two
// items sharing "dup" the later one wins, an idref repeated in the spine yields a repeated
// chapter, and an item with a readable type but no href is kept.
TEST(ParseEpubPackage, KeepsReadableSpineItemsInOrder) {
  const std::string package = package_with(
      item("a", "Text/a.xhtml") + item("svg", "s.svg", "image/svg+xml") +
          item("jpg", "p.jpg", "image/jpeg") + "<item id=\"bare\" href=\"bare.xhtml\"/>" +
          "<item id = \"blank\" href=\"blank.xhtml\" media-type=\"application/xhtml+xml\"/>" +
          item("dup", "first.xhtml") + item("dup", "second.xhtml") +
          "<item id=\"nohref\" media-type=\"text/html\"/>",
      itemref("a") + itemref("svg") + itemref("jpg") + itemref("bare") + itemref("blank") +
          itemref("missing") + itemref("dup") + itemref("a") + itemref("nohref"));
  // The package is at OEBPS/content.opf, so OEBPS is the base every href is joined to.
  auto book = parse_epub_package("OEBPS/content.opf", package);
  ASSERT_TRUE(book.ok()) << book.error().display();
  // Six of the nine itemrefs survive: svg keeps its place between the two readings of "a", and
  // "nohref" resolves to the bare base folder "OEBPS".
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"a", "OEBPS/Text/a.xhtml"},   {"svg", "OEBPS/s.svg"},      {"blank", "OEBPS/blank.xhtml"},
      {"dup", "OEBPS/second.xhtml"}, {"a", "OEBPS/Text/a.xhtml"}, {"nohref", "OEBPS"}};
  ASSERT_EQ(book->chapters.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(book->chapters[i].id, expected[i].first);
    EXPECT_EQ(book->chapters[i].path, expected[i].second);
  }
  // href keeps the manifest value of the winning duplicate, and is empty for the item written
  // without one.
  EXPECT_EQ(book->chapters[3].href, "second.xhtml");
  EXPECT_EQ(book->chapters[5].href, "");
  EXPECT_EQ(book->title, "Book");
}

// Only the first dc:title counts, trimmed at both ends; in the first case the trim also removes
// the multi-byte sequence before the closing tag. Entities such as &amp; stay as written, but
// comments are cut out, even inside the title, and a CDATA section gives its content literally
// before trimming. A title that is empty, blank, never closed or absent becomes nullopt rather
// than an empty string.
TEST(ParseEpubPackage, ReadsTheFirstTitleTrimmedWithEntitiesAsWritten) {
  struct Case {
    std::string metadata;
    std::optional<std::string> title;
  };
  // The last case hides a dc:title inside a CDATA section of another element; it is text there, so
  // the scan moves on to the real title outside it.
  const Case cases[] = {
      {"<dc:title id=\"t\">\n  Tea &amp; Cakes \xE3\x80\x80</dc:title><dc:title>Two</dc:title>",
       "Tea &amp; Cakes"},
      {"<dc:title></dc:title>", std::nullopt},
      {"<dc:title> \n </dc:title>", std::nullopt},
      {"<dc:title>never closed", std::nullopt},
      {"", std::nullopt},
      {"<!-- <dc:title>Old</dc:title> --><dc:title>New</dc:title>", "New"},
      {"<dc:title><![CDATA[ Tea & <Cakes> ]]></dc:title>", "Tea & <Cakes>"},
      {"<dc:title>Tea<!-- and --> &amp; Cakes</dc:title>", "Tea &amp; Cakes"},
      {"<dc:description><![CDATA[<dc:title>Inside</dc:title>]]></dc:description>"
       "<dc:title>Outside</dc:title>",
       "Outside"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.metadata);
    // Every case shares one readable chapter, so the parse succeeds and only the title varies.
    auto book =
        parse_epub_package("c.opf", package_with(item("a", "a.xhtml"), itemref("a"), c.metadata));
    ASSERT_TRUE(book.ok());
    EXPECT_EQ(book->title, c.title);
  }
}

// 10,100 spine items go in and the first EPUB_MAX_CHAPTERS come out; the rest are dropped without
// an error. The last kept path is "9999.xhtml", so the cap is 10,000 and keeps the spine's first
// items, counted from zero.
TEST(ParseEpubPackage, KeepsAtMostTenThousandChapters) {
  std::string manifest;
  std::string spine;
  for (int i = 0; i < 10'100; ++i) {
    manifest += item("c" + std::to_string(i), std::to_string(i) + ".xhtml");
    spine += itemref("c" + std::to_string(i));
  }
  auto book = parse_epub_package("content.opf", package_with(manifest, spine));
  ASSERT_TRUE(book.ok());
  ASSERT_EQ(book->chapters.size(), EPUB_MAX_CHAPTERS);
  EXPECT_EQ(book->chapters.back().path, "9999.xhtml");
}

// The names of files and items are read as XML reads them; the title keeps its entities.
TEST(ParseEpubPackage, ReadsTheNamesOfFilesAndItemsAsXmlReadsThem) {
  struct Case {
    std::string name;
    std::string manifest;
    std::string spine;
    std::string id, path, href;  // of the one chapter
  };
  const std::string xhtml = " media-type=\"application/xhtml+xml\"";
  // Decoding is applied once: "&amp;amp;" becomes "&amp;", not "&". Decimal and hex character
  // references become their UTF-8 bytes, and a reference that names no character is left as
  // written: an unknown name, zero, a surrogate, a value past the Unicode range, bad digits, an
  // empty number or a missing ';'. The path and the href are both decoded.
  const Case cases[] = {
      {"a named entity", "<item id=\"c\" href=\"a&amp;b.xhtml\"" + xhtml + "/>", itemref("c"), "c",
       "OEBPS/a&b.xhtml", "a&b.xhtml"},
      {"every named entity",
       "<item id=\"c\" href=\"&lt;&gt;&quot;&apos;&amp;amp;.xhtml\"" + xhtml + "/>", itemref("c"),
       "c", "OEBPS/<>\"'&amp;.xhtml", "<>\"'&amp;.xhtml"},
      {"character references",
       "<item id=\"c\" href=\"caf&#xE9;&#233;&#x1F600;.xhtml\"" + xhtml + "/>", itemref("c"), "c",
       "OEBPS/caf\xC3\xA9\xC3\xA9\xF0\x9F\x98\x80.xhtml",
       "caf\xC3\xA9\xC3\xA9\xF0\x9F\x98\x80.xhtml"},
      {"references that name nothing stay",
       "<item id=\"c\" href=\"a&bogus;&#0;&#xD800;&#x110000;&#12a;&#;&x.xhtml\"" + xhtml + "/>",
       itemref("c"), "c", "OEBPS/a&bogus;&#0;&#xD800;&#x110000;&#12a;&#;&x.xhtml",
       "a&bogus;&#0;&#xD800;&#x110000;&#12a;&#;&x.xhtml"},
      {"blanks around '='",
       "<item id = \"c2\"\n href\t=\t'two.xhtml' media-type =\"application/xhtml+xml\"/>",
       "<itemref idref =\n\"c2\"/>", "c2", "OEBPS/two.xhtml", "two.xhtml"},
      {"a '>' inside a value", "<item title=\"x>y\" id=\"c\" href=\"c.xhtml\"" + xhtml + "/>",
       "<itemref linear=\"a>b\" idref=\"c\"/>", "c", "OEBPS/c.xhtml", "c.xhtml"},
      {"ids and idrefs decoded alike", "<item id=\"a&amp;b\" href=\"c.xhtml\"" + xhtml + "/>",
       "<itemref idref=\"a&#38;b\"/>", "a&b", "OEBPS/c.xhtml", "c.xhtml"},
      {"a media type and a fallback decoded",
       "<item id=\"j\" href=\"p.jpg\" media-type=\"image/jpeg\" fallback=\"p&#49;\"/>"
       "<item id=\"p1\" href=\"p.xhtml\" media-type=\"application/xhtml&#43;xml\"/>",
       itemref("j"), "j", "OEBPS/p.xhtml", "p.jpg"},
      {"a stray quote takes no tag with it",
       "<item id=\"c\" href=\"c.xhtml\" x'" + xhtml + "/><item id='d' href='d.xhtml'/>",
       itemref("c"), "c", "OEBPS/c.xhtml", "c.xhtml"},
      {"a value left open ends its tag at its first '>'",
       "<item id=\"c\" href=\"c.xhtml\"" + xhtml + " title=\"open/>\n<item id=\"d\"/>",
       itemref("c"), "c", "OEBPS/c.xhtml", "c.xhtml"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The later cases check the tag reader. Blanks, tabs and newlines around '=' are allowed, and
    // a '>' inside a quoted value does not end the tag. Ids and idrefs are decoded before
    // matching, so "a&amp;b" meets "a&#38;b". fallback and media-type are decoded too, which is
    // how "p&#49;" reaches p1 and its escaped XHTML type is recognized.
    auto book = parse_epub_package(
        "OEBPS/content.opf", package_with(c.manifest, c.spine, "<dc:title>A &amp; B</dc:title>"));
    ASSERT_TRUE(book.ok()) << book.error().display();
    // In the last two cases an unbalanced quote stays inside its own tag: the first item still
    // ends where expected and reads with its own href.
    ASSERT_EQ(book->chapters.size(), 1u);
    EXPECT_EQ(book->chapters[0].id, c.id);
    EXPECT_EQ(book->chapters[0].path, c.path);
    EXPECT_EQ(book->chapters[0].href, c.href);
    EXPECT_EQ(book->title, "A &amp; B");
  }
}

// A spine naming only a JPEG without fallback and an unknown idref fails with the spine error
// rather than giving an empty book.
TEST(ParseEpubPackage, FailsWithoutAReadableChapter) {
  auto book = parse_epub_package(
      "content.opf", package_with(item("p", "p.jpg", "image/jpeg"), itemref("p") + itemref("q")));
  ASSERT_FALSE(book.ok());
  EXPECT_EQ(book.error().display(), "epub spine has no readable chapters");
  // container_rootfile needs a full-path attribute; a rootfile carrying only "path" counts as
  // missing.
  auto container = container_rootfile("<rootfiles><rootfile path=\"x\"/></rootfiles>");
  ASSERT_FALSE(container.ok());
  EXPECT_EQ(container.error().display(), "container missing rootfile");
  // The container text needs no closing tags for its value to be read.
  EXPECT_EQ(*container_rootfile("<rootfiles full-path=\"no\"><rootfile full-path='a/b.opf'/>"),
            "no");  // a full-path on the rootfiles tag itself counts: the scan meets it first
}

// A prefixed element counts only when its prefix is declared as xmlns:prefix bound to the package
// namespace; the declaration may use single quotes and blanks around '='. With a prefix bound to
// another namespace, or never declared, the prefixed items are ignored and the package fails for
// lack of chapters.
TEST(ParseEpubPackage, ReadsItemsWrittenWithAPrefixBoundToThePackageNamespace) {
  struct Case {
    std::string name;
    std::string package;
    std::vector<std::string> paths;  // chapters read; empty when none is
  };
  const std::string ns = "http://www.idpf.org/2007/opf";
  // Emits a prefixed item and its itemref together, so each call adds one manifest entry and one
  // spine entry at that point in the text.
  const auto prefixed = [](const std::string& p, const std::string& id, const std::string& href) {
    return "<" + p + ":item id=\"" + id + "\" href=\"" + href +
           "\" media-type=\"application/xhtml+xml\"/><" + p + ":itemref idref=\"" + id + "\"/>";
  };
  // In the third case the chapters come out as b then a, because b's itemref, written by prefixed,
  // comes before the plain itemref for a. Items and itemrefs of both spellings are taken in
  // document order, not grouped by prefix.
  const Case cases[] = {
      {"opf",
       "<opf:package xmlns:opf=\"" + ns + "\">" + prefixed("opf", "a", "a.xhtml"),
       {"a.xhtml"}},
      {"any prefix, single quotes, blanks around '='",
       "<pkg:package xmlns:pkg = '" + ns + "'>" + prefixed("pkg", "a", "a.xhtml"),
       {"a.xhtml"}},
      {"plain and prefixed in document order",
       "<package xmlns=\"" + ns + "\" xmlns:opf=\"" + ns + "\">" + item("a", "a.xhtml") +
           prefixed("opf", "b", "b.xhtml") + itemref("a"),
       {"b.xhtml", "a.xhtml"}},
      {"a prefix declared, plain items only",
       "<package xmlns=\"" + ns + "\" xmlns:opf=\"" + ns + "\">" + item("a", "a.xhtml") +
           itemref("a") + item("b", "b.xhtml") + itemref("b"),
       {"a.xhtml", "b.xhtml"}},
      {"a prefix bound to another namespace",
       "<x:package xmlns:x=\"http://example.com/other\">" + prefixed("x", "a", "a.xhtml"),
       {}},
      {"a prefix never declared", prefixed("opf", "a", "a.xhtml"), {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    expect_chapter_paths(c.package, c.paths);
  }
}

// An idref is first matched against ids exactly as written; only when none matches are both sides
// compared after trimming blanks. So " both " picks the item whose id is " both ", "both" picks
// the one whose id is "both", "\n plain " reaches "plain" through trimming, and " other " matches
// nothing and is dropped.
TEST(ParseEpubPackage, MatchesIdsTrimmedOnlyWhereNoneMatchesAsWritten) {
  const std::string package =
      package_with(item(" padded\t", "padded.xhtml") + item("plain", "plain.xhtml") +
                       item("both", "both-plain.xhtml") + item(" both ", "both-padded.xhtml"),
                   itemref("padded") + itemref("\n plain ") + itemref(" both ") + itemref("both") +
                       itemref(" other "));
  auto book = parse_epub_package("c.opf", package);
  ASSERT_TRUE(book.ok()) << book.error().display();
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"padded", "padded.xhtml"},
      {"\n plain ", "plain.xhtml"},
      {" both ", "both-padded.xhtml"},
      {"both", "both-plain.xhtml"}};
  ASSERT_EQ(book->chapters.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(book->chapters[i].id, expected[i].first);  // the idref as written
    EXPECT_EQ(book->chapters[i].path, expected[i].second);
  }
}

// A spine item whose type is not read follows its fallback ids to the first readable item and
// reads that item's path. The chapter keeps the spine item's id and href. A readable item keeps
// itself even if it names a fallback. Loops, a self reference, a dangling fallback and a chain
// longer than 16 hops drop the item, while 16 hops are still followed. An item with no media-type
// follows its fallback like any foreign item.
TEST(ParseEpubPackage, ReadsASpineItemAsTheFirstReadableItemOfItsFallbackChain) {
  // Like item, but with a fallback attribute and a required type.
  const auto with_fallback = [](const std::string& id, const std::string& href,
                                const std::string& type, const std::string& fallback) {
    return "<item id=\"" + id + "\" href=\"" + href + "\" media-type=\"" + type + "\" fallback=\"" +
           fallback + "\"/>";
  };
  std::string long_chain;  // 17 hops from long0 to the page
  for (int i = 0; i < 17; ++i) {
    long_chain += with_fallback("long" + std::to_string(i), "l.png", "image/png",
                                "long" + std::to_string(i + 1));
  }
  long_chain += item("long17", "long.xhtml");
  std::string just_enough;  // 16 hops
  for (int i = 0; i < 16; ++i) {
    just_enough +=
        with_fallback("ok" + std::to_string(i), "o.png", "image/png", "ok" + std::to_string(i + 1));
  }
  just_enough += item("ok16", "ok.xhtml");
  // p2's chain has two hops, from JPEG through PNG to XHTML. Its second fallback is written " p2x
  // " with blanks, and it resolves through the same trimmed matching as idrefs.
  const std::string package = package_with(
      with_fallback("p1", "p1.jpg", "image/jpeg", "p1x") + item("p1x", "p1.xhtml") +
          with_fallback("p2", "p2.jpg", "image/jpeg", "p2png") +
          with_fallback("p2png", "p2.png", "image/png", " p2x ") + item("p2x", "p2.xhtml") +
          with_fallback("x", "x.xhtml", "application/xhtml+xml", "p1x") +
          with_fallback("loop1", "a.jpg", "image/jpeg", "loop2") +
          with_fallback("loop2", "b.jpg", "image/jpeg", "loop1") +
          with_fallback("self", "s.jpg", "image/jpeg", "self") +
          with_fallback("dead", "d.jpg", "image/jpeg", "nowhere") +
          "<item id=\"untyped\" href=\"u.bin\" fallback=\"p1x\"/>" + long_chain + just_enough,
      itemref("p1") + itemref("p2") + itemref("x") + itemref("loop1") + itemref("self") +
          itemref("dead") + itemref("untyped") + itemref("long0") + itemref("ok0"));
  auto book = parse_epub_package("OEBPS/content.opf", package);
  ASSERT_TRUE(book.ok()) << book.error().display();
  // Only five of the nine itemrefs survive: loop1, self, dead and long0 give no chapter.
  const std::vector<std::vector<std::string>> expected = {
      {"p1", "OEBPS/p1.xhtml", "p1.jpg"},
      {"p2", "OEBPS/p2.xhtml", "p2.jpg"},
      {"x", "OEBPS/x.xhtml", "x.xhtml"},  // a readable item keeps itself
      {"untyped", "OEBPS/p1.xhtml", "u.bin"},
      {"ok0", "OEBPS/ok.xhtml", "o.png"}};
  ASSERT_EQ(book->chapters.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(book->chapters[i].id, expected[i][0]);
    EXPECT_EQ(book->chapters[i].path, expected[i][1]);
    EXPECT_EQ(book->chapters[i].href, expected[i][2]);
  }
}

// Markup inside a comment, and tag-like text inside a CDATA section, is not an element.
TEST(ParseEpubPackage, SkipsCommentsAndCdataSections) {
  struct Case {
    std::string name;
    std::string package;
    std::vector<std::string> paths;  // chapters read; empty when none is
  };
  const std::string items = item("a", "a.xhtml") + item("b", "b.xhtml");
  const std::string ns = "http://www.idpf.org/2007/opf";
  // An itemref inside a comment is skipped, and an item commented out after the one it would
  // replace does not replace it. A CDATA opener inside a comment, and a comment opener inside
  // CDATA, are both inert. A comment that never closes hides everything after it. A declaration
  // inside a comment binds no prefix, so the prefixed item after it is not read.
  const Case cases[] = {
      {"a commented-out itemref",
       package_with(items, "<!-- " + itemref("a") + " -->" + itemref("b")),
       {"b.xhtml"}},
      {"a commented-out item after the one it would replace",
       package_with(items + "<!--" + item("b", "gone.xhtml") + "-->", itemref("b")),
       {"b.xhtml"}},
      {"tag-like text in a CDATA section",
       package_with(items, itemref("a"),
                    "<dc:description><![CDATA[" + itemref("b") + item("a", "gone.xhtml") +
                        "]]></dc:description>"),
       {"a.xhtml"}},
      {"a CDATA opener inside a comment",
       package_with(items, "<!-- <![CDATA[ -->" + itemref("b")),
       {"b.xhtml"}},
      {"a comment opener inside a CDATA section",
       package_with(items, itemref("a"), "<dc:description><![CDATA[<!--]]></dc:description>") +
           itemref("b"),
       {"a.xhtml", "b.xhtml"}},
      {"a comment never closed runs to the end",
       package_with(items, itemref("a") + "<!-- " + itemref("b")),
       {"a.xhtml"}},
      {"a commented-out prefix declaration binds nothing",
       "<!-- <opf:package xmlns:opf=\"" + ns + "\"> --><opf:item id=\"a\" href=\"a.xhtml\" " +
           "media-type=\"application/xhtml+xml\"/><opf:itemref idref=\"a\"/>",
       {}},
  };
  // The fifth case appends itemref b after the closing package tag, and it is still read: the scan
  // does not stop at the package's end.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    expect_chapter_paths(c.package, c.paths);
  }
}

// An item that is not an XHTML or SVG content document reads as the first content document
// of its fallback chain; without one, a type the plain reading takes reads as itself.
TEST(ParseEpubPackage, ReadsForeignSpineItemsAsTheirContentDocumentFallbacks) {
  struct Case {
    std::string type;
    std::string fallback_type;  // empty: no fallback
    std::string path;           // empty: no chapter
  };
  // application/xml and application/dtc+xml fall back to XHTML, SVG or the OEBPS document type.
  // With no fallback, or a fallback that is only an image or other XML, application/xml reads as
  // itself. A JPEG reaches an application/xml fallback because that type can be read. XHTML, SVG,
  // text/html and the OEBPS document read as themselves whatever their fallback, and the OEBPS
  // stylesheet type gives no chapter.
  const Case cases[] = {
      {"application/xml", "application/xhtml+xml", "fallback"},
      {"application/dtc+xml", "application/xhtml+xml", "fallback"},
      {"application/xml", "image/svg+xml", "fallback"},
      {"application/xml", "text/x-oeb1-document", "fallback"},
      {"application/xml", "", "item"},
      {"application/xml", "image/png", "item"},
      {"application/xml", "application/x-other+xml", "item"},
      {"image/jpeg", "application/xml", "fallback"},
      {"application/xhtml+xml", "application/xhtml+xml", "item"},
      {"image/svg+xml", "application/xhtml+xml", "item"},
      {"text/html", "application/xhtml+xml", "item"},
      {"text/x-oeb1-document", "", "item"},
      {"image/jpeg", "text/x-oeb1-document", "fallback"},
      {"text/x-oeb1-css", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type + " falling back to " + c.fallback_type);
    // The item's href is "item" and the fallback's is "fallback", both at the archive root. The
    // path therefore names which of the two was chosen, while href and id must stay the spine
    // item's.
    std::string manifest = "<item id=\"s\" href=\"item\" media-type=\"" + c.type + "\"" +
                           (c.fallback_type.empty() ? "" : " fallback=\"f\"") + "/>";
    if (!c.fallback_type.empty()) manifest += item("f", "fallback", c.fallback_type);
    auto book = parse_epub_package("content.opf", package_with(manifest, itemref("s")));
    if (c.path.empty()) {
      ASSERT_FALSE(book.ok());
      EXPECT_EQ(book.error().display(), "epub spine has no readable chapters");
      continue;
    }
    ASSERT_TRUE(book.ok()) << book.error().display();
    ASSERT_EQ(book->chapters.size(), 1u);
    EXPECT_EQ(book->chapters[0].path, c.path);
    EXPECT_EQ(book->chapters[0].href, "item");
    EXPECT_EQ(book->chapters[0].id, "s");
  }
  // Along a longer chain the first content document wins over foreign XML met before it.
  auto book = parse_epub_package(
      "content.opf",
      package_with("<item id=\"j\" href=\"p.jpg\" media-type=\"image/jpeg\" fallback=\"x\"/>"
                   "<item id=\"x\" href=\"p.xml\" media-type=\"application/xml\" "
                   "fallback=\"h\"/>" +
                       item("h", "p.xhtml"),
                   itemref("j")));
  ASSERT_TRUE(book.ok()) << book.error().display();
  EXPECT_EQ(book->chapters[0].path, "p.xhtml");
}

// The cap counts chapters after fallback resolution: 10,100 JPEG spine items that all resolve to
// one page still give 10,000 chapters, the last keeping its own id, j9999.
TEST(ParseEpubPackage, KeepsAtMostTenThousandChaptersReachedByFallbacks) {
  std::string manifest = item("page", "page.xhtml");
  std::string spine;
  for (int i = 0; i < 10'100; ++i) {
    manifest += "<item id=\"j" + std::to_string(i) + "\" href=\"" + std::to_string(i) +
                ".jpg\" media-type=\"image/jpeg\" fallback=\"page\"/>";
    spine += itemref("j" + std::to_string(i));
  }
  auto book = parse_epub_package("content.opf", package_with(manifest, spine));
  ASSERT_TRUE(book.ok());
  ASSERT_EQ(book->chapters.size(), EPUB_MAX_CHAPTERS);
  EXPECT_EQ(book->chapters.back().id, "j9999");
}

// The fixture book has two spine chapters, a stylesheet listed only in the manifest, and an image
// entry the manifest never lists. two.xhtml holds a 0xFF byte at index 7, right after the 7 bytes
// of "<p>bad ", which the chapter route must report.
class EpubRoutes : public ::testing::Test {
 protected:
  void SetUp() override {
    // The image's 4 bytes include a zero byte, so its string is built with an explicit length; a
    // plain literal would stop at the zero.
    write_epub(book_, "OEBPS/content.opf",
               package_with(item("c1", "Text/one.xhtml") + item("c2", "two.xhtml") +
                                item("css", "style.css", "text/css"),
                            itemref("c1") + itemref("c2")),
               {{"OEBPS/Text/one.xhtml", "<html><body>One \"1\"</body></html>"},
                {"OEBPS/two.xhtml", "<p>bad \xFF</p>"},
                {"OEBPS/Images/Cover.JPG", std::string("\xFF\xD8\x00\x01", 4)}});
  }
  // dir_ is declared before book_ so that it is built first, because book_'s initializer uses it.
  TempDir dir_;
  std::string book_ = (dir_ / "book.epub").string();
};

TEST_F(EpubRoutes, SpineAnswersChaptersAndTitleInKeyOrder) {
  auto reply = handle_ude_epub_spine(book_);
  ASSERT_TRUE(reply.ok()) << reply.error().display();
  EXPECT_EQ(*reply, R"({"chapters":[{"href":"Text/one.xhtml","id":"c1","index":0},)"
                    R"({"href":"two.xhtml","id":"c2","index":1}],"ok":true,"title":"Book"})");
}

// An empty metadata string leaves no dc:title, so title is JSON null rather than an empty string.
TEST_F(EpubRoutes, SpineOfABookWithoutTitleAnswersNull) {
  const std::string path = (dir_ / "untitled.epub").string();
  write_epub(path, "content.opf", package_with(item("a", "a.xhtml"), itemref("a"), ""));
  EXPECT_EQ(*handle_ude_epub_spine(path),
            R"({"chapters":[{"href":"a.xhtml","id":"a","index":0}],"ok":true,"title":null})");
}

// An index with a leading '+' or zero, as in "+0" and "00", is accepted as 0. baseHref is the
// folder of the resolved chapter path, "OEBPS/Text" here, and an empty string for a chapter at the
// archive root; href stays as the manifest wrote it.
TEST_F(EpubRoutes, ChapterAnswersItsXhtmlAndBaseHref) {
  auto reply = handle_ude_epub_chapter(book_, "+0");
  ASSERT_TRUE(reply.ok()) << reply.error().display();
  EXPECT_EQ(*reply, R"({"baseHref":"OEBPS/Text","href":"Text/one.xhtml",)"
                    R"("html":"<html><body>One \"1\"</body></html>","id":"c1","mime":"text/html",)"
                    R"("ok":true})");
  const std::string root = (dir_ / "root.epub").string();
  write_epub(root, "content.opf", package_with(item("a", "ch1.xhtml"), itemref("a")),
             {{"ch1.xhtml", "x"}});
  EXPECT_EQ(
      *handle_ude_epub_chapter(root, "00"),
      R"({"baseHref":"","href":"ch1.xhtml","html":"x","id":"a","mime":"text/html","ok":true})");
}

// The index is checked before the path: the first two cases have no path yet report the index
// error. Blanks on either side, a bare sign, a minus and 2^64 are all rejected as not an integer,
// while 2^64 - 1 parses and is only out of range. The remaining cases show each layer's error
// prefix: UTF-8, file open, zip open and the missing container.
TEST_F(EpubRoutes, ChapterFailuresCarryTheirTexts) {
  struct Case {
    std::string path;
    std::string index;
    std::string error;
  };
  // A file holding plain text, and a zip holding only a mimetype entry, fail at the zip step and
  // at the container step in turn.
  const std::string not_zip = (dir_ / "plain.epub").string();
  testing::write_file(not_zip, "just text");
  const std::string no_container = (dir_ / "nocontainer.epub").string();
  write_stored_zip(no_container, {{"mimetype", "application/epub+zip"}});
  const Case cases[] = {
      {"", "-1", "index must be a non-negative integer"},
      {"", "", "index must be a non-negative integer"},
      {book_, "+", "index must be a non-negative integer"},
      {book_, "3 ", "index must be a non-negative integer"},
      {book_, " 3", "index must be a non-negative integer"},
      {book_, "18446744073709551616", "index must be a non-negative integer"},
      {"", "0", "path required"},
      {book_, "2", "chapter index out of range"},
      {book_, "18446744073709551615", "chapter index out of range"},
      {book_, "1", "utf8 decode: invalid utf-8 sequence of 1 bytes from index 7"},
      {(dir_ / "missing.epub").string(), "0",
       "open failed: No such file or directory (os error 2)"},
      {not_zip, "0", "zip open: invalid Zip archive: Not a zip archive"},
      {no_container, "0", "zip entry not found: META-INF/container.xml"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path + " " + c.index);
    auto reply = handle_ude_epub_chapter(c.path, c.index);
    ASSERT_FALSE(reply.ok()) << *reply;
    EXPECT_EQ(reply.error().display(), c.error);
  }
}

// Each case writes a zip holding only the listed entries over the same case.epub. The rootfile tag
// may stay unclosed. A container naming a missing package fails on that entry, and a package
// ending mid-sequence gives the UTF-8 error. A container over EPUB_XML_MAX_BYTES is refused by
// size, and a rootfile naming a directory entry is refused as such.
TEST_F(EpubRoutes, BadContainerAndPackageFailTheSpine) {
  struct Case {
    testing::ZipFiles entries;
    std::string error;
  };
  // One byte over the XML cap, all spaces, appended after an otherwise usable rootfile tag.
  const std::string big(EPUB_XML_MAX_BYTES + 1, ' ');
  const Case cases[] = {
      {{{"META-INF/container.xml", "<rootfiles></rootfiles>"}}, "container missing rootfile"},
      {{{"META-INF/container.xml", "<rootfile full-path=\"p.opf\""}}, "zip entry not found: p.opf"},
      {{{"META-INF/container.xml", "<rootfile full-path=\"p.opf\">"}, {"p.opf", "\xC3"}},
       "utf8 decode: incomplete utf-8 byte sequence from index 0"},
      {{{"META-INF/container.xml", "<rootfile full-path=\"p.opf\"/>" + big}},
       "entry exceeds size limit"},
      {{{"META-INF/container.xml", "<rootfile full-path=\"p/\"/>"}, {"p/", ""}},
       "entry is a directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    const std::string path = (dir_ / "case.epub").string();
    write_stored_zip(path, c.entries);
    auto reply = handle_ude_epub_spine(path);
    ASSERT_FALSE(reply.ok());
    EXPECT_EQ(reply.error().display(), c.error);
  }
  // The spine route uses the chapter route's text for an empty path.
  auto reply = handle_ude_epub_spine("");
  EXPECT_EQ(reply.error().display(), "path required");
}

// The package is padded with trailing spaces to exactly EPUB_XML_MAX_BYTES and still reads, so the
// cap is inclusive; one byte more is refused, as the container case above shows.
TEST_F(EpubRoutes, XmlOfExactlyTheCapIsRead) {
  std::string package = package_with(item("a", "a.xhtml"), itemref("a"));
  package.resize(EPUB_XML_MAX_BYTES, ' ');
  const std::string path = (dir_ / "cap.epub").string();
  write_epub(path, "c.opf", package);
  EXPECT_TRUE(handle_ude_epub_spine(path).ok());
}

// Asset lookup ignores letter case and accepts '\' as a separator, so "oebps\images/Cover.JPG"
// finds OEBPS/Images/Cover.JPG, an entry the manifest never lists. The reply echoes the entry as
// requested. The 4 bytes give 8 base64 characters: one full 3-byte group, then one byte padded
// with "==".
TEST_F(EpubRoutes, AssetAnswersAnyEntryAsBase64WithTheMimeOfTheRequestedName) {
  auto reply = handle_ude_epub_asset(book_, "oebps\\images/Cover.JPG");
  ASSERT_TRUE(reply.ok()) << reply.error().display();
  EXPECT_EQ(*reply, R"({"base64":"/9gAAQ==","entry":"oebps\\images/Cover.JPG","mime":"image/jpeg",)"
                    R"("ok":true,"size":4})");
  struct Case {
    std::string entry;
    std::string mime;
  };
  // epub_asset_mime goes by the requested name's extension in any letter case, taking the last dot
  // only, so "a.tar.PNG" is PNG. A bare "js" maps like a ".js" name, and "dir.png/file" does not
  // borrow its folder's extension. Types outside the table, such as woff fonts, get
  // application/octet-stream.
  const Case cases[] = {
      {"a.js", "text/javascript"},
      {"js", "text/javascript"},
      {"x.CSS", "text/css"},
      {"a.htm", "text/html"},
      {"a.xhtml", "text/html"},
      {"a.bmp", "image/bmp"},
      {"a.gif", "image/gif"},
      {"a.jpeg", "image/jpeg"},
      {"a.png", "image/png"},
      {"a.svg", "image/svg+xml"},
      {"a.avif", "image/avif"},
      {"a.webp", "image/webp"},
      {"fonts/a.woff", "application/octet-stream"},
      {"a.tar.PNG", "image/png"},
      {"dir.png/file", "application/octet-stream"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.entry);
    EXPECT_EQ(epub_asset_mime(c.entry), c.mime);
  }
}

// An empty path and an empty entry share one message. EPUB_ASSET_MAX_BYTES is inclusive: an entry
// of exactly that size, reported as 4194304, is served, and one byte more is refused.
TEST_F(EpubRoutes, AssetFailuresCarryTheirTexts) {
  EXPECT_EQ(handle_ude_epub_asset("", "a").error().display(), "path and entry required");
  EXPECT_EQ(handle_ude_epub_asset(book_, "").error().display(), "path and entry required");
  EXPECT_EQ(handle_ude_epub_asset(book_, "nope.png").error().display(),
            "zip entry not found: nope.png");
  const std::string big = (dir_ / "big.epub").string();
  write_stored_zip(big, {{"a.bin", std::string(EPUB_ASSET_MAX_BYTES, 'a')},
                         {"b.bin", std::string(EPUB_ASSET_MAX_BYTES + 1, 'b')}});
  auto at_cap = handle_ude_epub_asset(big, "a.bin");
  ASSERT_TRUE(at_cap.ok());
  EXPECT_NE(at_cap->find(R"("size":4194304})"), std::string::npos);
  EXPECT_EQ(handle_ude_epub_asset(big, "b.bin").error().display(), "entry exceeds size limit");
}

// A book that pandoc writes from Markdown reads with the title and chapters pandoc gave it.
TEST(EpubFromPandoc, ReadsTitleChaptersAndAssets) {
  TempDir dir;
  testing::write_file(dir / "book.md",
                      "---\ntitle: \"Tea & Cakes\"\nlang: en\n---\n\n# First Chapter\n\n"
                      "Hello \xE4\xB8\x96\xE7\x95\x8C.\n\n# Second Chapter\n\nGoodbye.\n");
  const std::string book = (dir / "book.epub").string();
  // pandoc writes its own title page as the first spine item, so the first heading becomes chapter
  // 1.
  testing::run_tool("pandoc", {(dir / "book.md").string(), "-o", book});
  auto spine = handle_ude_epub_spine(book);
  ASSERT_TRUE(spine.ok()) << spine.error().display();
  const nlohmann::json reply = nlohmann::json::parse(*spine);
  // pandoc writes the title's '&' as an entity, and the title is returned with entities as
  // written.
  EXPECT_EQ(reply["title"], "Tea &amp; Cakes");
  ASSERT_EQ(reply["chapters"].size(), 3u);  // pandoc's title page, then one per heading
  EXPECT_EQ(reply["chapters"][0]["id"], "title_page_xhtml");
  EXPECT_EQ(reply["chapters"][1]["href"], "text/ch001.xhtml");
  EXPECT_EQ(reply["chapters"][2]["href"], "text/ch002.xhtml");
  auto first = handle_ude_epub_chapter(book, "1");
  ASSERT_TRUE(first.ok()) << first.error().display();
  const nlohmann::json chapter = nlohmann::json::parse(*first);
  // pandoc puts the package under EPUB/ and the chapters in text/, so chapter 1's folder is
  // EPUB/text.
  EXPECT_EQ(chapter["baseHref"], "EPUB/text");
  EXPECT_NE(chapter["html"].get<std::string>().find("First Chapter"), std::string::npos);
  // The chapter HTML must carry the multi-byte text byte for byte.
  EXPECT_NE(chapter["html"].get<std::string>().find("Hello \xE4\xB8\x96\xE7\x95\x8C."),
            std::string::npos);
  auto second = handle_ude_epub_chapter(book, "2");
  ASSERT_TRUE(second.ok());
  EXPECT_NE(second->find("Goodbye."), std::string::npos);
  // The stylesheet is fetched by its full entry path, not relative to a chapter.
  auto css = handle_ude_epub_asset(book, "EPUB/styles/stylesheet1.css");
  ASSERT_TRUE(css.ok()) << css.error().display();
  EXPECT_NE(css->find(R"("mime":"text/css")"), std::string::npos);
}

// A valid book whose file names hold a space and a non-ASCII letter, written in its hrefs
// as URLs are: the chapters read through their decoded names, the hrefs stay as written.
TEST(EpubHrefs, AreUrlsWhosePercentEscapesNameTheEntries) {
  TempDir dir;
  const std::string book = (dir / "urls.epub").string();
  // A minimal XHTML page with the namespaces and language a valid book needs.
  const auto page = [](const std::string& title, const std::string& body) {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<html xmlns=\"http://www.w3.org/1999/"
           "xhtml\" xmlns:epub=\"http://www.idpf.org/2007/ops\" xml:lang=\"en\" lang=\"en\">\n"
           "<head><title>" +
           title + "</title></head>\n<body>" + body + "</body>\n</html>\n";
  };
  // The nav item's href argument closes its quote early to add properties="nav", which marks that
  // item as the navigation document.
  const std::string package =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<package xmlns=\"http://www.idpf.org/2007/opf\" "
      "version=\"3.0\" unique-identifier=\"uid\" xml:lang=\"en\">\n"
      "<metadata xmlns:dc=\"http://purl.org/dc/elements/1.1/\">\n"
      "<dc:identifier id=\"uid\">urn:uuid:0b8c7f52-5e2c-4c1e-9a53-2f0d1f6a7b10</dc:identifier>\n"
      "<dc:title>Names</dc:title><dc:language>en</dc:language>\n"
      "<meta property=\"dcterms:modified\">2026-01-01T00:00:00Z</meta>\n</metadata>\n<manifest>\n" +
      item("nav", "nav.xhtml\" properties=\"nav") + "\n" + item("c1", "content%20001.xhtml") +
      "\n" + item("c2", "ch%C3%BCr.xhtml") + "\n</manifest>\n<spine>\n" + itemref("c1") +
      itemref("c2") + "\n</spine>\n</package>\n";
  // The zip entries carry the decoded names, while the package and the nav link to them with
  // percent escapes.
  write_epub(book, "EPUB/package.opf", package,
             {{"EPUB/nav.xhtml", page("Contents",
                                      "<nav epub:type=\"toc\" id=\"toc\"><h1>Contents</h1><ol>"
                                      "<li><a href=\"content%20001.xhtml\">One</a></li>"
                                      "<li><a href=\"ch%C3%BCr.xhtml\">Two</a></li></ol></nav>")},
              {"EPUB/content 001.xhtml", page("One", "<p>first chapter</p>")},
              {"EPUB/ch\xC3\xBCr.xhtml", page("Two", "<p>second chapter</p>")}});
  // epubcheck must accept the book, so the escaped hrefs are a valid spelling of these names.
  testing::expect_epubcheck_passes(book);

  auto spine = handle_ude_epub_spine(book);
  ASSERT_TRUE(spine.ok()) << spine.error().display();
  // The spine reply keeps each href as written, escapes included.
  EXPECT_EQ(*spine,
            R"({"chapters":[{"href":"content%20001.xhtml","id":"c1","index":0},)"
            R"({"href":"ch%C3%BCr.xhtml","id":"c2","index":1}],"ok":true,"title":"Names"})");
  const std::pair<std::string, std::string> chapters[] = {{"content%20001.xhtml", "first chapter"},
                                                          {"ch%C3%BCr.xhtml", "second chapter"}};
  for (std::size_t i = 0; i < 2; ++i) {
    SCOPED_TRACE(chapters[i].first);
    // Each chapter is found through its decoded name; the reply still gives the escaped href, and
    // baseHref is EPUB.
    auto chapter = handle_ude_epub_chapter(book, std::to_string(i));
    ASSERT_TRUE(chapter.ok()) << chapter.error().display();
    const nlohmann::json reply = nlohmann::json::parse(*chapter);
    EXPECT_EQ(reply["href"], chapters[i].first);
    EXPECT_EQ(reply["baseHref"], "EPUB");
    EXPECT_NE(reply["html"].get<std::string>().find(chapters[i].second), std::string::npos);
  }
  // Asset lookup decodes escapes too, and the reply's entry echoes the escaped name as asked.
  auto asset = handle_ude_epub_asset(book, "EPUB/content%20001.xhtml");
  ASSERT_TRUE(asset.ok()) << asset.error().display();
  const nlohmann::json reply = nlohmann::json::parse(*asset);
  EXPECT_EQ(reply["entry"], "EPUB/content%20001.xhtml");
  EXPECT_EQ(reply["mime"], "text/html");
}

// The path as resolved is tried first, so a name holding a literal '%' reads as before; the
// decoded path only where that names no entry; a path that names no entry either way fails
// under the path as resolved.
TEST(EpubHrefs, TryThePathAsWrittenFirst) {
  TempDir dir;
  const std::string book = (dir / "percent.epub").string();
  // Each href probes one lookup rule. "x%20y" exists both literally and decoded, and "gone%20away"
  // in neither form. "%FF" decodes to a single byte that is not UTF-8, "50%" holds a '%' with no
  // hex digits after it, and "only%20decoded" exists only decoded.
  write_epub(book, "OEBPS/content.opf",
             package_with(item("lit", "x%20y.xhtml") + item("gone", "gone%20away.xhtml") +
                              item("bad", "%FF.xhtml") + item("half", "50%.xhtml") +
                              item("dec", "only%20decoded.xhtml"),
                          itemref("lit") + itemref("gone") + itemref("bad") + itemref("half") +
                              itemref("dec")),
             {{"OEBPS/x%20y.xhtml", "literal"},
              {"OEBPS/x y.xhtml", "decoded"},
              {"OEBPS/\xFF.xhtml", "not utf-8"},
              {"OEBPS/50%.xhtml", "half"},
              {"OEBPS/only decoded.xhtml", "only decoded"}});
  struct Case {
    std::string index;
    std::string reply;  // the html, or the error text
    bool ok;
  };
  // The literal entry wins over the decoded one. "%FF" fails although an entry with that raw byte
  // exists, so a decoding that is not valid UTF-8 finds nothing. "50%" reads as written, and every
  // failure names the undecoded path.
  const Case cases[] = {
      {"0", "literal", true},
      {"1", "zip entry not found: OEBPS/gone%20away.xhtml", false},
      {"2", "zip entry not found: OEBPS/%FF.xhtml", false},
      {"3", "half", true},
      {"4", "only decoded", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.index);
    auto chapter = handle_ude_epub_chapter(book, c.index);
    if (!c.ok) {
      ASSERT_FALSE(chapter.ok()) << *chapter;
      EXPECT_EQ(chapter.error().display(), c.reply);
      continue;
    }
    ASSERT_TRUE(chapter.ok()) << chapter.error().display();
    EXPECT_EQ(nlohmann::json::parse(*chapter)["html"], c.reply);
  }
  // The asset route likewise reports a missing entry under the name as asked.
  auto missing = handle_ude_epub_asset(book, "OEBPS/gone%20away.xhtml");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().display(), "zip entry not found: OEBPS/gone%20away.xhtml");
}

// Valid books in the forms other tools write, each checked by epubcheck: the package's
// manifest and spine given whole (with the metadata a valid book needs), the navigation
// document and the chapter pages beside it under EPUB/.
class ValidBooks : public ::testing::Test {
 protected:
  // Every page is the same minimal XHTML shell around body.
  static std::string page(const std::string& body) {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<html xmlns=\"http://www.w3.org/1999/"
           "xhtml\" xmlns:epub=\"http://www.idpf.org/2007/ops\" xml:lang=\"en\" lang=\"en\">\n"
           "<head><title>Page</title></head>\n<body>" +
           body + "</body>\n</html>\n";
  }
  // Every link text is "x"; only the hrefs matter to the checks.
  static std::string nav(const std::vector<std::string>& links) {
    std::string list;
    for (const std::string& link : links) list += "<li><a href=\"" + link + "\">x</a></li>";
    return page("<nav epub:type=\"toc\" id=\"toc\"><h1>Contents</h1><ol>" + list + "</ol></nav>");
  }
  // A package whose elements carry the prefix p (none when empty), bound to the package
  // namespace.
  // metadata is the title and whatever follows it.
  static std::string package(const std::string& manifest, const std::string& spine,
                             const std::string& p = "",
                             const std::string& metadata = "<dc:title>Valid</dc:title>") {
    // With p empty, the tags stay bare and the namespace is the default one; otherwise each
    // element gets "p:" and the namespace is bound to that prefix.
    const std::string tag = p.empty() ? "" : p + ":";
    const std::string xmlns = p.empty() ? "xmlns" : "xmlns:" + p;
    // The nav item is always first in the manifest but is in the spine only if the caller adds it,
    // so chapter indexes count only the caller's itemrefs.
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<" + tag + "package " + xmlns +
           "=\"http://www.idpf.org/2007/opf\" version=\"3.0\" unique-identifier=\"uid\" "
           "xml:lang=\"en\">\n<" +
           tag +
           "metadata xmlns:dc=\"http://purl.org/dc/elements/1.1/\">\n"
           "<dc:identifier id=\"uid\">urn:uuid:0b8c7f52-5e2c-4c1e-9a53-2f0d1f6a7b10</dc:identifier>\n" +
           metadata + "<dc:language>en</dc:language>\n<" + tag +
           "meta property=\"dcterms:modified\">2026-01-01T00:00:00Z</" + tag + "meta>\n</" + tag +
           "metadata>\n<" + tag + "manifest>\n<" + tag +
           "item id=\"nav\" href=\"nav.xhtml\" properties=\"nav\" "
           "media-type=\"application/xhtml+xml\"/>\n" +
           manifest + "\n</" + tag + "manifest>\n<" + tag + "spine>\n" + spine + "\n</" + tag +
           "spine>\n</" + tag + "package>\n";
  }
  // Takes pages by value and returns the book's path inside the fixture's temporary folder.
  std::string write(const std::string& name, const std::string& opf, testing::ZipFiles pages) {
    const std::string book = (dir_ / name).string();
    write_epub(book, "EPUB/package.opf", opf, pages);
    return book;
  }
  // The chapter reply's href, baseHref and whether its html holds text.
  static void expect_chapter(const std::string& book, std::size_t index, const std::string& href,
                             const std::string& base_href, const std::string& text) {
    SCOPED_TRACE(index);
    auto chapter = handle_ude_epub_chapter(book, std::to_string(index));
    ASSERT_TRUE(chapter.ok()) << chapter.error().display();
    const nlohmann::json reply = nlohmann::json::parse(*chapter);
    EXPECT_EQ(reply["href"], href);
    EXPECT_EQ(reply["baseHref"], base_href);
    EXPECT_NE(reply["html"].get<std::string>().find(text), std::string::npos) << *chapter;
  }
  TempDir dir_;
};

// Every package element carries "opf:", bound to the package namespace on the package tag; spine
// and chapters read the same as for an unprefixed book.
TEST_F(ValidBooks, PackageElementsWithTheOpfPrefixRead) {
  const std::string book = write(
      "prefixed.epub",
      package("<opf:item id=\"c1\" href=\"one.xhtml\" media-type=\"application/xhtml+xml\"/>\n"
              "<opf:item id=\"c2\" href=\"two.xhtml\" media-type=\"application/xhtml+xml\"/>",
              "<opf:itemref idref=\"c1\"/><opf:itemref idref=\"c2\"/>", "opf"),
      {{"EPUB/nav.xhtml", nav({"one.xhtml", "two.xhtml"})},
       {"EPUB/one.xhtml", page("<p>first</p>")},
       {"EPUB/two.xhtml", page("<p>second</p>")}});
  testing::expect_epubcheck_passes(book);
  EXPECT_EQ(*handle_ude_epub_spine(book),
            R"({"chapters":[{"href":"one.xhtml","id":"c1","index":0},)"
            R"({"href":"two.xhtml","id":"c2","index":1}],"ok":true,"title":"Valid"})");
  expect_chapter(book, 0, "one.xhtml", "EPUB", "first");
  expect_chapter(book, 1, "two.xhtml", "EPUB", "second");
}

// Manifest id " c1 " is reached by idref "c1" through trimming, and idref " c2 " reaches id "c2".
// The second chapter's id in the reply is the idref as written, blanks kept.
TEST_F(ValidBooks, IdsWithBlanksAroundThemMatchTheirIdrefs) {
  const std::string book = write(
      "blank-ids.epub",
      package(item(" c1 ", "one.xhtml") + item("c2", "two.xhtml"), itemref("c1") + itemref(" c2 ")),
      {{"EPUB/nav.xhtml", nav({"one.xhtml", "two.xhtml"})},
       {"EPUB/one.xhtml", page("<p>first</p>")},
       {"EPUB/two.xhtml", page("<p>second</p>")}});
  testing::expect_epubcheck_passes(book);
  EXPECT_EQ(*handle_ude_epub_spine(book),
            R"({"chapters":[{"href":"one.xhtml","id":"c1","index":0},)"
            R"({"href":"two.xhtml","id":" c2 ","index":1}],"ok":true,"title":"Valid"})");
  expect_chapter(book, 1, "two.xhtml", "EPUB", "second");
}

// The href spells the letter decomposed (u and U+0308), the zip's entry name precomposed
// (U+00FC). The epubcheck of Debian 12 (4.2.6) compares the names byte for byte and reports
// that one file missing (and the entry undeclared); later EPUBCheck compares them in NFC.
// Nothing else in the book may be wrong.
TEST_F(ValidBooks, AnHrefInAnotherNormalizationFormReadsTheEntry) {
  const std::string nfd_href = "content_u%CC%88_001.xhtml";
  const std::string nfc_entry = "EPUB/content_\xC3\xBC_001.xhtml";
  const std::string book =
      write("nfd.epub", package(item("c1", nfd_href), itemref("c1")),
            {{"EPUB/nav.xhtml", nav({nfd_href})}, {nfc_entry, page("<p>umlaut</p>")}});
  const std::string report = testing::epubcheck_report(book);
  // These three checks pin the report to that single missing-file error, so the chapter read below
  // comes from a book with no other fault.
  EXPECT_NE(report.find("Messages: 0 fatals / 1 error"), std::string::npos) << report;
  EXPECT_NE(report.find("ERROR(RSC-001)"), std::string::npos) << report;
  EXPECT_NE(report.find("File \"EPUB/content_u\xCC\x88_001.xhtml\" could not be found"),
            std::string::npos)
      << report;
  // The chapter reads through the precomposed entry while the reply keeps the decomposed href.
  expect_chapter(book, 0, nfd_href, "EPUB", "umlaut");
  // Assets are looked up alike, in both directions; the reply names the entry as asked.
  auto asset = handle_ude_epub_asset(book, "EPUB/content_u\xCC\x88_001.xhtml");
  ASSERT_TRUE(asset.ok()) << asset.error().display();
  EXPECT_EQ(nlohmann::json::parse(*asset)["entry"], "EPUB/content_u\xCC\x88_001.xhtml");
  // Here the entry name holds the decomposed form. The request differs from it in folder case,
  // letter case and a percent-escaped precomposed letter, and all three differences are bridged.
  const std::string reverse = (dir_ / "nfd-entry.epub").string();
  write_stored_zip(reverse, {{"EPUB/caf\x65\xCC\x81.png", "png"}});
  auto composed = handle_ude_epub_asset(reverse, "epub/CAF%C3%89.png");
  ASSERT_TRUE(composed.ok()) << composed.error().display();
  // "png" is 3 bytes, the size of the entry's content.
  EXPECT_NE(composed->find(R"("size":3)"), std::string::npos);
  // Dropping the combining mark is not a normalization, so "cafe.png" names no entry.
  EXPECT_EQ(handle_ude_epub_asset(reverse, "EPUB/cafe.png").error().display(),
            "zip entry not found: EPUB/cafe.png");
}

// Pages as JPEG images, written by Java's image writer, each with an XHTML page as its
// fallback: the chapters read the fallbacks' XHTML, while id and href stay the spine item's,
// the ones the navigation document links to.
TEST_F(ValidBooks, ImageSpineItemsReadAsTheirXhtmlFallbacks) {
  const std::string jpeg = (dir_ / "page.jpg").string();
  // A single-file Java program writes an 8 by 8 RGB JPEG to the path given as its first argument;
  // it is run straight from its source with headless AWT.
  testing::write_file(dir_ / "Jpeg.java",
                      "import java.awt.image.BufferedImage;\nimport java.io.File;\n"
                      "public class Jpeg { public static void main(String[] a) throws Exception {\n"
                      "  javax.imageio.ImageIO.write(new BufferedImage(8, 8, "
                      "BufferedImage.TYPE_INT_RGB), \"jpg\", new File(a[0]));\n} }\n");
  testing::run_tool("java", {"-Djava.awt.headless=true", (dir_ / "Jpeg.java").string(), jpeg});
  const std::string image = testing::read_file(jpeg);
  // Checks that the bytes start with the JPEG start marker before they are packed, printing their
  // size otherwise.
  ASSERT_TRUE(image.starts_with("\xFF\xD8\xFF")) << image.size();
  const std::string book = write(
      "fallbacks.epub",
      package("<item id=\"p1\" href=\"images/p1.jpg\" media-type=\"image/jpeg\" "
              "fallback=\"p1x\"/>\n"
              "<item id=\"p1x\" href=\"pages/p1.xhtml\" media-type=\"application/xhtml+xml\"/>\n"
              "<item id=\"p2\" href=\"images/p2.jpg\" media-type=\"image/jpeg\" "
              "fallback=\"p2x\"/>\n"
              "<item id=\"p2x\" href=\"pages/p2.xhtml\" media-type=\"application/xhtml+xml\"/>",
              itemref("p1") + itemref("p2")),
      {{"EPUB/nav.xhtml", nav({"images/p1.jpg", "images/p2.jpg"})},
       {"EPUB/images/p1.jpg", image},
       {"EPUB/images/p2.jpg", image},
       {"EPUB/pages/p1.xhtml", page("<p>page one</p>")},
       {"EPUB/pages/p2.xhtml", page("<p>page two</p>")}});
  testing::expect_epubcheck_passes(book);
  // The spine lists the image hrefs; the fallback pages never appear in the reply.
  EXPECT_EQ(*handle_ude_epub_spine(book),
            R"({"chapters":[{"href":"images/p1.jpg","id":"p1","index":0},)"
            R"({"href":"images/p2.jpg","id":"p2","index":1}],"ok":true,"title":"Valid"})");
  // baseHref is the fallback's folder, EPUB/pages, because the HTML served comes from there, while
  // href stays the image the navigation links to.
  expect_chapter(book, 0, "images/p1.jpg", "EPUB/pages", "page one");
  expect_chapter(book, 1, "images/p2.jpg", "EPUB/pages", "page two");
}

// A chapter found only once its escapes are decoded gets the folder of the decoded name:
// "sub%2Fc.xhtml" is the entry "sub/c.xhtml", whose links are relative to EPUB/sub.
TEST_F(ValidBooks, TheBaseHrefOfADecodedChapterIsTheFolderOfTheNameRead) {
  const std::string book = write(
      "decoded.epub", package(item("c1", "sub%2Fc.xhtml"), itemref("c1")),
      {{"EPUB/nav.xhtml", nav({"sub%2Fc.xhtml"})}, {"EPUB/sub/c.xhtml", page("<p>nested</p>")}});
  testing::expect_epubcheck_passes(book);
  expect_chapter(book, 0, "sub%2Fc.xhtml", "EPUB/sub", "nested");
}

// Six of the W3C reading-system test books comment their navigation document out of the
// spine; a manifest item commented out after the one it would replace changes nothing either.
TEST_F(ValidBooks, ACommentedOutItemrefOrItemIsNotRead) {
  // The metadata also comments out an older title, and the reply's title is the live one. The nav
  // item, whose only itemref is commented out, is not a chapter.
  const std::string book =
      write("comments.epub",
            package(item("c1", "one.xhtml") + "\n<!-- " + item("c1", "gone.xhtml") + " -->",
                    "<!-- " + itemref("nav") + " -->\n" + itemref("c1"), "",
                    "<!-- <dc:title>Old</dc:title> --><dc:title>Valid</dc:title>"),
            {{"EPUB/nav.xhtml", nav({"one.xhtml"})}, {"EPUB/one.xhtml", page("<p>first</p>")}});
  testing::expect_epubcheck_passes(book);
  EXPECT_EQ(*handle_ude_epub_spine(book),
            R"({"chapters":[{"href":"one.xhtml","id":"c1","index":0}],"ok":true,"title":"Valid"})");
  expect_chapter(book, 0, "one.xhtml", "EPUB", "first");
}

// A description holding markup as character data, and a title in a CDATA section.
TEST_F(ValidBooks, TagLikeTextInACdataSectionIsNotRead) {
  const std::string book =
      write("cdata.epub",
            package(item("c1", "one.xhtml"), itemref("c1"), "",
                    "<dc:title><![CDATA[Tea & <Cakes>]]></dc:title><dc:description><![CDATA[" +
                        itemref("nav") + item("c1", "gone.xhtml") + "]]></dc:description>"),
            {{"EPUB/nav.xhtml", nav({"one.xhtml"})}, {"EPUB/one.xhtml", page("<p>first</p>")}});
  testing::expect_epubcheck_passes(book);
  // The CDATA title comes back as its literal text, with '&' and '<' unescaped in the JSON. The
  // item and itemref inside the description's CDATA add nothing.
  EXPECT_EQ(*handle_ude_epub_spine(book),
            R"({"chapters":[{"href":"one.xhtml","id":"c1","index":0}],"ok":true,)"
            R"("title":"Tea & <Cakes>"})");
  expect_chapter(book, 0, "one.xhtml", "EPUB", "first");
}

// Foreign XML in the spine with an XHTML fallback, as EPUB allows: a reading system that does
// not read the XML shows the XHTML, while id and href stay those the navigation links to.
TEST_F(ValidBooks, ForeignXmlReadsItsXhtmlFallback) {
  // Both XML entries hold the same raw document and only the XHTML pages differ, so the text
  // checked shows which file was read.
  const std::string xml = "<?xml version=\"1.0\"?>\n<doc>raw xml</doc>\n";
  const std::string book =
      write("foreign.epub",
            package("<item id=\"x\" href=\"data/c.xml\" media-type=\"application/xml\" "
                    "fallback=\"xh\"/>\n" +
                        item("xh", "pages/c.xhtml") +
                        "\n<item id=\"d\" href=\"data/d.xml\" media-type=\"application/dtc+xml\" "
                        "fallback=\"dh\"/>\n" +
                        item("dh", "pages/d.xhtml"),
                    itemref("x") + itemref("d")),
            {{"EPUB/nav.xhtml", nav({"data/c.xml", "data/d.xml"})},
             {"EPUB/data/c.xml", xml},
             {"EPUB/data/d.xml", xml},
             {"EPUB/pages/c.xhtml", page("<p>the c page</p>")},
             {"EPUB/pages/d.xhtml", page("<p>the d page</p>")}});
  testing::expect_epubcheck_passes(book);
  EXPECT_EQ(*handle_ude_epub_spine(book),
            R"({"chapters":[{"href":"data/c.xml","id":"x","index":0},)"
            R"({"href":"data/d.xml","id":"d","index":1}],"ok":true,"title":"Valid"})");
  // baseHref follows the fallback page to EPUB/pages; a served XML file would give EPUB/data
  // instead, as the next test shows.
  expect_chapter(book, 0, "data/c.xml", "EPUB/pages", "the c page");
  expect_chapter(book, 1, "data/d.xml", "EPUB/pages", "the d page");
}

// Without a fallback such a book is not valid (epubcheck says so), and the XML is served as it
// stands, as before.
TEST_F(ValidBooks, ForeignXmlWithoutAFallbackReadsAsItself) {
  const std::string book = write(
      "foreign-alone.epub",
      package("<item id=\"x\" href=\"data/c.xml\" media-type=\"application/xml\"/>", itemref("x")),
      {{"EPUB/nav.xhtml", nav({"data/c.xml"})},
       {"EPUB/data/c.xml", "<?xml version=\"1.0\"?>\n<doc>raw xml</doc>\n"}});
  const std::string report = testing::epubcheck_report(book);
  EXPECT_NE(report.find("ERROR(OPF-043)"), std::string::npos) << report;
  // The chapter's html is the XML file as stored, and baseHref is that file's folder, EPUB/data.
  expect_chapter(book, 0, "data/c.xml", "EPUB/data", "<doc>raw xml</doc>");
}

// An EPUB 2 package whose chapters carry the OEBPS 1.2 document type, which epubcheck takes
// with a warning for each chapter (the type is deprecated).
TEST_F(ValidBooks, AnOebpsDocumentTypeReadsAsXhtml) {
  const std::string uid = "urn:uuid:0b8c7f52-5e2c-4c1e-9a53-2f0d1f6a7b10";
  // The package is EPUB 2: version 2.0, an NCX table of contents named by the spine's toc
  // attribute, and no nav document. The NCX is a manifest item but not a spine entry.
  const std::string opf =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<package xmlns=\"http://www.idpf.org/2007/opf\" "
      "version=\"2.0\" unique-identifier=\"uid\">\n<metadata "
      "xmlns:dc=\"http://purl.org/dc/elements/1.1/\" xmlns:opf=\"http://www.idpf.org/2007/opf\">\n"
      "<dc:identifier id=\"uid\">" +
      uid +
      "</dc:identifier>\n<dc:title>Old Book</dc:title><dc:language>en</dc:language>\n"
      "</metadata>\n<manifest>\n"
      "<item id=\"ncx\" href=\"toc.ncx\" media-type=\"application/x-dtbncx+xml\"/>\n"
      "<item id=\"c1\" href=\"one.html\" media-type=\"text/x-oeb1-document\"/>\n"
      "<item id=\"c2\" href=\"two.html\" media-type=\"text/x-oeb1-document\"/>\n"
      "</manifest>\n<spine toc=\"ncx\">\n" +
      itemref("c1") + itemref("c2") + "\n</spine>\n</package>\n";
  const std::string ncx =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<ncx "
      "xmlns=\"http://www.daisy.org/z3986/2005/ncx/\" version=\"2005-1\"><head>"
      "<meta name=\"dtb:uid\" content=\"" +
      uid +
      "\"/><meta name=\"dtb:depth\" content=\"1\"/><meta name=\"dtb:totalPageCount\" "
      "content=\"0\"/><meta name=\"dtb:maxPageNumber\" content=\"0\"/></head><docTitle><text>"
      "Old Book</text></docTitle><navMap><navPoint id=\"n1\" playOrder=\"1\"><navLabel><text>"
      "One</text></navLabel><content src=\"one.html\"/></navPoint><navPoint id=\"n2\" "
      "playOrder=\"2\"><navLabel><text>Two</text></navLabel><content src=\"two.html\"/>"
      "</navPoint></navMap></ncx>\n";
  // Each page declares the OEBPS 1.2 doctype and namespace, matching its item's
  // text/x-oeb1-document type.
  const auto oeb_page = [](const std::string& text) {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<!DOCTYPE html PUBLIC \"+//ISBN "
           "0-9673008-1-9//DTD OEB 1.2 Document//EN\" "
           "\"http://openebook.org/dtds/oeb-1.2/oebdoc12.dtd\">\n<html "
           "xmlns=\"http://openebook.org/namespaces/oeb-document/1.0/\"><head><title>Page</title>"
           "</head><body><p>" +
           text + "</p></body></html>\n";
  };
  const std::string book = (dir_ / "oebps.epub").string();
  write_epub(book, "OEBPS/content.opf", opf,
             {{"OEBPS/toc.ncx", ncx},
              {"OEBPS/one.html", oeb_page("chapter one")},
              {"OEBPS/two.html", oeb_page("chapter two")}});
  const std::string report = testing::epubcheck_report(book);
  EXPECT_NE(report.find("Messages: 0 fatals / 0 errors / 2 warnings"), std::string::npos) << report;
  EXPECT_NE(report.find("WARNING(OPF-037)"), std::string::npos) << report;
  EXPECT_EQ(*handle_ude_epub_spine(book),
            R"({"chapters":[{"href":"one.html","id":"c1","index":0},)"
            R"({"href":"two.html","id":"c2","index":1}],"ok":true,"title":"Old Book"})");
  // The package sits in OEBPS, so that is each chapter's baseHref.
  expect_chapter(book, 0, "one.html", "OEBPS", "chapter one");
  expect_chapter(book, 1, "two.html", "OEBPS", "chapter two");
}

// A valid book whose file names hold '&' and 'é', written as entity and character
// references, and whose attributes have blanks around '=': every chapter reads from its entry.
TEST_F(ValidBooks, FileNamesAndIdsReadAsXmlReadsThem) {
  const std::string book = write(
      "references.epub",
      package("<item id=\"c1\" href=\"a&amp;b.xhtml\" media-type=\"application/xhtml+xml\"/>\n"
              "<item id=\"c2\" href=\"caf&#xE9;.xhtml\" media-type=\"application/xhtml+xml\"/>\n"
              "<item id = \"c3\" href = 'three.xhtml' media-type=\"application/xhtml+xml\"/>",
              "<itemref idref=\"c1\"/><itemref idref=\"c2\"/><itemref idref = \"c3\"/>"),
      {{"EPUB/nav.xhtml", nav({"a&amp;b.xhtml", "caf&#xE9;.xhtml", "three.xhtml"})},
       {"EPUB/a&b.xhtml", page("<p>ampersand</p>")},
       {"EPUB/caf\xC3\xA9.xhtml", page("<p>accent</p>")},
       {"EPUB/three.xhtml", page("<p>blanks</p>")}});
  testing::expect_epubcheck_passes(book);
  // The reply's hrefs are decoded, '&' and the accented letter as UTF-8, unlike percent escapes,
  // which stay as written. The middle piece is an ordinary literal because a raw string would not
  // turn the \x escapes into bytes.
  EXPECT_EQ(*handle_ude_epub_spine(book),
            R"({"chapters":[{"href":"a&b.xhtml","id":"c1","index":0},)"
            "{\"href\":\"caf\xC3\xA9.xhtml\",\"id\":\"c2\",\"index\":1},"
            R"({"href":"three.xhtml","id":"c3","index":2}],"ok":true,"title":"Valid"})");
  expect_chapter(book, 0, "a&b.xhtml", "EPUB", "ampersand");
  expect_chapter(book, 1, "caf\xC3\xA9.xhtml", "EPUB", "accent");
  expect_chapter(book, 2, "three.xhtml", "EPUB", "blanks");
}

// The EPUB 3 sample Mahabharata has 2,014 spine items: every one is in the spine reply and
// the last reads.
TEST_F(ValidBooks, ASpineOfTwoThousandFourteenItemsReadsWhole) {
  std::string manifest;
  std::string spine;
  // The nav links only c0; this book is not passed to epubcheck.
  testing::ZipFiles pages = {{"EPUB/nav.xhtml", nav({"c0.xhtml"})}};
  for (int i = 0; i < 2014; ++i) {
    const std::string n = std::to_string(i);
    manifest += item("c" + n, "c" + n + ".xhtml") + "\n";
    spine += itemref("c" + n);
    pages.emplace_back("EPUB/c" + n + ".xhtml", page("<p>chapter " + n + "</p>"));
  }
  // 2,014 chapters stay far below EPUB_MAX_CHAPTERS, so the whole spine is returned.
  const std::string book = write("long.epub", package(manifest, spine), pages);
  auto reply = handle_ude_epub_spine(book);
  ASSERT_TRUE(reply.ok()) << reply.error().display();
  const nlohmann::json chapters = nlohmann::json::parse(*reply)["chapters"];
  ASSERT_EQ(chapters.size(), 2014u);
  EXPECT_EQ(chapters.back()["id"], "c2013");
  EXPECT_EQ(chapters.back()["index"], 2013);
  // The last index reads, and one past it is out of range.
  expect_chapter(book, 2013, "c2013.xhtml", "EPUB", "chapter 2013");
  EXPECT_EQ(handle_ude_epub_chapter(book, "2014").error().display(), "chapter index out of range");
}

}  // namespace
}  // namespace tandrel
