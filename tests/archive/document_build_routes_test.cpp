#include "archive/document_build_routes.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "archive/base64.h"

namespace tandrel {
namespace {

// The chapter rule of the book builder: an object with string title and content.
struct TestChapter {
  std::string title;
  std::string content;
};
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

TEST(BuildReplies, CarryBase64AndSizeWithKeysInByteOrder) {
  const std::string book("PK\x03\x04\xFF", 5);
  EXPECT_EQ(epub_build_reply_json(book, 2),
            R"({"base64":")" + base64_encode(book) + R"(","chapterCount":2,"ok":true,"size":5})");
  EXPECT_EQ(docx_build_reply_json(""), R"({"base64":"","ok":true,"size":0})");
}

}  // namespace
}  // namespace tandrel
