#include "core/http.h"

#include <algorithm>
#include <limits>
#include <utility>

#include "core/json.h"
#include "base/text.h"
#include "platform/os_error.h"

namespace tandrel {
namespace {

constexpr std::string_view HEAD_END = "\r\n\r\n";
constexpr std::string_view LINE_END = "\r\n";

// Calls visit(line) for every line of the head after the request line.
template <class Visit>
void for_each_header_line(std::string_view head, Visit visit) {
  std::size_t pos = head.find(LINE_END);
  while (pos != std::string_view::npos) {
    pos += LINE_END.size();
    const std::size_t next = head.find(LINE_END, pos);
    const std::string_view line =
        head.substr(pos, next == std::string_view::npos ? std::string_view::npos : next - pos);
    if (!visit(line)) return;
    pos = next;
  }
}

bool is_content_length_name(std::string_view name) {
  return ascii_iequals(trim_white_space(name), "content-length");
}

std::vector<HttpHeader> parse_headers(std::string_view head) {
  std::vector<HttpHeader> headers;
  for_each_header_line(head, [&](std::string_view line) {
    const std::size_t colon = line.find(':');
    if (colon != std::string_view::npos) {
      headers.push_back({std::string(trim_white_space(line.substr(0, colon))),
                         std::string(trim_white_space(line.substr(colon + 1)))});
    }
    return true;
  });
  return headers;
}

std::size_t saturating_total(std::size_t head_end, std::uint64_t content_length) {
  constexpr std::size_t max = std::numeric_limits<std::size_t>::max();
  const std::size_t before_body = head_end + HEAD_END.size();
  if (content_length > max - before_body) return max;
  return before_body + static_cast<std::size_t>(content_length);
}

std::string_view reason_phrase(std::uint16_t status) {
  switch (status) {
    case 200:
      return "OK";
    case 400:
      return "Bad Request";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 503:
      return "Service Unavailable";
    default:
      return "Internal Server Error";
  }
}

}  // namespace

RequestReader::RequestReader() { buffer_.reserve(READ_CHUNK_BYTES); }

RequestReader::State RequestReader::feed(std::string_view bytes) {
  if (state_ != State::Reading) return state_;
  // The cap comes before any test of completeness: a read that completes the request and
  // crosses the cap still fails. Tested before the append, so that the buffer never grows
  // past the cap.
  if (bytes.size() > MAX_REQUEST_BYTES - buffer_.size()) return failed("request too large");
  buffer_.append(bytes);
  if (head_end_) return buffer_.size() >= expected_total_ ? complete() : state_;
  return locate_head();
}

RequestReader::State RequestReader::finish() {
  if (state_ != State::Reading) return state_;
  if (buffer_.empty()) {
    state_ = State::Closed;
    return state_;
  }
  if (head_end_ && buffer_.size() < expected_total_) return failed("request body truncated");
  return complete();
}

RequestReader::State RequestReader::fail(std::string message) {
  if (state_ != State::Reading) return state_;
  return failed(std::move(message));
}

RequestReader::State RequestReader::failed(std::string message) {
  error_ = std::move(message);
  state_ = State::Failed;
  buffer_ = std::string();
  return state_;
}

RequestReader::State RequestReader::locate_head() {
  if (buffer_.size() < HEAD_END.size()) return state_;
  // The first "\r\n\r\n" from the buffer's start; bytes already searched cannot start one
  // unless they are the last three, so the search resumes there.
  const std::size_t found = buffer_.find(HEAD_END, searched_);
  if (found == std::string::npos) {
    searched_ = buffer_.size() - (HEAD_END.size() - 1);
    return state_;
  }
  const std::string_view head(buffer_.data(), found);
  if (!is_valid_utf8(head)) return failed("request headers are not valid utf-8");
  Result<std::uint64_t> length = parse_content_length(head);
  if (!length.ok()) return failed(length.error().display());
  // A body declared past the cap is refused before it is read, not held up to the cap.
  if (length.value() > MAX_REQUEST_BYTES) return failed("request too large");
  head_end_ = found;
  expected_total_ = saturating_total(found, length.value());
  // Room for the whole request and the read that ends it, taken once, so that a big body
  // is neither copied on its way in nor held in a buffer of twice its size; a request that
  // fits the first buffer keeps it. The length is within the cap here, so the sum cannot
  // overflow.
  if (expected_total_ > buffer_.capacity()) {
    buffer_.reserve(std::min(expected_total_ + READ_CHUNK_BYTES, MAX_REQUEST_BYTES));
  }
  return buffer_.size() >= expected_total_ ? complete() : state_;
}

RequestReader::State RequestReader::complete() {
  if (!head_end_) return failed(bad_request_error());
  const std::string_view all(buffer_);
  const std::string_view head = all.substr(0, *head_end_);
  const std::string_view request_line = head.substr(0, head.find(LINE_END));
  const std::vector<std::string_view> tokens = split_white_space(request_line);
  if (tokens.size() < 2) return failed(bad_request_error());

  HttpRequest request;
  request.method = std::string(tokens[0]);
  const std::string_view target = tokens[1];
  const std::size_t question = target.find('?');
  request.path = std::string(target.substr(0, question));
  if (question != std::string_view::npos) request.query = std::string(target.substr(question + 1));
  request.headers = parse_headers(head);
  const std::size_t body_start = *head_end_ + HEAD_END.size();
  const std::string_view body = all.substr(body_start, expected_total_ - body_start);
  if (is_valid_utf8(body)) {
    // The body as sent becomes the request's in the buffer it arrived in, with no copy.
    buffer_.resize(expected_total_);
    buffer_.erase(0, body_start);
    request.body = std::move(buffer_);
  } else {
    request.body = utf8_lossy(body);
  }

  request_ = std::move(request);
  state_ = State::Complete;
  buffer_ = std::string();
  return state_;
}

Result<std::optional<HttpRequest>> read_request(
    Socket& connection, std::optional<std::chrono::steady_clock::time_point> deadline) {
  RequestReader reader;
  std::string chunk(READ_CHUNK_BYTES, '\0');
  while (reader.state() == RequestReader::State::Reading) {
    const ReadOutcome read = deadline
                                 ? connection.read_some_until(chunk.data(), chunk.size(), *deadline)
                                 : connection.read_some(chunk.data(), chunk.size());
    if (read.error != 0) {
      // An idle client that never sent a byte is treated like one that closed.
      if (read.timed_out() && !reader.received_any()) return std::optional<HttpRequest>();
      reader.fail("read request failed: " + os_error_text(read.error));
    } else if (read.bytes == 0) {
      reader.finish();
    } else {
      reader.feed(std::string_view(chunk.data(), read.bytes));
    }
  }
  switch (reader.state()) {
    case RequestReader::State::Complete:
      return std::optional<HttpRequest>(reader.take_request());
    case RequestReader::State::Failed:
      return CoreError::other(reader.error());
    default:
      return std::optional<HttpRequest>();
  }
}

Result<std::uint64_t> parse_content_length(std::string_view head) {
  std::optional<std::string_view> value;
  for_each_header_line(head, [&](std::string_view line) {
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos || !is_content_length_name(line.substr(0, colon))) {
      return true;
    }
    value = trim_white_space(line.substr(colon + 1));
    return false;
  });
  if (!value) return std::uint64_t{0};
  const std::optional<unsigned long long> length = parse_u64_plus(*value);
  if (!length) return CoreError::other("invalid content-length");
  return static_cast<std::uint64_t>(*length);
}

