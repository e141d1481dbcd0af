/*
 * Checks HttpClient against the local TestHttpServer: HEAD requests, GETs that hand the response
 * head and then body chunks to callbacks, a head-only probe, abort flags, redirects, filtering of
 * task headers, urls sent as stored, and how raw response heads are parsed. Tests compare both the
 * returned result and the requests the server logged. Recorded collects callback events under a
 * mutex. A handler's boolean return decides whether the transfer continues, so recording can stop
 * a GET right after its head. The status-text and header-rule helpers are checked at the end.
 */
#include "ude/http_client.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <map>
#include <mutex>

#include "support/http_client.h"
#include "support/service.h"
#include "support/test_http_server.h"

namespace tandrel {
namespace {

using testing::HttpFault;
using testing::LoggedRequest;
using testing::TestHttpServer;

// A bound on anything that could hang when the code under test is wrong.
constexpr auto HANG_GUARD = std::chrono::seconds(20);

// Each byte is (i * 31 + 7) & 0xFF, so byte 0 is 7 and byte 1 is 38. The pattern repeats every 256
// bytes, so a misplaced or missing chunk shows up as a mismatch.
std::string pattern_bytes(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 31 + 7) & 0xFF);
  return s;
}

HttpClient build_client(const std::map<std::string, std::string>& headers = {}) {
  auto client = HttpClient::build(headers);
  // Checked with EXPECT because the helper must still return a client.
  EXPECT_TRUE(client.ok());
  return std::move(client).value();
}

// What a GET delivered, in order: "head <status>" and then one entry per chunk.
struct Recorded {
  std::mutex mutex;
  std::vector<std::string> events;
  std::string body;
  std::optional<HttpResponseHead> head;
};

HttpGetHandlers recording(Recorded& r, bool read_body = true) {
  HttpGetHandlers h;
  // The return value of on_head decides whether the body is read. recording(r, false) makes the
  // transfer stop right after the head.
  h.on_head = [&r, read_body](const HttpResponseHead& head) {
    std::lock_guard lock(r.mutex);
    r.events.push_back("head " + std::to_string(head.status));
    r.head = head;
    return read_body;
  };
  // Every chunk is appended to the body, and returning true keeps the transfer reading.
  h.on_chunk = [&r](std::string_view chunk) {
    std::lock_guard lock(r.mutex);
    r.events.push_back("chunk");
    r.body += chunk;
    return true;
  };
  return h;
}

TEST(HttpClient, HeadReturnsStatusAndHeadersWithTheUserAgent) {
  TestHttpServer server("hello");
  auto head = build_client().head(server.url());
  ASSERT_TRUE(head.ok()) << head.error().display();
  EXPECT_EQ(head->status, 200);
  // The lookup by lowercase name finds the header, so header names are matched regardless of case.
  EXPECT_EQ(head->headers.first("content-length"), "5");
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "HEAD");
  EXPECT_EQ(requests[0].target, "/file");
  EXPECT_EQ(requests[0].header("User-Agent"), "Tandrel-Desktop/UDE 0.1 (multi-connection)");
  // Exactly one Accept-Encoding header, with the value identity, goes out on each request.
  EXPECT_EQ(requests[0].header_count("Accept-Encoding"), 1u);
  EXPECT_EQ(requests[0].header("Accept-Encoding"), "identity");
}

TEST(HttpClient, GetDeliversTheHeadBeforeAnyBodyByte) {
  const std::string content = pattern_bytes(300000);
  TestHttpServer server(content);
  Recorded r;
  auto end = build_client().get(server.url(), {}, recording(r));
  ASSERT_TRUE(end.ok()) << end.error().display();
  EXPECT_EQ(*end, HttpTransferEnd::Complete);
  ASSERT_GE(r.events.size(), 2u);
  EXPECT_EQ(r.events.front(), "head 200");
  // The head is delivered once, and before any chunk.
  EXPECT_EQ(std::count(r.events.begin(), r.events.end(), "head 200"), 1);
  EXPECT_EQ(r.body, content);

  server.set_body("");
  Recorded empty;
  ASSERT_TRUE(build_client().get(server.url(), {}, recording(empty)).ok());
  // An empty body yields only the head event, with no empty chunk.
  EXPECT_EQ(empty.events, std::vector<std::string>{"head 200"});
}

