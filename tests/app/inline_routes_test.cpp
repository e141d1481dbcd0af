#include "app/inline_routes.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "archive/base64.h"

namespace tandrel {
namespace {

std::string reply(std::string_view status_line, std::string_view body) {
  return "HTTP/1.1 " + std::string(status_line) +
         "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\nConnection: close\r\n\r\n" + std::string(body);
}

TEST(Health, FillsTheTemplateWithTheEscapedVersionAndPath) {
  const CoreState state{"/d/a\"b\\c\x01\xFF/tandrel-core.sqlite3", "0.1.0"};
  EXPECT_EQ(handle_health(state),
            reply("200 OK",
                  "{\"ok\":true,\"service\":\"tandrel-core\",\"version\":\"0.1.0\","
                  "\"databasePath\":\"/d/a\\\"b\\\\c\\u0001\xEF\xBF\xBD/tandrel-core.sqlite3\"}"));
}

TEST(BtParse, AnswersTheParsedLinkOrNull) {
  struct Case {
    std::string query;
    std::string body;
  };
  const Case cases[] = {
      {"", R"({"parsed":null})"},
      {"uri=", R"({"parsed":null})"},
      {"uri=abc", R"({"parsed":null})"},
      {"uri=magnet:?dn=x%26tr=y", R"({"parsed":null})"},
      {"uri=magnet:?xt=urn:btih:",
       R"({"parsed":{"display_name":null,"info_hash":"","trackers":[]}})"},
      // The query is decoded once, the magnet parameters once more; '+' is a blank by then.
      {"uri=magnet%3A%3Fxt%3Durn%3Abtih%3AAB%26dn%3Da%2520b%26tr%3Dudp%253A%252F%252Fh%253A1",
       R"({"parsed":{"display_name":"a b","info_hash":"AB","trackers":["udp://h:1"]}})"},
      {"uri=magnet:?xt=urn:btih:h%26dn=a+b",
       R"({"parsed":{"display_name":"a b","info_hash":"h","trackers":[]}})"},
      // A raw '&' ends the uri parameter.
      {"uri=magnet:?xt=urn:btih:h&dn=x",
       R"({"parsed":{"display_name":null,"info_hash":"h","trackers":[]}})"},
      {"uri=magnet:?xt=urn:btih:%FF%26dn=%25FF",
       "{\"parsed\":{\"display_name\":\"\xEF\xBF\xBD\",\"info_hash\":\"\xEF\xBF\xBD\","
       "\"trackers\":[]}}"},
      {"uri=magnet:?xt=urn:btih:%22%5C",
       R"({"parsed":{"display_name":null,"info_hash":"\"\\","trackers":[]}})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    EXPECT_EQ(handle_ude_bt_parse(c.query), reply("200 OK", c.body));
  }
}

TEST(ExtractBody, TakesPathAndTargetWithTheDefaultTarget) {
  struct Case {
    std::string body;
    std::string path;
    std::string target;
  };
  const Case cases[] = {
      {R"({"path":"/a/b.zip"})", "/a/b.zip", "/tmp/ude-extracted"},
      {R"({"path":"/a/b.zip","targetDir":null})", "/a/b.zip", "/tmp/ude-extracted"},
      {R"({"path":"/a/b.zip","targetDir":7})", "/a/b.zip", "/tmp/ude-extracted"},
      {R"({"path":"/a/b.zip","targetDir":"unclosed)", "/a/b.zip", "/tmp/ude-extracted"},
      {R"({"path":"/a/b.zip","targetDir":""})", "/a/b.zip", ""},
      {R"({"targetDir":"/out\/x"})", "", "/out/x"},
      {"", "", "/tmp/ude-extracted"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    const ExtractRequest request = read_extract_body(c.body);
    EXPECT_EQ(request.path, c.path);
    EXPECT_EQ(request.target_dir, c.target);
  }
  EXPECT_EQ(default_extract_dir(), "/tmp/ude-extracted");
}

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
