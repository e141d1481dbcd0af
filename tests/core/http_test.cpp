/*
 * Tests the incremental HTTP request reader. It takes bytes through feed in reads of any size and
 * an end of stream through finish, then moves from Reading to Complete, Failed or Closed; after
 * that, later input changes nothing. Every parsing case runs at three read sizes, so a split
 * anywhere in the head or body must give the same outcome. Other tests pin the request size cap,
 * the memory the reader holds, the first-line-wins Content-Length rule, the fixed reply head, and
 * read_request over a connected socket pair with its receive timeout.
 */
#include "core/http.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <string_view>
#include <thread>

namespace tandrel {
namespace {

using State = RequestReader::State;

// Snapshot of a reader after read_all: request is filled only when Complete and error only when
// Failed, so the other field stays default-built.
struct Outcome {
  State state = State::Reading;
  HttpRequest request;
  std::string error;
};

// Feeds input in reads of chunk bytes, then ends the stream if the reader still wants more.
Outcome read_all(std::string_view input, std::size_t chunk, bool end_stream = true) {
  RequestReader reader;
  // Feeding stops as soon as the reader leaves Reading, so bytes after a decided request are never
  // offered. substr clamps the last read: 10 bytes in reads of 3 go in as 3, 3, 3, 1.
  for (std::size_t at = 0; at < input.size() && reader.state() == State::Reading; at += chunk) {
    reader.feed(input.substr(at, chunk));
  }
  // finish turns a still-open read into its end-of-stream outcome, such as a truncated body or a
  // head with no blank line; on a decided reader it changes nothing, as IgnoresInputOnceDecided
  // shows.
  if (end_stream) reader.finish();
  Outcome out;
  out.state = reader.state();
  // take_request is called only in Complete; no test calls it in another state.
  if (out.state == State::Complete) out.request = reader.take_request();
  if (out.state == State::Failed) out.error = reader.error();
  return out;
}

TEST(RequestReader, ParsesRequestsAndReportsEachFault) {
  struct Case {
    std::string_view name;
    std::string input;
    std::string error{};  // empty: a request
    std::string method{}, path{}, query{}, body{};
  };
  // Failure cases give only name, input and error and leave the rest default. The cases cover
  // blanks in the request line, the query split at the first question mark, Content-Length read
  // from the first matching header, the body cut to the declared length, and the cap.
  const Case cases[] = {
      {"bare request line", "GET /health HTTP/1.1\r\n\r\n", "", "GET", "/health", "", ""},
      {"query keeps later question marks", "GET /a?b=1?c HTTP/1.1\r\n\r\n", "", "GET", "/a",
       "b=1?c", ""},
      {"empty query", "GET /a? HTTP/1.1\r\n\r\n", "", "GET", "/a", "", ""},
      {"runs of white space", "  GET \t /x   HTTP/1.1\r\n\r\n", "", "GET", "/x", "", ""},
      {"unicode white space separates", "GET\xC2\xA0/x HTTP/1.1\r\n\r\n", "", "GET", "/x", "", ""},
      {"method case and no version", "get /%20x\r\n\r\n", "", "get", "/%20x", "", ""},
      {"one token", "GET\r\n\r\n", "bad request"},
      {"head starts with the blank line", "\r\n\r\nGET / HTTP/1.1", "bad request"},
      {"no blank line", "GET / HTTP/1.1\r\n", "bad request"},
      {"bare line feeds", "GET / HTTP/1.1\n\n", "bad request"},
      {"shorter than four bytes", "GE", "bad request"},
      {"content-length any case, blanks around",
       "POST /p HTTP/1.1\r\n  content-LENGTH  :  3 \r\n\r\nabcdef", "", "POST", "/p", "", "abc"},
      {"plus sign", "POST /p HTTP/1.1\r\nContent-Length: +2\r\n\r\nabc", "", "POST", "/p", "",
       "ab"},
      {"line without colon is skipped", "POST /p HTTP/1.1\r\nContent-Length 2\r\n\r\nab", "",
       "POST", "/p", "", ""},
      {"chunked is not read", "POST /p HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nab", "",
       "POST", "/p", "", ""},
      {"first content-length decides",
       "POST /p HTTP/1.1\r\nContent-Length: x\r\nContent-Length: 1\r\n\r\na",
       "invalid content-length"},
      {"negative length", "POST /p HTTP/1.1\r\nContent-Length: -1\r\n\r\n",
       "invalid content-length"},
      {"two lengths in one", "POST /p HTTP/1.1\r\nContent-Length: 5, 5\r\n\r\n12345",
       "invalid content-length"},
      {"empty length", "POST /p HTTP/1.1\r\nContent-Length:\r\n\r\n", "invalid content-length"},
      {"length above u64", "POST /p HTTP/1.1\r\nContent-Length: 18446744073709551616\r\n\r\n",
       "invalid content-length"},
      {"largest u64 is past the cap",
       "POST /p HTTP/1.1\r\nContent-Length: 18446744073709551615\r\n\r\nab", "request too large"},
      {"short body then close", "POST /p HTTP/1.1\r\nContent-Length: 10\r\n\r\n123456",
       "request body truncated"},
      {"long body is cut", "POST /p HTTP/1.1\r\nContent-Length: 10\r\n\r\n12345678901234", "",
       "POST", "/p", "", "1234567890"},
      {"invalid body bytes replaced", "POST /p HTTP/1.1\r\nContent-Length: 5\r\n\r\na\xFF\xE2\x82z",
       "", "POST", "/p", "", "a\xEF\xBF\xBD\xEF\xBF\xBDz"},
      {"invalid head bytes", "GET /\xFF HTTP/1.1\r\n\r\n", "request headers are not valid utf-8"},
  };
  for (const Case& c : cases) {
    // Reads of 1 and 3 bytes split CRLF pairs and multi-byte sequences across feeds, while
    // READ_CHUNK_BYTES takes each short input in one read; all three must agree.
    for (std::size_t chunk : {std::size_t{1}, std::size_t{3}, READ_CHUNK_BYTES}) {
      SCOPED_TRACE(std::string(c.name) + ", reads of " + std::to_string(chunk));
      const Outcome out = read_all(c.input, chunk);
      // A failing case checks the state and the exact message, then skips the field checks.
      if (!c.error.empty()) {
        EXPECT_EQ(out.state, State::Failed);
        EXPECT_EQ(out.error, c.error);
        continue;
      }
      // ASSERT ends this run at a wrong state and prints the reader's error, since field checks on
      // an unfinished request would mean nothing.
      ASSERT_EQ(out.state, State::Complete) << out.error;
      EXPECT_EQ(out.request.method, c.method);
      EXPECT_EQ(out.request.path, c.path);
      EXPECT_EQ(out.request.query, c.query);
      EXPECT_EQ(out.request.body, c.body);
    }
  }
}

TEST(RequestReader, EndOfStreamBeforeAnyByteIsNoRequest) {
  RequestReader reader;
  // With no byte ever fed, finish gives Closed rather than Failed: an empty stream counts as no
  // request, not a bad one.
  EXPECT_EQ(reader.finish(), State::Closed);
}

TEST(RequestReader, CompletesWithoutWaitingForTheEndOfStream) {
  // With end_stream false, the reader must reach Complete from the declared length alone, here
  // after reads of 5 bytes.
  const Outcome out = read_all("POST /p HTTP/1.1\r\nContent-Length: 2\r\n\r\nab", 5, false);
  EXPECT_EQ(out.state, State::Complete);
  EXPECT_EQ(out.request.body, "ab");
}

TEST(RequestReader, KeepsHeaderLinesForTheSenderCheck) {
  // Names and values come out trimmed, the line without a colon is left out of headers, and the
  // request line is not a header, so two entries remain in order.
  const Outcome out =
      read_all("GET / HTTP/1.1\r\n Host : 127.0.0.1:80 \r\nno colon\r\nOrigin: app://x\r\n\r\n", 7);
  ASSERT_EQ(out.state, State::Complete);
  ASSERT_EQ(out.request.headers.size(), 2u);
  EXPECT_EQ(out.request.headers[0].name, "Host");
  EXPECT_EQ(out.request.headers[0].value, "127.0.0.1:80");
  EXPECT_EQ(out.request.headers[1].name, "Origin");
  EXPECT_EQ(out.request.headers[1].value, "app://x");
}

// A request of exactly total bytes whose body fills what the head leaves.
std::string request_of_size(std::size_t total, std::size_t declared_total) {
  std::string head = "POST /big HTTP/1.1\r\nContent-Length: ";
  // The length text's own size shifts the body size; try widths until they agree.
  for (std::size_t width = 1; width < 20; ++width) {
    // head_size is the fixed prefix, the width characters of the length and the closing CRLF CRLF.
    // With a 36-byte prefix and declared_total 100, width 1 gives head_size 41 and length 59,
    // which has two digits, so it is skipped. Width 2 gives head_size 42 and length 58, which
    // fits, so the body is 58 bytes.
    const std::size_t head_size = head.size() + width + 4;
    const std::string length = std::to_string(declared_total - head_size);
    if (length.size() != width) continue;
    std::string request = head + length + "\r\n\r\n";
    // resize pads with 'x' up to total or cuts down to it. When total and declared_total differ,
    // the bytes sent no longer match the declared length, which the same-read cap test relies on.
    request.resize(total, 'x');
    return request;
  }
  // Empty when no width fits, for instance when declared_total is below the head's own size.
  return std::string();
}

TEST(RequestReader, AcceptsExactlyTheCapAndFailsOneByteMore) {
  // At the cap the whole request is exactly MAX_REQUEST_BYTES; the second request raises both the
  // size and the declaration by one byte and must fail.
  const std::string full = request_of_size(MAX_REQUEST_BYTES, MAX_REQUEST_BYTES);
  const Outcome at_cap = read_all(full, READ_CHUNK_BYTES);
  ASSERT_EQ(at_cap.state, State::Complete) << at_cap.error;
  // The body is everything after the first CRLF CRLF.
  EXPECT_EQ(at_cap.request.body.size(), full.size() - (full.find("\r\n\r\n") + 4));

  const Outcome over =
      read_all(request_of_size(MAX_REQUEST_BYTES + 1, MAX_REQUEST_BYTES + 1), READ_CHUNK_BYTES);
  EXPECT_EQ(over.state, State::Failed);
  EXPECT_EQ(over.error, "request too large");
}

TEST(RequestReader, CapWinsOverARequestCompletedInTheSameRead) {
  // Declares 100 bytes in all, but the one read brings one byte more than the cap.
  RequestReader reader;
  // The head declares a 100-byte request, but the single feed carries MAX_REQUEST_BYTES + 1 bytes.
  // feed must report the cap error rather than completing on the first 100.
  EXPECT_EQ(reader.feed(request_of_size(MAX_REQUEST_BYTES + 1, 100)), State::Failed);
  EXPECT_EQ(reader.error(), "request too large");
}

TEST(RequestReader, HeadWithoutEndAndHugeBodiesHitTheCap) {
  // A head with no blank line can never complete, so the cap is its only bound.
  const std::string no_head_end(MAX_REQUEST_BYTES + 1, 'a');
  EXPECT_EQ(read_all(no_head_end, READ_CHUNK_BYTES).error, "request too large");

  // Declaring the largest u64 and sending past the cap gives the cap error, not an invalid-length
  // error or an endless wait.
  std::string huge = "POST /p HTTP/1.1\r\nContent-Length: 18446744073709551615\r\n\r\n";
  huge.resize(MAX_REQUEST_BYTES + 1, 'b');
  EXPECT_EQ(read_all(huge, READ_CHUNK_BYTES).error, "request too large");
}

// The client sends only the head and waits: a body that cannot fit is refused before it
// arrives, and nothing of it is held.
TEST(RequestReader, ABodyDeclaredPastTheCapIsRefusedOnceTheHeadIsIn) {
  struct Case {
    std::string length;
    State state;
  };
  // Each declared length is judged the moment the head ends: a length past the cap fails in that
  // same feed and leaves nothing buffered.
  const Case cases[] = {
      {std::to_string(MAX_REQUEST_BYTES + 1), State::Failed},
      {"10000000", State::Failed},
      {"18446744073709551615", State::Failed},
      // Within the cap by itself: it may still fail once more than the cap has arrived.
      {std::to_string(MAX_REQUEST_BYTES), State::Reading},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.length);
    RequestReader reader;
    // One feed delivers the head alone, so the returned state shows whether the declaration by
    // itself was refused.
    EXPECT_EQ(reader.feed("POST /p HTTP/1.1\r\nContent-Length: " + c.length + "\r\n\r\n"), c.state);
    if (c.state == State::Failed) {
      EXPECT_EQ(reader.error(), "request too large");
      EXPECT_EQ(reader.buffered_bytes(), 0u);
    }
  }
}

// Memory, not only bytes: a big body is neither held in a buffer of twice its size nor kept
// by the reader once it is handed on.
TEST(RequestReader, HoldsNoMoreThanTheDeclaredRequestAndOneRead) {
  struct Case {
    std::string_view name;
    std::string input;
    std::size_t bound;
  };
  // A request just above half the cap may hold its declared size plus one read in flight. At the
  // cap, with or without a head end, held bytes may never exceed the cap.
  const Case cases[] = {
      {"half the cap and a byte",
       request_of_size(MAX_REQUEST_BYTES / 2 + 1, MAX_REQUEST_BYTES / 2 + 1),
       MAX_REQUEST_BYTES / 2 + 1 + READ_CHUNK_BYTES},
      {"the cap", request_of_size(MAX_REQUEST_BYTES, MAX_REQUEST_BYTES), MAX_REQUEST_BYTES},
      {"the cap without a head end", std::string(MAX_REQUEST_BYTES, 'a'), MAX_REQUEST_BYTES},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RequestReader reader;
    for (std::size_t at = 0; at < c.input.size(); at += READ_CHUNK_BYTES) {
      reader.feed(std::string_view(c.input).substr(at, READ_CHUNK_BYTES));
      // Checked after every read, so a peak at any point counts, not only the final size.
      ASSERT_LE(reader.held_bytes(), c.bound) << "after " << at << " bytes";
    }
    // The headless case never completes, so only completed cases check the body and what is left
    // after hand-off.
    if (reader.state() != State::Complete) continue;
    const HttpRequest request = reader.take_request();
    EXPECT_EQ(request.body, c.input.substr(c.input.find("\r\n\r\n") + 4));
    // After take_request the reader holds no more than an empty string's capacity, so the body's
    // storage left with the request.
    EXPECT_LE(reader.held_bytes(), std::string().capacity());
  }
}

TEST(RequestReader, IgnoresInputOnceDecided) {
  RequestReader reader;
  ASSERT_EQ(reader.feed("GET / HTTP/1.1\r\n\r\n"), State::Complete);
  // Once Complete, both feed and finish return the decided state and leave the request intact.
  EXPECT_EQ(reader.feed("more"), State::Complete);
  EXPECT_EQ(reader.finish(), State::Complete);
  EXPECT_EQ(reader.take_request().path, "/");
}

TEST(ParseContentLength, FirstMatchingLineDecides) {
  struct Case {
    std::string_view head;
    std::optional<std::uint64_t> length;  // nullopt: invalid
  };
  // A head with only a request line yields 0, so no Content-Length means an empty body. The first
  // header whose trimmed name matches in any case decides, even when a later one is malformed, and
  // leading zeros are accepted.
  const Case cases[] = {
      {"GET / HTTP/1.1", 0},
      {"Content-Length: 5", 0},  // the request line is never a header
      {"GET / HTTP/1.1\r\nHost: x\r\nCONTENT-length: 007", 7},
      {"GET / HTTP/1.1\r\nContent-Length: 18446744073709551615", 18446744073709551615ull},
      {"GET / HTTP/1.1\r\nContent-Length: 1\r\nContent-Length: x", 1},
      {"GET / HTTP/1.1\r\nContent-Length: ++1", std::nullopt},
      {"GET / HTTP/1.1\r\nContent-Length: 1 2", std::nullopt},
      {"GET / HTTP/1.1\r\nX-Content-Length: 9\r\nContent-Length : 4", 4},
      {"GET / HTTP/1.1\nContent-Length: 4", 0},  // lines split only at CRLF
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.head));
    // Result holds either the length or an error whose display text must be the fixed message.
    Result<std::uint64_t> length = parse_content_length(c.head);
    if (!c.length) {
      ASSERT_FALSE(length.ok());
      EXPECT_EQ(length.error().display(), "invalid content-length");
    } else {
      ASSERT_TRUE(length.ok());
      EXPECT_EQ(length.value(), *c.length);
    }
  }
}