TEST(HttpClient, StoppingAfterTheHeadIsNotATransportError) {
  // The server ignores Range and would stream 8 MiB; the probe reads none of it.
  TestHttpServer server(pattern_bytes(8 << 20));
  server.set_fault(HttpFault::IgnoreRange);
  const HttpClient client = build_client();
  // The server ignores the Range and answers 200 with the full 8 MiB length. The probe still
  // returns just the head, successfully, without reading the body.
  auto head = client.get_head_only(server.url(), {{"Range", "bytes=0-0"}});
  ASSERT_TRUE(head.ok()) << head.error().display();
  EXPECT_EQ(head->status, 200);
  EXPECT_EQ(head->headers.first("Content-Length"), std::to_string(8 << 20));

  Recorded r;
  auto end = client.get(server.url(), {{"Range", "bytes=0-9"}}, recording(r, false));
  ASSERT_TRUE(end.ok()) << end.error().display();
  // A handler that declines the body ends the transfer as Stopped, not as an error.
  EXPECT_EQ(*end, HttpTransferEnd::Stopped);
  EXPECT_EQ(r.events, std::vector<std::string>{"head 200"});

  HttpGetHandlers refuse_chunk;
  // Refusing a chunk ends the transfer as Stopped in the same way.
  refuse_chunk.on_chunk = [](std::string_view) { return false; };
  auto stopped = client.get(server.url(), {}, refuse_chunk);
  ASSERT_TRUE(stopped.ok()) << stopped.error().display();
  EXPECT_EQ(*stopped, HttpTransferEnd::Stopped);
}

TEST(HttpClient, RangeRequestReplacesATaskLevelRange) {
  const std::string content = pattern_bytes(100);
  TestHttpServer server(content);
  Recorded r;
  // The task-level lowercase "range" is replaced by the per-request Range, and exactly one Range
  // header is sent.
  auto end = build_client({{"range", "bytes=0-0"}})
                 .get(server.url(), {{"Range", "bytes=10-19"}}, recording(r));
  ASSERT_TRUE(end.ok()) << end.error().display();
  ASSERT_TRUE(r.head.has_value());
  EXPECT_EQ(r.head->status, 206);
  EXPECT_EQ(r.head->headers.first("Content-Range"), "bytes 10-19/100");
  EXPECT_EQ(r.body, content.substr(10, 10));
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].header_count("Range"), 1u);
  EXPECT_EQ(requests[0].header("Range"), "bytes=10-19");
}

TEST(HttpClient, TaskHeadersAreFilteredAndReplaceDefaultsInAnyCase) {
  TestHttpServer server("x");
  // Valid names whose values hold no CR, LF, DEL or NUL are sent. Tabs and high bytes pass, and a
  // value of only spaces goes out empty. Bad names and bad values are dropped, while the client
  // still builds.
  const std::map<std::string, std::string> task = {
      {"user-agent", "Custom/1"},
      {"X-Bytes", "v\x80\xC3\xA9"},
      {"X-Tab", "a\tb"},
      {"X-Empty", ""},
      {"X-Blank", "  "},
      {"X-Newline", "a\nb"},
      {"X-Return", "a\rb"},
      {"X-Del", "a\x7f"},
      {"X-Nul", std::string("a\0b", 3)},
      {"Bad Name", "x"},
      {"Bad:Name", "x"},
      {"", "x"},
  };
  const HttpClient client = build_client(task);
  ASSERT_TRUE(client.get(server.url(), {}, {}).ok());
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  const LoggedRequest& sent = requests[0];
  EXPECT_EQ(sent.header_count("User-Agent"), 1u);
  EXPECT_EQ(sent.header("User-Agent"), "Custom/1");
  EXPECT_EQ(sent.header("X-Bytes"), "v\x80\xC3\xA9");
  EXPECT_EQ(sent.header("X-Tab"), "a\tb");
  EXPECT_EQ(sent.header("X-Empty"), "");
  EXPECT_EQ(sent.header("X-Blank"), "");
  for (const char* dropped : {"X-Newline", "X-Return", "X-Del", "X-Nul", "Bad Name", "Bad"}) {
    SCOPED_TRACE(dropped);
    EXPECT_EQ(sent.header_count(dropped), 0u);
  }
  // The task's user-agent, under its own lowercase name, becomes the first default header and
  // replaces the built-in one.
  EXPECT_EQ(client.default_headers().front(),
            (std::pair<std::string, std::string>{"user-agent", "Custom/1"}));
}

