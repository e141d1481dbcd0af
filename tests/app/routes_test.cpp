/*
 * Checks that the route table holds exactly the API's routes, that lookup by method and path is
 * exact, and how query strings are split, decoded and read as integers. It also checks that the
 * route adapters hand the named query values, the database path, the body or the engine to a
 * handler and wrap its result in a reply. Requests are built with request() and sent with the
 * shared STATE. Each fake handler overwrites the global `seen` (or `seen_engine`) with its
 * arguments, and tests read it right after the call. Expected replies are built with reply(), so
 * every comparison covers the whole HTTP text, headers included.
 */
#include "core/routes.h"
#include "app/routes_table.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "core/route_adapters.h"
#include "ude/engine.h"
#include "ude/engine_routes.h"

namespace tandrel {
namespace {

// The %FF case below expects these three bytes: a decoded byte that is not valid UTF-8 comes back
// as them.
const std::string REPLACEMENT = "\xEF\xBF\xBD";

// Content-Length is the body's byte count, so reply("200 OK", R"({"ok":1})") carries
// "Content-Length: 8". The header order and "Connection: close" must match the router's output
// byte for byte.
std::string reply(std::string_view status_line, std::string_view body) {
  return "HTTP/1.1 " + std::string(status_line) +
         "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\nConnection: close\r\n\r\n" + std::string(body);
}

// Every unmatched method and path in RouteRequest must produce exactly this reply.
const std::string NOT_FOUND = reply("404 Not Found", R"({"error":"not found"})");

// Query and body default to empty, so most cases need only a method and a path.
HttpRequest request(std::string method, std::string path, std::string query = "",
                    std::string body = "") {
  HttpRequest r;
  r.method = std::move(method);
  r.path = std::move(path);
  r.query = std::move(query);
  r.body = std::move(body);
  return r;
}

// The db adapters pass the first value to handlers as the database path, which the adapter tests
// check against seen.db.
const CoreState STATE{"/data/tandrel-core.sqlite3", "0.1.0"};

// The API's routes, written out independently of the table.
const std::vector<std::pair<std::string, std::string>> API_ROUTES = {
    {"GET", "/auth/state"},
    {"GET", "/bookmarks/list"},
    {"GET", "/content/catalog/meta"},
    {"GET", "/content/curated/list"},
    {"GET", "/content/curated/pages"},
    {"GET", "/content/music/list"},
    {"GET", "/content/music/tracks"},
    {"GET", "/content/novel/bookmarks/list"},
    {"GET", "/content/novel/chapter"},
    {"GET", "/content/novel/chapters"},
    {"GET", "/content/novel/progress"},
    {"GET", "/content/novels/list"},
    {"GET", "/content/reading-sessions/latest"},
    {"GET", "/content/reading-sessions/list"},
    {"GET", "/content/remote-ops/manifest"},
    {"GET", "/content/remote-ops/meta"},
    {"GET", "/content/wallpapers/list"},
    {"GET", "/diagnostics/database"},
    {"GET", "/downloads/list"},
    {"GET", "/gallery/catalog/list"},
    {"GET", "/gallery/detail"},
    {"GET", "/gallery/download-jobs/list"},
    {"GET", "/gallery/reader/pages"},
    {"GET", "/health"},
    {"GET", "/history/list"},
    {"GET", "/profiles/list"},
    {"GET", "/reader/progress/get"},
    {"GET", "/reader/spots/list"},
    {"GET", "/recommendation/exposures/recent"},
    {"GET", "/recommendation/taste/list"},
    {"GET", "/research/session/get"},
    {"GET", "/research/sessions/list"},
    {"GET", "/research/steps/list"},
    {"GET", "/settings/get"},
    {"GET", "/tabs/list"},
    {"GET", "/ude/archive/images"},
    {"GET", "/ude/archive/list"},
    {"GET", "/ude/archive/read"},
    {"GET", "/ude/bt/parse"},
    {"GET", "/ude/docx/text"},
    {"GET", "/ude/epub/asset"},
    {"GET", "/ude/epub/chapter"},
    {"GET", "/ude/epub/spine"},
    {"GET", "/ude/policy"},
    {"GET", "/ude/tasks/list"},
    {"GET", "/ude/xlsx/text"},
    {"GET", "/window-state/get"},
    {"POST", "/activity/ranking"},
    {"POST", "/activity/record"},
    {"POST", "/auth/state/update"},
    {"POST", "/bookmarks/save"},
    {"POST", "/content/catalog/sync"},
    {"POST", "/content/novel/bookmarks/delete"},
    {"POST", "/content/novel/bookmarks/save"},
    {"POST", "/content/novel/progress/save"},
    {"POST", "/content/reading-sessions/save"},
    {"POST", "/content/remote-ops/save"},
    {"POST", "/downloads/save"},
    {"POST", "/gallery/catalog/delete"},
    {"POST", "/gallery/catalog/mark-viewed"},
    {"POST", "/gallery/catalog/merge"},
    {"POST", "/gallery/catalog/search"},
    {"POST", "/gallery/catalog/update-tags"},
    {"POST", "/gallery/download-jobs/create"},
    {"POST", "/gallery/download-jobs/update"},
    {"POST", "/gallery/search"},
    {"POST", "/history/record"},
    {"POST", "/reader/progress/save"},
    {"POST", "/reader/spots/delete"},
    {"POST", "/reader/spots/save"},
    {"POST", "/recommendation/exposures/record"},
    {"POST", "/recommendation/taste/record"},
    {"POST", "/research/session/create"},
    {"POST", "/research/session/update"},
    {"POST", "/research/step/append"},
    {"POST", "/research/steps/clear"},
    {"POST", "/settings/update"},
    {"POST", "/tabs/save"},
    {"POST", "/ude/archive/extract"},
    {"POST", "/ude/bandwidth-profile"},
    {"POST", "/ude/docx/build"},
    {"POST", "/ude/epub/build"},
    {"POST", "/ude/peer-serve"},
    {"POST", "/ude/policy"},
    {"POST", "/ude/task/create"},
    {"POST", "/ude/tasks/cancel"},
    {"POST", "/ude/tasks/create"},
    {"POST", "/ude/tasks/delete"},
    {"POST", "/ude/tasks/pause"},
    {"POST", "/ude/tasks/resume"},
    {"POST", "/ude/tasks/retry"},
    {"POST", "/window-state/update"},
};

// The comparison is between sets, so the size checks are what catch a duplicated table entry. 47
// GETs plus 45 POSTs make the 92 routes.
TEST(RouteTable, HoldsExactlyTheNinetyTwoRoutesOfTheApi) {
  std::set<std::pair<std::string, std::string>> table;
  for (const Route& route : route_table()) {
    table.emplace(std::string(route.method), std::string(route.path));
  }
  const std::set<std::pair<std::string, std::string>> api(API_ROUTES.begin(), API_ROUTES.end());
  EXPECT_EQ(route_table().size(), 92u);
  EXPECT_EQ(api.size(), 92u);
  EXPECT_EQ(table, api);
  const auto gets = std::count_if(API_ROUTES.begin(), API_ROUTES.end(),
                                  [](const auto& r) { return r.first == "GET"; });
  EXPECT_EQ(gets, 47);
}

TEST(RouteTable, FindsEveryRouteByItsExactMethodAndPath) {
  for (const Route& route : route_table()) {
    SCOPED_TRACE(std::string(route.method) + " " + std::string(route.path));
    // find_route must return a pointer into the table itself, so the test compares identity rather
    // than equal contents.
    EXPECT_EQ(find_route(route.method, route.path), &route);
  }
  EXPECT_EQ(find_route("GET", "/"), nullptr);
  EXPECT_EQ(find_route("GET", "/zzz"), nullptr);
  // A known path under the other method still finds nothing.
  EXPECT_EQ(find_route("POST", "/health"), nullptr);
  EXPECT_EQ(find_route("PUT", "/tabs/save"), nullptr);
}

// GET paths are collected first, then each POST path is checked against them. /ude/policy must be
// the only path served under both methods.
TEST(RouteTable, OnlyPolicyHasBothMethods) {
  std::set<std::string_view> gets;
  for (const Route& route : route_table()) {
    if (route.method == "GET") gets.insert(route.path);
  }
  std::vector<std::string_view> both;
  for (const Route& route : route_table()) {
    if (route.method == "POST" && gets.count(route.path)) both.push_back(route.path);
  }
  EXPECT_EQ(both, std::vector<std::string_view>{"/ude/policy"});
}

// Matching is byte-exact. There is no case folding, no trailing-slash or double-slash tolerance,
// no percent-decoding of the path and no HEAD or OPTIONS fallback.
TEST(RouteRequest, MatchesOnlyTheExactMethodAndPath) {
  struct Case {
    std::string method;
    std::string path;
  };
  const Case unmatched[] = {
      {"GET", "/health/"},
      {"GET", "/Health"},
      {"get", "/health"},
      {"HEAD", "/health"},
      {"OPTIONS", "/health"},
      {"PUT", "/tabs/save"},
      {"POST", "/health"},
      {"GET", "//health"},
      {"GET", "/health%2F"},
      {"GET", ""},
      {"GET", "/"},
      {"GET", "/ude/tasks/events"},
      {"POST", "/settings/get"},
      {"GET", "/settings/update"},
      {"GET", "/ude/bt/parse/"},
  };
  for (const Case& c : unmatched) {
    SCOPED_TRACE(c.method + " " + c.path);
    EXPECT_EQ(route_request(request(c.method, c.path), STATE), NOT_FOUND);
  }
  EXPECT_NE(route_request(request("GET", "/health"), STATE), NOT_FOUND);
  // The query string plays no part in choosing or answering /health.
  EXPECT_EQ(route_request(request("GET", "/health", "x=1"), STATE),
            route_request(request("GET", "/health"), STATE));
}

// The query is split on '&'. The first '=' ends the name, and the name is compared undecoded. The
// value is decoded, with '+' becoming a space and %XX a byte, and an escape without two hex digits
// stays literal. A bare name gives "", and an absent name gives nullopt. For example, "%%41" keeps
// the first '%' (it is followed by "%4") and then decodes %41 to 'A'.
TEST(QueryParam, SplitsDecodesAndTakesTheFirstOfAName) {
  struct Case {
    std::string query;
    std::string name;
    std::optional<std::string> value;
  };
  const Case cases[] = {
      {"", "gid", std::nullopt},
      {"gid=", "gid", ""},
      {"gid", "gid", ""},
      {"path", "path", ""},
      {"gid=1&gid=2&token=t", "gid", "1"},
      {"gid=1&gid=2&token=t", "token", "t"},
      {"path=a+b%2Fc.zip&entry=x%zz", "path", "a b/c.zip"},
      {"path=a+b%2Fc.zip&entry=x%zz", "entry", "x%zz"},
      {"path=%FF", "path", REPLACEMENT},
      {"a=%2b%2B", "a", "++"},
      {"a=%4", "a", "%4"},
      {"a=%", "a", "%"},
      {"a=%%41", "a", "%A"},
      {"a=%C3%A9", "a", "\xC3\xA9"},
      {"a=x=y=z", "a", "x=y=z"},
      {"a%3D=1&a=2", "a", "2"},  // names are compared raw
      {"A=1", "a", std::nullopt},
      {"&&a=1&", "a", "1"},
      {"ab=1", "a", std::nullopt},
      {"b=1&a", "a", ""},
      {"uri=magnet:?xt=urn:btih:h&dn=x", "uri", "magnet:?xt=urn:btih:h"},
      {"a=%00", "a", std::string("\0", 1)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query + " / " + c.name);
    EXPECT_EQ(query_param(c.query, c.name), c.value);
  }
}

// The decoded value must be wholly an optional sign plus decimal digits that fit in int64, or the
// result is 0. A raw "+7" decodes to " 7" and fails, while %2B7 decodes to "+7" and gives 7.
// 9223372036854775808 overflows by one and gives 0.
TEST(QueryParam, ReadsIntegersWithOneOptionalSignAndZeroOtherwise) {
  struct Case {
    std::string query;
    std::int64_t value;
  };
  const Case cases[] = {
      {"chapterIndex=-3", -3},
      {"chapterIndex=%2B7", 7},
      {"chapterIndex=+7", 0},
      {"chapterIndex=3.5", 0},
      {"", 0},
      {"chapterIndex=", 0},
      {"chapterIndex=12&chapterIndex=5", 12},
      {"chapterIndex=007", 7},
      {"chapterIndex=-0", 0},
      {"chapterIndex=%2B-5", 0},
      {"chapterIndex=--5", 0},
      {"chapterIndex=-", 0},
      {"chapterIndex=%2B", 0},
      {"chapterIndex=5%20", 0},
      {"chapterIndex=0x10", 0},
      {"chapterIndex=9223372036854775807", INT64_MAX},
      {"chapterIndex=-9223372036854775808", INT64_MIN},
      {"chapterIndex=9223372036854775808", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    EXPECT_EQ(query_i64_param(c.query, "chapterIndex"), c.value);
  }
}

// What the fake handlers below were called with.
struct Seen {
  std::string db;
  std::vector<std::optional<std::string>> texts;
  // -1 is the value no handler leaves here unless it records a number.
  std::int64_t number = -1;
  std::string body;
};
// Each handler replaces the whole struct, so nothing from an earlier call survives into the next
// check.
Seen seen;

// Takes plain string views, so a missing query value arrives as "" (see the second detail call).
Result<std::string> text_pair_handler(const std::filesystem::path& db, std::string_view gid,
                                      std::string_view token) {
  seen = Seen{db.string(), {std::string(gid), std::string(token)}, -1, ""};
  return std::string(R"({"ok":1})");
}

// Takes optional views, so an absent value arrives as nullopt and an empty one as "".
Result<std::string> optional_pair_handler(const std::filesystem::path&,
                                          std::optional<std::string_view> surface,
                                          std::optional<std::string_view> hours) {
  seen = Seen{};
  for (auto v : {surface, hours}) {
    seen.texts.push_back(v ? std::optional<std::string>(std::string(*v)) : std::nullopt);
  }
  return std::string("[]");
}

// Takes an int64, so the adapter applies query_i64_param's rules to chapterIndex.
Result<std::string> chapter_handler(const std::filesystem::path&, std::string_view novel_id,
                                    std::int64_t chapter_index) {
  seen = Seen{};
  seen.texts.push_back(std::string(novel_id));
  seen.number = chapter_index;
  return std::string("null");
}

// Takes no database path and always fails, so the test can check how query_route shapes an error.
Result<std::string> archive_handler(std::string_view path, const std::string& entry) {
  seen = Seen{};
  seen.texts = {std::string(path), entry};
  return CoreError::other("unsupported archive format");
}

// Always fails, so the same call can show the 400 and 500 forms.
Result<std::string> failing_body_handler(const std::filesystem::path& db, std::string_view body) {
  seen = Seen{db.string(), {}, -1, std::string(body)};
  return CoreError::other("invalid \"type\"");
}

Result<std::string> body_only_handler(std::string_view body) { return std::string(body); }

// Reset between calls so each check proves that the latest call passed the engine.
DownloadEngine* seen_engine = nullptr;
std::string policy_get(DownloadEngine& engine) {
  seen_engine = &engine;
  return R"({"maxConcurrent":8})";
}
std::string policy_update(DownloadEngine& engine, std::string_view body) {
  seen_engine = &engine;
  return std::string(body);
}

TEST(RouteAdapters, PassTheNamedQueryValuesInTheHandlersForms) {
  // The handler's parameter types decide how each named query value is read: as a string, an
  // optional string or an integer.
  auto detail = db_query_route<text_pair_handler, "gid", "token">;
  EXPECT_EQ(detail(request("GET", "/x", "gid=1&gid=2&token=t"), STATE),
            reply("200 OK", R"({"ok":1})"));
  EXPECT_EQ(seen.db, "/data/tandrel-core.sqlite3");
  EXPECT_EQ(seen.texts, (std::vector<std::optional<std::string>>{"1", "t"}));
  // The reply is ignored here; only the recorded arguments matter.
  detail(request("GET", "/x"), STATE);
  EXPECT_EQ(seen.texts, (std::vector<std::optional<std::string>>{"", ""}));

  auto recent = db_query_route<optional_pair_handler, "surface", "hours">;
  recent(request("GET", "/x"), STATE);
  EXPECT_EQ(seen.texts, (std::vector<std::optional<std::string>>{std::nullopt, std::nullopt}));
  // "surface=" is present but empty, so it is recorded as "" rather than nullopt. In "4+8" the
  // plus is decoded to a space.
  recent(request("GET", "/x", "surface=&hours=4+8"), STATE);
  EXPECT_EQ(seen.texts, (std::vector<std::optional<std::string>>{"", "4 8"}));

  auto chapter = db_query_route<chapter_handler, "novelId", "chapterIndex">;
  chapter(request("GET", "/x", "novelId=n&chapterIndex=%2B7"), STATE);
  EXPECT_EQ(seen.number, 7);
  // A raw plus decodes to a space, so the value fails integer parsing and becomes 0, as with a
  // missing chapterIndex.
  chapter(request("GET", "/x", "novelId=n&chapterIndex=+7"), STATE);
  EXPECT_EQ(seen.number, 0);
  chapter(request("GET", "/x", "novelId=n"), STATE);
  EXPECT_EQ(seen.number, 0);
}

TEST(RouteAdapters, WrapResultsInTheRoutesReplyForm) {
  // query_route passes no database path, only the decoded query values.
  auto read = query_route<archive_handler, "path", "entry">;
  EXPECT_EQ(read(request("GET", "/x", "path=a+b%2Fc.zip&entry=x%zz"), STATE),
            reply("500 Internal Server Error", R"({"error":"unsupported archive format"})"));
  EXPECT_EQ(seen.texts, (std::vector<std::optional<std::string>>{"a b/c.zip", "x%zz"}));

  const HttpRequest post = request("POST", "/x", "q=1", R"({"type":"nope"})");
  // The extra parentheses keep the comma between the template arguments from splitting the macro's
  // arguments.
  EXPECT_EQ((db_body_route<failing_body_handler, ReplyForm::ClientError>(post, STATE)),
            reply("400 Bad Request", R"({"error":"invalid \"type\""})"));
  EXPECT_EQ(seen.body, R"({"type":"nope"})");
  // Without a form argument, a handler error becomes a 500 reply.
  EXPECT_EQ(db_body_route<failing_body_handler>(post, STATE),
            reply("500 Internal Server Error", R"({"error":"invalid \"type\""})"));
  EXPECT_EQ(body_route<body_only_handler>(post, STATE), reply("200 OK", R"({"type":"nope"})"));

  // STATE is copied so that only with_engine points at this local engine. The engine adapters must
  // pass it by reference, as seen_engine shows.
  DownloadEngine engine;
  CoreState with_engine = STATE;
  with_engine.engine = &engine;
  EXPECT_EQ(engine_plain_route<policy_get>(post, with_engine),
            reply("200 OK", R"({"maxConcurrent":8})"));
  EXPECT_EQ(seen_engine, &engine);
  seen_engine = nullptr;
  EXPECT_EQ(engine_plain_body_route<policy_update>(post, with_engine),
            reply("200 OK", R"({"type":"nope"})"));
  EXPECT_EQ(seen_engine, &engine);
}

// The ClientError form changes only errors: a success stays 200, and an error's display text
// becomes a 400 body.
TEST(RouteAdapters, ClientErrorFormPassesSuccessThrough) {
  EXPECT_EQ(reply_in_form(ReplyForm::ClientError, std::string(R"({"ok":true})")),
            reply("200 OK", R"({"ok":true})"));
  EXPECT_EQ(reply_in_form(ReplyForm::ClientError, CoreError::sql("busy")),
            reply("400 Bad Request", R"({"error":"Sql error: busy"})"));
}

}  // namespace
}  // namespace tandrel