TEST(BuildHttpReply, FillsTheFixedHeadWithReasonAndByteLength) {
  struct Case {
    std::uint16_t status;
    std::string body;
    std::string reply;
  };
  // Each reply is the status line with its reason, a fixed Content-Type, a Content-Length in bytes
  // and Connection: close, then the body. The two-byte 404 body shows the length counts bytes.
  const Case cases[] = {
      {200, "{}",
       "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 2\r\n"
       "Connection: close\r\n\r\n{}"},
      {201, "",
       "HTTP/1.1 201 Internal Server Error\r\nContent-Type: application/json\r\n"
       "Content-Length: 0\r\nConnection: close\r\n\r\n"},
      {400, "x",
       "HTTP/1.1 400 Bad Request\r\nContent-Type: application/json\r\nContent-Length: 1\r\n"
       "Connection: close\r\n\r\nx"},
      {403, "",
       "HTTP/1.1 403 Forbidden\r\nContent-Type: application/json\r\nContent-Length: 0\r\n"
       "Connection: close\r\n\r\n"},
      {404, "\xC3\xA9",
       "HTTP/1.1 404 Not Found\r\nContent-Type: application/json\r\n"
       "Content-Length: 2\r\nConnection: close\r\n\r\n\xC3\xA9"},
      {503, "core is busy; retry shortly",
       "HTTP/1.1 503 Service Unavailable\r\nContent-Type: application/json\r\n"
       "Content-Length: 27\r\nConnection: close\r\n\r\ncore is busy; retry shortly"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    EXPECT_EQ(build_http_reply(c.status, c.body), c.reply);
  }
}

TEST(ReplyFromResult, JsonTextIsOkAndErrorsBecomeEscapedErrorObjects) {
  // An ok result is sent as its JSON text with status 200. An error becomes a 500 whose body is an
  // error object holding the display text, with its quotes and newline escaped.
  EXPECT_EQ(reply_from_result(Result<std::string>(std::string("[]"))), build_http_reply(200, "[]"));
  const std::string reply =
      reply_from_result(Result<std::string>(CoreError::sql("near \"x\":\nsyntax error")));
  EXPECT_EQ(reply, build_http_reply(500, R"({"error":"Sql error: near \"x\":\nsyntax error"})"));
  EXPECT_EQ(json_error_body("not found"), R"({"error":"not found"})");
  EXPECT_EQ(bad_request_error(), "bad request");
}

TEST(ReadRequest, ReadsOneRequestFromAConnection) {
  auto pair = socket_pair();
  ASSERT_TRUE(pair.ok());
  // socket_pair gives two connected ends; the client writes the whole request before read_request
  // runs on the server end.
  auto& [server, client] = pair.value();
  ASSERT_TRUE(client.write_all("POST /x?y HTTP/1.1\r\nContent-Length: 3\r\n\r\nabc").ok());
  Result<std::optional<HttpRequest>> read = read_request(server);
  ASSERT_TRUE(read.ok());
  ASSERT_TRUE(read->has_value());
  EXPECT_EQ((*read)->query, "y");
  EXPECT_EQ((*read)->body, "abc");
}

TEST(ReadRequest, PeerThatSendsNothingGivesNoRequest) {
  auto pair = socket_pair();
  ASSERT_TRUE(pair.ok());
  auto& [server, client] = pair.value();
  // Closing the client before any byte gives an ok result holding no request, the socket form of
  // finish returning Closed.
  client.close();
  Result<std::optional<HttpRequest>> read = read_request(server);
  ASSERT_TRUE(read.ok());
  EXPECT_FALSE(read->has_value());
}

TEST(ReadRequest, TimeoutIsSilentBeforeAnyByteAndAnErrorAfterOne) {
  {
    auto pair = socket_pair();
    ASSERT_TRUE(pair.ok());
    // With a 50 ms receive timeout and no byte sent, the timeout counts as no request rather than
    // an error.
    pair->first.set_receive_timeout(std::chrono::milliseconds(50));
    Result<std::optional<HttpRequest>> read = read_request(pair->first);
    ASSERT_TRUE(read.ok());
    EXPECT_FALSE(read->has_value());
  }
  auto pair = socket_pair();
  ASSERT_TRUE(pair.ok());
  pair->first.set_receive_timeout(std::chrono::milliseconds(50));
  // After part of a request line, the same timeout is an error whose text carries the system's
  // message.
  ASSERT_TRUE(pair->second.write_all("GET / HT").ok());
  Result<std::optional<HttpRequest>> read = read_request(pair->first);
  ASSERT_FALSE(read.ok());
  EXPECT_EQ(read.error().display(),
            "read request failed: Resource temporarily unavailable (os error 11)");
}

}  // namespace
}  // namespace tandrel