TEST(HttpClient, AbortFlagEndsAStalledTransfer) {
  TestHttpServer server(pattern_bytes(1000));
  server.set_fault(HttpFault::Stall);
  auto flag = std::make_shared<std::atomic<bool>>(false);
  const HttpClient client = build_client();
  std::atomic<bool> head_seen{false};
  HttpGetHandlers handlers;
  handlers.on_head = [&](const HttpResponseHead&) {
    head_seen = true;
    return true;
  };
  // abort_when_set turns the shared flag into the should_abort callback that the transfer polls.
  handlers.should_abort = abort_when_set(flag);
  auto transfer =
      std::async(std::launch::async, [&] { return client.get(server.url(), {}, handlers); });
  // Waiting for the head means the flag is set while the stalled body is pending.
  ASSERT_TRUE(testing::wait_until([&] { return head_seen.load(); }, HANG_GUARD));
  flag->store(true);
  const bool ended = transfer.wait_for(HANG_GUARD) == std::future_status::ready;
  // Stalls are released before the assertion, so the server is not left holding a connection if
  // the transfer never ended.
  server.release_stalls();
  ASSERT_TRUE(ended);
  auto end = transfer.get();
  ASSERT_TRUE(end.ok()) << end.error().display();
  // An aborted GET returns a result with Aborted, not an error. An aborted HEAD, in the next test,
  // fails instead.
  EXPECT_EQ(*end, HttpTransferEnd::Aborted);
}

TEST(HttpClient, AbortFlagEndsAHeadThatGetsNoAnswer) {
  TestHttpServer server("x");
  server.set_fault(HttpFault::Stall);
  auto flag = std::make_shared<std::atomic<bool>>(false);
  const HttpClient client = build_client();
  auto probe = std::async(std::launch::async,
                          [&] { return client.head(server.url(), abort_when_set(flag)); });
  ASSERT_TRUE(testing::wait_until([&] { return server.stalled_count() == 1; }, HANG_GUARD));
  flag->store(true);
  const bool ended = probe.wait_for(HANG_GUARD) == std::future_status::ready;
  server.release_stalls();
  ASSERT_TRUE(ended);
  EXPECT_FALSE(probe.get().ok());
}

TEST(HttpClient, RedirectToAnotherPortDropsTaskHeadersButKeepsUserAgentAndRange) {
  const std::string content = pattern_bytes(64);
  TestHttpServer target(content);
  TestHttpServer origin("unused");
  origin.set_fault(HttpFault::Redirect);
  // The redirect goes to another server on a different loopback port.
  origin.set_redirect_location(target.url("/moved"));
  const HttpClient client = build_client({{"Cookie", "secret=1"}, {"X-Task", "1"}});
  Recorded r;
  auto end = client.get(origin.url(), {{"Range", "bytes=0-3"}}, recording(r));
  ASSERT_TRUE(end.ok()) << end.error().display();
  EXPECT_EQ(r.events.front(), "head 206");  // the redirect itself is not handed out
  EXPECT_EQ(r.body, content.substr(0, 4));

  const auto first = origin.requests();
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0].header("Cookie"), "secret=1");
  const auto moved = target.requests();
  ASSERT_EQ(moved.size(), 1u);
  EXPECT_EQ(moved[0].target, "/moved");
  // After the cross-port redirect, the task's Cookie and X-Task are gone, while User-Agent, the
  // per-request Range and Accept-Encoding are sent again.
  EXPECT_EQ(moved[0].header_count("Cookie"), 0u);
  EXPECT_EQ(moved[0].header_count("X-Task"), 0u);
  EXPECT_EQ(moved[0].header("User-Agent"), "Tandrel-Desktop/UDE 0.1 (multi-connection)");
  EXPECT_EQ(moved[0].header("Range"), "bytes=0-3");
  EXPECT_EQ(moved[0].header("Accept-Encoding"), "identity");
}

