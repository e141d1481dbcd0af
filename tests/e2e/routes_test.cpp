// The router as the running service shows it: the whole route table walked as data, the
// exact bytes of GET /health, and magnet links through GET /ude/bt/parse.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <set>
#include <string>

#include "app/routes_table.h"
#include "core/routes.h"
#include "platform/process.h"
#include "support/shared_service.h"

namespace tandrel::testing {
namespace {

// Builds the exact bytes of a JSON reply, with Content-Length taken from the body. For example,
// {"error":"not found"} gives Content-Length: 21.
std::string reply(std::string_view status_line, std::string_view body) {
  return "HTTP/1.1 " + std::string(status_line) +
         "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\nConnection: close\r\n\r\n" + std::string(body);
}

// Compared whole, so any difference in status, headers or body fails the test.
const std::string NOT_FOUND = reply("404 Not Found", R"({"error":"not found"})");

// Always sends Content-Length, even for an empty body, and a loopback Host header.
std::string request(std::string_view method, std::string_view target, std::string_view body) {
  return std::string(method) + " " + std::string(target) +
         " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\n\r\n" + std::string(body);
}

// All tests of this fixture talk to one shared service.
class RoutesE2E : public SharedService {};

TEST_F(RoutesE2E, EveryRouteOfTheTableIsAnsweredByItsHandler) {
  for (const Route& route : route_table()) {
    SCOPED_TRACE(std::string(route.method) + " " + std::string(route.path));
    // Every route gets the body "{}". A handler may still answer an error; it only has to reply
    // completely and not with the router's not found.
    const std::string answer = service_->raw(request(route.method, route.path, "{}"));
    ASSERT_TRUE(parse_http_reply(answer).complete);
    EXPECT_NE(answer, NOT_FOUND);
  }
}

TEST_F(RoutesE2E, TheOtherMethodOfEveryPathAnswersNotFound) {
  // Collects every (method, path) pair so that a path served by both methods is skipped below.
  std::set<std::pair<std::string_view, std::string_view>> routes;
  for (const Route& route : route_table()) routes.emplace(route.method, route.path);
  for (const Route& route : route_table()) {
    // Only GET and POST are considered; any method other than GET is probed with GET.
    const std::string_view other = route.method == "GET" ? "POST" : "GET";
    if (routes.count({other, route.path})) continue;  // /ude/policy has both
    SCOPED_TRACE(std::string(other) + " " + std::string(route.path));
    EXPECT_EQ(service_->raw(request(other, route.path, "")), NOT_FOUND);
  }
}

TEST_F(RoutesE2E, NearMissesOfARouteAnswerNotFound) {
  // A trailing slash, a different path case, a lowercase method, other methods and a
  // percent-encoded slash all miss, so matching is exact on the raw method and path.
  for (std::string_view line : {"GET /health/", "GET /Health", "get /health", "HEAD /health",
                                "PUT /tabs/save", "OPTIONS /health", "GET /health%2F"}) {
    SCOPED_TRACE(line);
    // Splits each line at its first space into method and target.
    const std::size_t blank = line.find(' ');
    EXPECT_EQ(service_->raw(request(line.substr(0, blank), line.substr(blank + 1), "")), NOT_FOUND);
  }
}

// The query string plays no part in matching; the body embeds the service's database path.
TEST_F(RoutesE2E, HealthAnswersItsTemplateWhateverTheQuery) {
  const std::string expected =
      reply("200 OK", R"({"ok":true,"service":"tandrel-core","version":"0.1.0","databasePath":")" +
                          service_->db_path().string() + "\"}");
  EXPECT_EQ(service_->raw(request("GET", "/health", "")), expected);
  EXPECT_EQ(service_->raw(request("GET", "/health?x=1", "")), expected);
}

// Needs its own service with a custom data directory, so it is a plain TEST.
TEST(RoutesE2EHealth, EscapesQuotesAndBackslashesOfTheDatabasePath) {
  TempDir dir("tandrel-health");
  ServiceOptions options;
  options.data_dir = dir.path() / "da\"ta\\x";
  auto service = Service::start(options);
  // In the expected path, the quote in da"ta\x is written as \" and the backslash as \\, as JSON
  // escaping requires.
  const std::string path = (dir.path() / "da\\\"ta\\\\x" / "tandrel-core.sqlite3").string();
  EXPECT_EQ(
      service->get("/health").body,
      R"({"ok":true,"service":"tandrel-core","version":"0.1.0","databasePath":")" + path + "\"}");
}

