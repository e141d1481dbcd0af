// Random and mutated request heads and bodies through the request reader, fed in random
// read sizes. The reader must always decide once the stream ends, must never hold more
// than the cap plus one read, must give the same outcome however the bytes were split
// into reads, and must hand out only valid UTF-8. Seeded, so every run sees the same input.
#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "core/http.h"
#include "base/text.h"
#include "support/input_maker.h"

namespace tandrel {
namespace {

using State = RequestReader::State;

// Request pieces: methods, spaces and tabs, each kind of line ending, Content-Length spelled in
// both cases and with a sign, a list, the unsigned 64-bit maximum and one past it, sample headers,
// broken UTF-8 and a NUL.
const std::vector<std::string_view> FRAGMENTS = {
    "GET",
    "POST",
    " ",
    "\t",
    "  ",
    "/",
    "/a",
    "?",
    "?x=1",
    "\r\n",
    "\r",
    "\n",
    "\r\n\r\n",
    "HTTP/1.1",
    "Content-Length:",
    "content-length",
    ":",
    " 0",
    " 3",
    "+5",
    "-1",
    "5, 5",
    "18446744073709551615",
    "18446744073709551616",
    "Host: 127.0.0.1",
    "Origin: null",
    "Transfer-Encoding: chunked",
    "abc",
    "\xFF",
    "\xC3",
    "\xC3\xA9",
    "\xE2\x82",
    "\xF0\x9F\x98\x80",
    "\xC2\xA0",
    "\xED\xA0\x80",
    std::string_view("\0", 1),
};

// Seed 2 holds two disagreeing Content-Length headers, a second "?" in its target and non-UTF-8
// body bytes; seed 1 declares 13 and sends exactly 13 body bytes.
const std::vector<std::string_view> SEEDS = {
    "GET /health HTTP/1.1\r\nHost: 127.0.0.1:47829\r\n\r\n",
    "POST /ude/tasks/create HTTP/1.1\r\nContent-Length: 13\r\n\r\n{\"url\":\"x\"}  ",
    "POST /p?q=1?r HTTP/1.1\r\ncontent-length: 4\r\nContent-Length: 9\r\n\r\nab\xFF\xFEzz",
    "GET /ude/tasks/events HTTP/1.1\r\nOrigin: http://localhost\r\n\r\n",
};

// Read sizes from 1 to a little more than one chunk.
std::vector<std::size_t> random_splits(testing::InputMaker& maker, std::size_t total) {
  // Half the reads are 1 to 7 bytes and the rest go up to READ_CHUNK_BYTES + 16, each clipped to
  // what is left, so the sizes add up to total exactly.
  std::vector<std::size_t> sizes;
  while (total > 0) {
    const std::size_t n =
        std::min(total, 1 + maker.below(maker.below(2) ? 7 : READ_CHUNK_BYTES + 16));
    sizes.push_back(n);
    total -= n;
  }
  return sizes;
}

// The reader's final state, its request when Complete, and its error text, kept for comparing two
// passes.
struct Outcome {
  State state;
  HttpRequest request;
  std::string error;
};

// Feeding stops as soon as the reader leaves Reading; finish() then marks the end of the stream,
// and take_request is called only on Complete.
Outcome feed(std::string_view input, const std::vector<std::size_t>& sizes) {
  RequestReader reader;
  std::size_t at = 0;
  for (std::size_t n : sizes) {
    if (reader.state() != State::Reading) break;
    reader.feed(input.substr(at, n));
    at += n;
    // Both holdings are checked after every read, not only at the end.
    EXPECT_LE(reader.buffered_bytes(), MAX_REQUEST_BYTES);
    EXPECT_LE(reader.held_bytes(), MAX_REQUEST_BYTES);
  }
  reader.finish();
  Outcome out{reader.state(), {}, reader.error()};
  if (out.state == State::Complete) out.request = reader.take_request();
  return out;
}

void check_outcome(const Outcome& out, std::string_view input) {
  // After finish() the reader must have decided.
  ASSERT_NE(out.state, State::Reading);
  // Closed is only allowed when nothing was sent.
  if (out.state == State::Closed) {
    EXPECT_TRUE(input.empty());
    return;
  }
  if (out.state == State::Failed) {
    static const std::vector<std::string_view> texts = {
        "request too large", "request headers are not valid utf-8", "invalid content-length",
        "request body truncated", "bad request"};
    // A failure must use one of the fixed error texts.
    EXPECT_NE(std::find(texts.begin(), texts.end(), out.error), texts.end()) << out.error;
    return;
  }
  const HttpRequest& r = out.request;
  EXPECT_FALSE(r.method.empty());
  // A complete request must have a method and a path with the query split off, and every field
  // must be valid UTF-8.
  EXPECT_EQ(r.path.find('?'), std::string::npos);
  EXPECT_TRUE(is_valid_utf8(r.method) && is_valid_utf8(r.path) && is_valid_utf8(r.query));
  EXPECT_TRUE(is_valid_utf8(r.body));
  // At most one replacement character (3 bytes) per body byte.
  EXPECT_LE(r.body.size(), 3 * input.size());
}

TEST(HttpReaderFuzz, RandomInputInRandomReadsDecidesTheSameWay) {
  testing::InputMaker maker(20240611, FRAGMENTS);
  for (int i = 0; i < 20000; ++i) {
    const std::string input = maker.next(SEEDS, 30);
    SCOPED_TRACE(::testing::PrintToString(input));
    // The single-read pass is the reference that the split pass must match.
    const Outcome whole = feed(input, {input.size()});
    check_outcome(whole, input);
    const Outcome split = feed(input, random_splits(maker, input.size()));
    // ASSERT, since the request fields compared next only have meaning when the states agree.
    ASSERT_EQ(split.state, whole.state);
    EXPECT_EQ(split.error, whole.error);
    EXPECT_EQ(split.request.method, whole.request.method);
    EXPECT_EQ(split.request.path, whole.request.path);
    EXPECT_EQ(split.request.query, whole.request.query);
    EXPECT_EQ(split.request.body, whole.request.body);
    if (HasFailure()) return;
  }
}

TEST(HttpReaderFuzz, RequestsAroundTheCapNeverHoldMoreThanIt) {
  testing::InputMaker maker(7, FRAGMENTS);
  for (int i = 0; i < 24; ++i) {
    // The declared length lands between 128 below and 127 above MAX_REQUEST_BYTES.
    const std::size_t declared = MAX_REQUEST_BYTES - 128 + maker.below(256);
    std::string input =
        "POST /big HTTP/1.1\r\nContent-Length: " + std::to_string(declared) + "\r\n\r\n";
    // The resize counts the head as well, so a small extra leaves the body shorter than declared
    // and the request ends truncated; the whole body is one random byte repeated.
    input.resize(declared + maker.below(256), static_cast<char>(maker.below(256)));
    SCOPED_TRACE(input.size());
    const Outcome out = feed(input, random_splits(maker, input.size()));
    check_outcome(out, input);
    // Whatever the outcome, a completed request here must keep its POST method.
    if (out.state == State::Complete) {
      EXPECT_EQ(out.request.method, "POST");
    }
  }
}

}  // namespace
}  // namespace tandrel