TEST(HttpClient, RedirectOnTheSameHostKeepsTaskHeaders) {
  TestHttpServer server("abc");
  server.set_fault_rule([](const LoggedRequest& request) {
    return request.target == "/file" ? HttpFault::Redirect : HttpFault::None;
  });
  // A relative location keeps the same host and port. The followed request stays a HEAD and keeps
  // the task's Cookie.
  server.set_redirect_location("/elsewhere");
  auto head = build_client({{"Cookie", "secret=1"}}).head(server.url());
  ASSERT_TRUE(head.ok()) << head.error().display();
  EXPECT_EQ(head->status, 200);
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[1].method, "HEAD");
  EXPECT_EQ(requests[1].target, "/elsewhere");
  EXPECT_EQ(requests[1].header("Cookie"), "secret=1");
}

TEST(HttpClient, TooManyRedirectsIsATransportError) {
  TestHttpServer server("abc");
  server.set_fault(HttpFault::Redirect);
  // The server redirects to itself. It sees the first request plus one per followed redirect, 1 +
  // HTTP_MAX_REDIRECTS in all, and then the client fails with libcurl's text.
  server.set_redirect_location(server.url());
  auto head = build_client().head(server.url());
  ASSERT_FALSE(head.ok());
  EXPECT_EQ(head.error().display(), "Number of redirects hit maximum amount");
  EXPECT_EQ(server.request_count(), 1u + HTTP_MAX_REDIRECTS);
}

TEST(HttpClient, TransportFailuresCarryLibcurlsText) {
  // Nothing listens on this port, so the connection is refused and libcurl's message names the
  // address and port.
  const std::uint16_t closed = testing::free_loopback_port();
  auto refused = build_client().head("http://127.0.0.1:" + std::to_string(closed) + "/file");
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().kind(), ErrorKind::Other);
  EXPECT_TRUE(refused.error().display().starts_with("Failed to connect to 127.0.0.1 port " +
                                                    std::to_string(closed)))
      << refused.error().display();

  TestHttpServer server(pattern_bytes(100000));
  server.set_fault(HttpFault::DropMidBody);
  auto dropped = build_client().get(server.url(), {}, {});
  ASSERT_FALSE(dropped.ok());
  // The server drops the connection after half of the 100000 bytes, and libcurl's text reports the
  // 50000 bytes still owed.
  EXPECT_EQ(dropped.error().display(), "transfer closed with 50000 bytes remaining to read");
}

TEST(HttpClient, TheRequestTargetGoesOutAsStored) {
  TestHttpServer server("abc");
  const HttpClient client = build_client();
  const std::string targets[] = {
      "/a/../b",        "/a/./c?x=/../",     "/caf\xC3\xA9%41", "/%2e%2E/x",
      "/q?a=\"<>`{}|^", "/p?k=\xE2\x82\xAC", "?only=query",     "/dir//x",
  };
  for (const std::string& target : targets) {
    SCOPED_TRACE(target);
    const std::size_t before = server.request_count();
    auto head = client.head(server.url(target) + "#fragment");
    ASSERT_TRUE(head.ok()) << head.error().display();
    Recorded r;
    auto got = client.get(server.url(target), {}, recording(r));
    ASSERT_TRUE(got.ok()) << got.error().display();
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), before + 2);
    // Dot segments, percent escapes, double slashes and raw bytes go out unchanged, and the
    // fragment never reaches the server. A target that is only a query gets a leading "/".
    const std::string expected = target.front() == '?' ? "/" + target : target;
    EXPECT_EQ(requests[before].target, expected);
    EXPECT_EQ(requests[before + 1].target, expected);
  }
}