// Only a lowercase "magnet:" with an xt of urn:btih: parses; anything else answers
// {"parsed":null}.
TEST_F(RoutesE2E, BtParseAnswersTheLinkOrNull) {
  struct Case {
    std::string target;
    std::string body;
  };
  // In the encoded case, the uri value is decoded once into the magnet's own parameters. The last
  // xt wins ("DEF"), dn is decoded again from a%2Bb to a+b, and an empty tr is kept as "".
  const Case cases[] = {
      {"/ude/bt/parse", R"({"parsed":null})"},
      {"/ude/bt/parse?uri=", R"({"parsed":null})"},
      {"/ude/bt/parse?uri=abc", R"({"parsed":null})"},
      {"/ude/bt/parse?uri=magnet:?dn=x%26tr=y", R"({"parsed":null})"},
      {"/ude/bt/parse?uri=MAGNET:?xt=urn:btih:h", R"({"parsed":null})"},
      {"/ude/bt/parse?uri=magnet:?xt=urn:btih:",
       R"({"parsed":{"display_name":null,"info_hash":"","trackers":[]}})"},
      {"/ude/bt/parse?uri=magnet%3A%3Fxt%3Durn%3Abtih%3Aabc%26xt%3Durn%3Abtih%3ADEF"
       "%26dn%3Da%252Bb%26tr%3Dudp%253A%252F%252Fhost%253A6969%26tr%3D",
       R"({"parsed":{"display_name":"a+b","info_hash":"DEF","trackers":["udp://host:6969",""]}})"},
      {"/ude/bt/parse?uri=magnet:?xt=urn:btih:h%26dn=a+b%26dn=%25C3%25A9",
       "{\"parsed\":{\"display_name\":\"\xC3\xA9\",\"info_hash\":\"h\",\"trackers\":[]}}"},
      {"/ude/bt/parse?uri=magnet:?xt=urn:btih:h&dn=ignored",
       R"({"parsed":{"display_name":null,"info_hash":"h","trackers":[]}})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    // Each case compares the whole reply bytes.
    EXPECT_EQ(service_->raw(request("GET", c.target, "")), reply("200 OK", c.body));
  }
}

// Without a path the route answers 500 "path required".
TEST_F(RoutesE2E, ArchiveListGetsTheDecodedPath) {
  EXPECT_EQ(service_->raw(request("GET", "/ude/archive/list", "")),
            reply("500 Internal Server Error", R"({"error":"path required"})"));
  write_file(service_->temp() / "zip" / "a.txt", "abc");
  // The archive's name contains a space, which tests decoding of the query.
  const std::string zip = (service_->temp() / "zip" / "my book.zip").string();
  ProcessSpec child;
  child.program = "zip";
  child.args = {"-q", "-j", zip, (service_->temp() / "zip" / "a.txt").string()};
  const auto zipped = run_process(child);
  ASSERT_TRUE(zipped.ok() && zipped->exited && zipped->exit_code == 0);
  std::string encoded = zip;
  // Spaces become '+' in the query; the listing succeeding shows the route decodes '+' back to a
  // space.
  std::replace(encoded.begin(), encoded.end(), ' ', '+');
  const HttpReply listing = service_->get("/ude/archive/list?path=" + encoded);
  EXPECT_EQ(listing.status, 200);
  // rfind at position 0 checks only that the body starts with this listing.
  EXPECT_EQ(listing.body.rfind(R"({"files":[{"kind":"file","name":"a.txt","size":3}])", 0), 0u)
      << listing.body;
}

}  // namespace
}  // namespace tandrel::testing