std::string bad_request_error() { return "bad request"; }

namespace {

std::string http_reply_head(std::uint16_t status, std::size_t body_size, std::size_t room) {
  std::string head;
  head.reserve(128 + room);
  head += "HTTP/1.1 ";
  head += std::to_string(status);
  head += ' ';
  head += reason_phrase(status);
  head += "\r\nContent-Type: application/json\r\nContent-Length: ";
  head += std::to_string(body_size);
  head += "\r\nConnection: close\r\n\r\n";
  return head;
}

}  // namespace

std::string build_http_reply(std::uint16_t status, std::string_view body) {
  std::string reply = http_reply_head(status, body.size(), body.size());
  reply += body;
  return reply;
}

std::string json_error_body(std::string_view message) {
  return "{\"error\":\"" + json_escape(message) + "\"}";
}

std::string reply_from_result(const Result<std::string>& result) {
  if (result.ok()) return build_http_reply(200, result.value());
  return build_http_reply(500, json_error_body(result.error().display()));
}

std::string reply_from_result(Result<std::string>&& result) {
  if (!result.ok()) return reply_from_result(std::as_const(result));
  std::string reply = std::move(result).value();
  const std::string head = http_reply_head(200, reply.size(), 0);
  // Without the room a grown buffer would take twice the body: built afresh instead.
  if (reply.capacity() - reply.size() < head.size()) return build_http_reply(200, reply);
  reply.insert(0, head);
  return reply;
}

}  // namespace tandrel
