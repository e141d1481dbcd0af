// core/http.h: the one request of a connection and the text of its reply.
//
// A connection carries exactly one HTTP/1.1 request and one reply: no keep-alive, no
// pipelining, no chunked bodies, no 100 (Continue). The reader's logic is RequestReader, a
// state machine fed with the bytes of each read, so that it is tested and fuzzed without
// sockets; read_request is the thin socket loop around it. Only Content-Length steers the
// reader; every other header is merely kept for the connection worker's sender check.
// The reader never holds more than MAX_REQUEST_BYTES, nor, once the head is in, more than
// the declared request and one read; it never writes. A Content-Length above
// MAX_REQUEST_BYTES fails the read as soon as the head is in. A body of valid UTF-8 (the
// usual case) is handed on in the buffer it arrived in, never copied.
//
// Every reply except the task-event stream is one text from build_http_reply: a status
// line, the four fixed headers and the body. Its head always says application/json, even
// for the bare-text bodies of the connection-level failures.
#pragma once
#include <cstddef>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "platform/socket.h"

namespace tandrel {

// Size of each read from the connection, and the request buffer's initial capacity.
inline constexpr std::size_t READ_CHUNK_BYTES = 8192;
// The most one request may bring, head and body together.
inline constexpr std::size_t MAX_REQUEST_BYTES = 8 * 1024 * 1024;

struct HttpHeader {
  std::string name;   // as sent, surrounding white space removed
  std::string value;  // surrounding white space removed
};

struct HttpRequest {
  std::string method;  // first token of the request line, as sent
  std::string path;    // the target up to its first '?', not decoded
  std::string query;   // the raw text after the first '?', empty when there is none
  std::string body;    // exactly Content-Length bytes, lossy UTF-8
  // Header lines holding a ':', in order. Only the sender check reads them.
  std::vector<HttpHeader> headers;
};

// The request being assembled from the reads of one connection. Each feed is one read;
// finish is the end of the stream. Once complete or failed, further input is ignored.
class RequestReader {
 public:
  enum class State { Reading, Complete, Failed, Closed };

  RequestReader();

  // Takes the bytes of one read (never an empty one: that is finish).
  State feed(std::string_view bytes);
  // The peer ended the stream. Closed when it never sent a byte.
  State finish();
  // Fails the read with a text of the caller's (a failed read of the connection).
  State fail(std::string message);

  State state() const { return state_; }
  bool received_any() const { return !buffer_.empty(); }
  // Bytes held while Reading; never more than MAX_REQUEST_BYTES (0 once decided).
  std::size_t buffered_bytes() const { return buffer_.size(); }
  // Memory the buffer has taken (its capacity), which the bounds above limit.
  std::size_t held_bytes() const { return buffer_.capacity(); }
  // The parsed request once Complete.
  HttpRequest take_request() { return std::move(request_); }
  // The error text once Failed.
  const std::string& error() const { return error_; }

 private:
  State locate_head();
  State complete();
  State failed(std::string message);

  std::string buffer_;
  std::optional<std::size_t> head_end_;  // offset of the "\r\n\r\n"
  std::size_t expected_total_ = 0;       // valid once head_end_ is set
  std::size_t searched_ = 0;             // bytes already known to hold no "\r\n\r\n" start
  State state_ = State::Reading;
  HttpRequest request_;
  std::string error_;
};

// Reads the one request of a connection: the request, nullopt when the peer closed (or the
// receive timeout passed) before sending a byte, or an Other with the reader's error text:
// "read request failed: {}" (system text), "request too large", "request headers are not
// valid utf-8", "invalid content-length", "request body truncated" or "bad request".
// Reads only; never writes to the connection. With a deadline, the whole request must have
// arrived by then: passing it is a receive timeout like any other.
Result<std::optional<HttpRequest>> read_request(
    Socket& connection,
    std::optional<std::chrono::steady_clock::time_point> deadline = std::nullopt);

// The Content-Length of a head (request line and header lines, no blank line): the first
// header line whose name is content-length in any ASCII case decides alone; 0 when there
// is none. Fails with Other "invalid content-length" for a value that is not an unsigned
// 64-bit decimal number with at most one leading '+'.
Result<std::uint64_t> parse_content_length(std::string_view head);

// The text "bad request".
std::string bad_request_error();

// "HTTP/1.1 {status} {reason}\r\nContent-Type: application/json\r\nContent-Length: {n}\r\n
// Connection: close\r\n\r\n{body}", n being the body's length in bytes. Reasons: 200 OK,
// 400 Bad Request, 403 Forbidden, 404 Not Found, 503 Service Unavailable, any other status
// Internal Server Error.
std::string build_http_reply(std::uint16_t status, std::string_view body);

// {"error":"message"} with the message escaped by json_escape.
std::string json_error_body(std::string_view message);

// 200 with the handler's JSON text as body, or 500 with the json_error_body of the error's
// display text.
std::string reply_from_result(const Result<std::string>& result);
// The same, made of the text itself: the head is put in front of it, in place when its buffer
// has the room, so that a large body (a page read) is never held twice.
std::string reply_from_result(Result<std::string>&& result);

}  // namespace tandrel
