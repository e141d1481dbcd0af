// The document routes through the running service: books and documents built by the two
// POST routes come back as base64 and read back through the GET routes.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "support/base64_decode.h"
#include "support/shared_service.h"
#include "support/temp_dir.h"

namespace tandrel::testing {
namespace {

// Each test gets a fresh fixture, so dir_ is a new temporary directory per test, while service_
// comes from SharedService.
class DocumentRoutesE2E : public SharedService {
 protected:
  // Posts a build body; writes the package it answers to name and returns the reply.
  nlohmann::json build(const std::string& route, const std::string& body, const std::string& name) {
    const HttpReply reply = service_->post(route, body);
    EXPECT_EQ(reply.status, 200) << reply.body;
    // Parsing with exceptions off turns a non-JSON reply into a discarded value, so the check
    // below records a failure instead of throwing.
    nlohmann::json value = nlohmann::json::parse(reply.body, nullptr, false);
    if (!value.is_object() || !value.contains("base64")) {
      ADD_FAILURE() << reply.body;
      // Returns before reading "base64", so a reply without it is never decoded or written.
      return value;
    }
    const std::string bytes = base64_decode(value["base64"].get<std::string>());
    // The reply's "size" must match the decoded byte count.
    EXPECT_EQ(value["size"], bytes.size());
    // Writes the package to disk so the GET routes can read it back by path.
    write_file(dir_ / name, bytes);
    return value;
  }
  // The absolute path goes into query strings unencoded.
  std::string path(const std::string& name) const { return (dir_ / name).string(); }

  TempDir dir_;
};

TEST_F(DocumentRoutesE2E, BuiltBookReadsBackThroughTheEpubRoutes) {
  // Of the four chapters, "skip" is not an object and {"title":"x"} has no content, so both are
  // dropped. "Two" with empty content is kept, which gives chapterCount 2.
  const nlohmann::json built =
      build("/ude/epub/build",
            R"({"title":"Tea","chapters":[{"title":"One","content":"a\nb"},"skip",{"title":"x"},)"
            R"({"title":"Two","content":""}]})",
            "book.epub");
  EXPECT_EQ(built["chapterCount"], 2);
  EXPECT_EQ(built["ok"], true);

  // Spine hrefs and ids count from 1, while "index" counts from 0.
  const HttpReply spine = service_->get("/ude/epub/spine?path=" + path("book.epub"));
  EXPECT_EQ(spine.status, 200);
  EXPECT_EQ(spine.body,
            R"({"chapters":[{"href":"chapter-0001.xhtml","id":"chap-1","index":0},)"
            R"({"href":"chapter-0002.xhtml","id":"chap-2","index":1}],"ok":true,"title":"Tea"})");
  // %2B0 decodes to "+0", which is accepted as index 0. The content "a\nb" becomes one paragraph
  // per line.
  const HttpReply chapter =
      service_->get("/ude/epub/chapter?path=" + path("book.epub") + "&index=%2B0");
  EXPECT_EQ(chapter.status, 200);
  EXPECT_NE(chapter.body.find("<h2>One</h2><p>a</p><p>b</p>"), std::string::npos) << chapter.body;
  // The asset reply carries the entry's bytes as base64, with its size and a mime type.
  const HttpReply asset =
      service_->get("/ude/epub/asset?path=" + path("book.epub") + "&entry=MIMETYPE");
  EXPECT_EQ(asset.body, R"({"base64":"YXBwbGljYXRpb24vZXB1Yit6aXA=","entry":"MIMETYPE",)"
                        R"("mime":"application/octet-stream","ok":true,"size":20})");
}

TEST_F(DocumentRoutesE2E, EpubRouteFailuresAnswer500WithTheirTexts) {
  struct Case {
    std::string method;
    std::string target;
    std::string body;
    std::string reply;
  };
  // An empty body, invalid JSON, a missing "chapters", chapters without any usable entry and
  // chapters given as an object all answer the same "chapters required".
  const Case cases[] = {
      {"POST", "/ude/epub/build", "", R"({"error":"chapters required"})"},
      {"POST", "/ude/epub/build", "{not json", R"({"error":"chapters required"})"},
      {"POST", "/ude/epub/build", R"({"title":"x"})", R"({"error":"chapters required"})"},
      {"POST", "/ude/epub/build", R"({"chapters":[{"title":"a"}]})",
       R"({"error":"chapters required"})"},
      {"POST", "/ude/epub/build", R"({"chapters":{"title":"a","content":"b"}})",
       R"({"error":"chapters required"})"},
      {"GET", "/ude/epub/spine", "", R"({"error":"path required"})"},
      {"GET", "/ude/epub/chapter?path=&index=-1", "",
       R"({"error":"index must be a non-negative integer"})"},
      {"GET", "/ude/epub/asset?path=x", "", R"({"error":"path and entry required"})"},
      {"GET", "/ude/docx/text", "", R"({"error":"path required"})"},
      {"GET", "/ude/xlsx/text?path=", "", R"({"error":"path required"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target + " " + c.body);
    const HttpReply reply =
        c.method == "GET" ? service_->get(c.target) : service_->post(c.target, c.body);
    EXPECT_EQ(reply.status, 500);
    EXPECT_EQ(reply.body, c.reply);
  }
}

TEST_F(DocumentRoutesE2E, BuiltDocumentReadsBackThroughTheDocxRoute) {
  // The non-string title 7 falls back to "chapter". Of the paragraphs, 1, null, ["c"] and "" are
  // dropped, leaving "chapter\na\nb\n" with one line per paragraph.
  build("/ude/docx/build", R"({"title":7,"paragraphs":["a",1,null,"b",["c"],""]})", "doc.docx");
  const HttpReply text = service_->get("/ude/docx/text?path=" + path("doc.docx"));
  EXPECT_EQ(text.status, 200);
  EXPECT_EQ(text.body, R"({"ok":true,"text":"chapter\na\nb\n","truncated":false})");

  // A missing body, a top-level array and "paragraphs" given as a string each build a document
  // holding only the fallback title.
  for (const std::string body : {"", "[1,2]", R"({"paragraphs":"a"})"}) {
    SCOPED_TRACE(body);
    build("/ude/docx/build", body, "empty.docx");
    EXPECT_EQ(service_->get("/ude/docx/text?path=" + path("empty.docx")).body,
              R"({"ok":true,"text":"chapter\n","truncated":false})");
  }
  // A text cut inside an emoji loses half a character, not the document.
  build("/ude/docx/build", R"({"title":"T","paragraphs":["cut emoji \ud83d","b"]})", "cut.docx");
  // The lone high surrogate is dropped and its trailing space is kept.
  EXPECT_EQ(service_->get("/ude/docx/text?path=" + path("cut.docx")).body,
            R"({"ok":true,"text":"T\ncut emoji \nb\n","truncated":false})");
  // A document is no workbook: it has no first worksheet.
  const HttpReply sheet = service_->get("/ude/xlsx/text?path=" + path("doc.docx"));
  EXPECT_EQ(sheet.status, 500);
  EXPECT_EQ(sheet.body, R"({"error":"zip entry not found: xl/worksheets/sheet1.xml"})");
  // A missing file answers an error body with the OS text. Only the body is compared here.
  EXPECT_EQ(service_->get("/ude/docx/text?path=" + path("missing.docx")).body,
            R"j({"error":"open failed: No such file or directory (os error 2)"})j");
}

}  // namespace
}  // namespace tandrel::testing
