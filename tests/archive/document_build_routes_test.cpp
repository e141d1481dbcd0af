/*
 * Tests how the EPUB and DOCX build routes read request bodies and format replies, plus one full
 * build of each package. Bodies pass through read_epub_build_body or read_docx_build_body, and
 * chapter items are filtered by usable_chapters using a local rule. The full handlers are checked
 * by decoding the base64 package they return and reading it back, through python-docx for DOCX and
 * a zip entry reader for EPUB. The expected values fix the default titles, which malformed fields
 * are dropped, and the key order of replies.
 */
#include "archive/document_build_routes.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "archive/base64.h"
#include "readers/epub_reader.h"
#include "support/base64_decode.h"
#include "support/document_tools.h"
#include "support/temp_dir.h"

namespace tandrel {
namespace {

// The chapter rule of the book builder: an object with string title and content.
struct TestChapter {
  std::string title;
  std::string content;
};
// Gives nullopt for a non-object item or one whose title or content is missing or not a string,
// and only such items are left out of the expected chapter lists.
std::optional<TestChapter> test_chapter(const nlohmann::json& item) {
  if (!item.is_object()) return std::nullopt;
  const auto title = item.find("title");
  const auto content = item.find("content");
  if (title == item.end() || content == item.end()) return std::nullopt;
  if (!title->is_string() || !content->is_string()) return std::nullopt;
  return TestChapter{title->get<std::string>(), content->get<std::string>()};
}

TEST(EpubBuildBody, ReadsTitleAndUsableChaptersOrRequiresChapters) {
  struct Case {
    std::string body;
    std::string title;
    std::vector<std::string> chapter_titles;  // empty: "chapters required"
  };
  // A non-string title, or a body that does not parse as one JSON object (trailing text included),
  // gives "novel". Chapters must be an array; only items that pass test_chapter are kept, in their
  // order, and if none pass the result is the error.
  const Case cases[] = {
      {"", "novel", {}},
      {"not json", "novel", {}},
      {R"({"title":"x"})", "x", {}},
      {R"({"title":"x","chapters":[{"title":"a"}]})", "x", {}},
      {R"({"title":"x","chapters":{"title":"a","content":"b"}})", "x", {}},
      {R"({"title":5,"chapters":[{"title":"a","content":"1"},"s",{"title":"b","content":"2"}]})",
       "novel",
       {"a", "b"}},
      {R"({"chapters":[{"title":"a","content":3},[],null,{"title":"c","content":""}]})",
       "novel",
       {"c"}},
      {R"([{"title":"a","content":"1"}])", "novel", {}},
      {R"({"title":"x","chapters":[{"title":"a","content":"1"}]} trailing)", "novel", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    const EpubBuildRequest request = read_epub_build_body(c.body);
    EXPECT_EQ(request.title, c.title);
    const auto chapters = usable_chapters(request.chapter_items, test_chapter);
    if (c.chapter_titles.empty()) {
      ASSERT_FALSE(chapters.ok());
      EXPECT_EQ(chapters.error().display(), "chapters required");
      continue;
    }
    ASSERT_TRUE(chapters.ok());
    std::vector<std::string> titles;
    for (const TestChapter& chapter : *chapters) titles.push_back(chapter.title);
    EXPECT_EQ(titles, c.chapter_titles);
  }
}

TEST(DocxBuildBody, ReadsTitleAndOnlyTheStringParagraphs) {
  struct Case {
    std::string body;
    std::string title;
    std::vector<std::string> paragraphs;
  };
  // A non-string title gives "chapter". Only string elements of paragraphs survive, empty strings
  // included, and a non-array paragraphs value gives none.
  const Case cases[] = {
      {"{}", "chapter", {}},
      {"", "chapter", {}},
      {R"({"title":1,"paragraphs":["a",1,null,"b",["c"],{"d":"e"},true]})", "chapter", {"a", "b"}},
      {R"({"title":"T","paragraphs":"a"})", "T", {}},
      {R"({"title":"T","paragraphs":["", "x"]})", "T", {"", "x"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    const DocxBuildRequest request = read_docx_build_body(c.body);
    EXPECT_EQ(request.title, c.title);
    EXPECT_EQ(request.paragraphs, c.paragraphs);
  }
}

// What a front end sends when it cuts a text inside an emoji: each lone half is left out
// and the package holds every title, chapter and paragraph with the rest of its text.
TEST(BuildRoutes, ALoneSurrogateHalfLeavesOutOnlyItselfFromTheBuiltPackage) {
  testing::TempDir dir;
  // The package a reply carries, written to a file.
  auto package = [&](const Result<std::string>& reply, const std::string& name) {
    EXPECT_TRUE(reply.ok()) << (reply.ok() ? "" : reply.error().display());
    // Parsing with exceptions off yields a discarded value on bad text, so a failed reply fails
    // the checks instead of throwing.
    const nlohmann::json value = nlohmann::json::parse(reply.ok() ? *reply : "", nullptr, false);
    EXPECT_TRUE(value.is_object() && value.contains("base64")) << (reply.ok() ? *reply : "");
    const std::string path = (dir / name).string();
    if (value.is_object() && value.contains("base64")) {
      testing::write_file(path, testing::base64_decode(value["base64"].get<std::string>()));
    }
    return path;
  };
  const std::string docx =
      package(handle_ude_docx_build(R"({"title":"Tea \ud83d","paragraphs":["cut emoji \ud83d",)"
                                    R"("\ude00low","pair \ud83d\ude00","\\ud83d"]})"),
              "cut.docx");
  const std::string read = testing::run_python(
      "import sys, json, docx\n"
      "print(json.dumps([p.text for p in docx.Document(sys.argv[1]).paragraphs]))\n",
      {docx});
  // Each lone half disappears while the rest of its string stays, and the valid pair becomes four
  // UTF-8 bytes.
  EXPECT_EQ(
      nlohmann::json::parse(read),
      nlohmann::json::array({"Tea ", "cut emoji ", "low", "pair \xF0\x9F\x98\x80", "\\ud83d"}));

  const Result<std::string> built = handle_ude_epub_build(
      R"({"title":"Book \ude00","chapters":[{"title":"One \ud83d","content":"line \ude00a\nb"},)"
      R"({"title":"Two","content":"\ud83dc"}]})");
  const std::string epub = package(built, "cut.epub");
  ASSERT_TRUE(built.ok());
  // Both chapters still count; neither is dropped for holding a lone half.
  EXPECT_EQ(nlohmann::json::parse(*built)["chapterCount"], 2);
  auto entry = [&](const std::string& name) {
    auto text = read_zip_entry_text(epub, name, 1 << 20);
    EXPECT_TRUE(text.ok()) << name;
    return text.ok() ? *text : std::string();
  };
  EXPECT_NE(entry("OEBPS/content.opf").find("<dc:title>Book </dc:title>"), std::string::npos);
  EXPECT_NE(entry("OEBPS/chapter-0001.xhtml").find("<h2>One </h2><p>line a</p><p>b</p>"),
            std::string::npos);
  EXPECT_NE(entry("OEBPS/chapter-0002.xhtml").find("<h2>Two</h2><p>c</p>"), std::string::npos);
  EXPECT_NE(entry("OEBPS/nav.xhtml").find(R"(<a href="chapter-0001.xhtml">One </a>)"),
            std::string::npos);
}

TEST(BuildReplies, CarryBase64AndSizeWithKeysInByteOrder) {
  const std::string book("PK\x03\x04\xFF", 5);
  // Keys come in byte order (base64, chapterCount, ok, size), and size is the raw byte count 5,
  // not the length of the base64 text.
  EXPECT_EQ(epub_build_reply_json(book, 2),
            R"({"base64":")" + base64_encode(book) + R"(","chapterCount":2,"ok":true,"size":5})");
  // An empty package still gives every key, with empty base64 and size 0.
  EXPECT_EQ(docx_build_reply_json(""), R"({"base64":"","ok":true,"size":0})");
}

}  // namespace
}  // namespace tandrel