TEST(HttpClient, AUrlThatCannotBeSentFailsWithATextNamingIt) {
  TestHttpServer server("abc");
  const HttpClient client = build_client();
  // "/a\x01" and "b" are separate literals because a hex escape is greedy: written together, \x01b
  // would be read as one character. Control bytes, a space, a tab and DEL make the url unsendable.
  for (const std::string target : {"/a\x01"
                                   "b",
                                   "/a b", "/a\tb", "/a\x7F"}) {
    const std::string url = server.url(target);
    SCOPED_TRACE(url);
    auto head = client.head(url);
    ASSERT_FALSE(head.ok());
    EXPECT_EQ(head.error().display(), "request url cannot be sent as stored: " + url);
    Recorded r;
    auto got = client.get(url, {}, recording(r));
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().display(), "request url cannot be sent as stored: " + url);
  }
  // Each unsendable url fails before any connection is made, so the server saw no request.
  EXPECT_EQ(server.request_count(), 0u);
}

TEST(HttpClient, ResponseHeadersKeepRawBytesAndTheFirstOfARepeatedHeader) {
  TestHttpServer server;
  server.set_fault(HttpFault::RawReply);
  // An interim 103 answer comes first. The final head repeats Content-Range under a different
  // case, and X-Raw has spaces and tabs around its value.
  server.set_raw_reply(
      "HTTP/1.1 103 Early Hints\r\nLink: </a>\r\n\r\n"
      "HTTP/1.1 206 Partial Content\r\nContent-Range: bytes 0-1/4\r\n"
      "content-range: bytes 2-3/4\r\nX-Raw: \t v\x80 w \t\r\nContent-Length: 2\r\n"
      "Connection: close\r\n\r\nab");
  Recorded r;
  ASSERT_TRUE(build_client().get(server.url(), {}, recording(r)).ok());
  ASSERT_TRUE(r.head.has_value());
  EXPECT_EQ(r.head->status, 206);
  EXPECT_EQ(r.head->headers.first("CONTENT-RANGE"), "bytes 0-1/4");
  // Spaces and tabs around the value are trimmed, while the inner bytes are kept raw.
  EXPECT_EQ(r.head->headers.first("x-raw"), "v\x80 w");
  EXPECT_FALSE(r.head->headers.first("Link").has_value());  // belonged to the interim answer
  EXPECT_EQ(r.body, "ab");
}

TEST(HttpClient, BodiesAreNeverDecoded) {
  const std::string content = "not really gzip";
  TestHttpServer server(content);
  // The reply claims gzip, but the body is delivered as the server sent it.
  server.set_extra_reply_headers({"Content-Encoding: gzip"});
  Recorded r;
  auto end = build_client().get(server.url(), {}, recording(r));
  ASSERT_TRUE(end.ok()) << end.error().display();
  EXPECT_EQ(r.body, content);
}

TEST(HttpStatusText, ShowsTheRegisteredPhraseOrUnknown) {
  struct Case {
    int status;
    std::string text;
  };
  // Registered codes get their phrase, while 418, 299 and 999 show "<unknown status code>".
  const Case cases[] = {
      {200, "200 OK"},
      {206, "206 Partial Content"},
      {405, "405 Method Not Allowed"},
      {413, "413 Content Too Large"},
      {416, "416 Range Not Satisfiable"},
      {503, "503 Service Unavailable"},
      {418, "418 <unknown status code>"},
      {299, "299 <unknown status code>"},
      {999, "999 <unknown status code>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    EXPECT_EQ(http_status_text(c.status), c.text);
  }
}

TEST(HttpHeaderRules, NamesAreTokensAndValuesHaveNoControls) {
  // Token characters, including these symbols, make a valid name. An empty name, spaces,
  // separators such as ":" ";" quote and parentheses, and non-ASCII bytes do not.
  EXPECT_TRUE(is_http_header_name("X-A_b.c!#$%&'*+^`|~9"));
  for (const char* name : {"", "a b", "a:b", "a;b", "a\"b", "a(b)", "\xC3\xA9"}) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(is_http_header_name(name));
  }
  EXPECT_TRUE(is_http_header_value(""));
  // Values may hold tab, space and bytes at or above 0x80. The control byte 0x1f and DEL make a
  // value invalid.
  EXPECT_TRUE(is_http_header_value("a\tb \x80\xFF"));
  EXPECT_FALSE(is_http_header_value("a\x1f"));
  EXPECT_FALSE(is_http_header_value("a\x7f"));
}

}  // namespace
}  // namespace tandrel
