/*
 * Tests two inline HTTP handlers that each return a whole HTTP/1.1 response as one string.
 * handle_health fills a JSON body from CoreState. handle_ude_bt_parse parses the uri query
 * parameter as a magnet link and answers its fields as JSON, or null. reply builds the expected
 * response with a JSON content type, an exact Content-Length and Connection: close.
 */
#include "app/inline_routes.h"

#include <gtest/gtest.h>

#include <string>

namespace tandrel {
namespace {

// Content-Length counts bytes of the body, so each byte of a multi-byte sequence counts.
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

// An empty, plain or xt-less uri answers null. With xt=urn:btih:, the parsed object appears even
// when the hash is empty, and display_name is null when dn is absent.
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

}  // namespace
}  // namespace tandrel
