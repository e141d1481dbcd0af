// support/test_http_server.h: an in-process HTTP/1.1 server on 127.0.0.1 for download tests.
// It serves one byte string: GET (200 with the whole body), GET with one Range "bytes=a-b"
// or "bytes=a-" (206 with Content-Range; 416 when the range cannot be satisfied) and HEAD
// (the head of the same GET, Range included, without the body). Every request is logged with
// its method, target and headers.
// One request per connection; the answer carries "Connection: close".
//
// On demand it misbehaves, for every request or per request (a rule sees the logged request
// and picks the fault). It stops by itself in its destructor: stalled answers are released,
// connections closed and every thread joined. Nothing here waits without a bound.
#pragma once
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace tandrel::testing {

struct LoggedRequest {
  std::string method;
  std::string target;
  std::vector<std::pair<std::string, std::string>> headers;  // as received, blanks trimmed
  // The first value of name (ASCII case-insensitive), nothing when absent.
  std::optional<std::string> header(std::string_view name) const;
  // How many times name occurs.
  std::size_t header_count(std::string_view name) const;
};

enum class HttpFault {
  None,
  IgnoreRange,        // a ranged GET gets 200 with the whole body
  WrongContentRange,  // 206 whose Content-Range names the range shifted by one byte
  NoContentRange,     // 206 without Content-Range
  OtherTotal,         // 206 whose Content-Range names the total plus one
  ShortBody,          // the answer's body (and Content-Length) one byte short
  LongBody,           // the answer's body (and Content-Length) one byte too long
  HeadNotAllowed,     // HEAD gets 405 Method Not Allowed
  HeadWithoutLength,  // HEAD gets 200 without Content-Length
  Stall,              // the head is sent, then nothing until release_stalls() or the end
                      // (a HEAD gets nothing at all)
  DropMidBody,        // the head promises the whole body; half of it comes, then a close
  Redirect,           // 302 to the redirect location (set_redirect_location)
  RawReply,           // the bytes of set_raw_reply, verbatim, then a close
  HoldBody,           // the head is sent, the body waits until release_held() and then
                      // comes whole (at the end, the connection closes without it)
};

class TestHttpServer {
 public:
  // Starts listening on a free loopback port; fails the running test when it cannot.
  explicit TestHttpServer(std::string body = {});
  ~TestHttpServer();
  TestHttpServer(const TestHttpServer&) = delete;
  TestHttpServer& operator=(const TestHttpServer&) = delete;

  std::uint16_t port() const { return port_; }
  // "http://127.0.0.1:<port>" followed by path.
  std::string url(std::string_view path = "/file") const;

  void set_body(std::string body);
  // The fault for every following request.
  void set_fault(HttpFault fault);
  // Picks the fault per request; replaces set_fault.
  void set_fault_rule(std::function<HttpFault(const LoggedRequest&)> rule);
  void set_redirect_location(std::string location);
  void set_raw_reply(std::string bytes);
  // Extra header lines ("Name: value") added to every normal answer.
  void set_extra_reply_headers(std::vector<std::string> lines);
  // Honours Accept-Encoding as static-compression servers do: a request whose Accept-Encoding
  // lists coding gets bytes (the body in that coding) with "Content-Encoding: coding",
  // ranges and sizes taken of those bytes.
  void set_encoded_body(std::string coding, std::string bytes);
  // Codes by default, as a server that compresses on the fly: every answer carries bytes (the
  // body in coding) with "Content-Encoding: coding", ranges and sizes taken of those bytes,
  // unless the request's Accept-Encoding lists identity and accepts neither coding nor "*".
  void set_coded_by_default(std::string coding, std::string bytes);
  // Answers every request that carries If-None-Match, If-Modified-Since, If-Match or
  // If-Unmodified-Since with 304 Not Modified and no body, as a server does for validators
  // copied from a browser's cache of the file.
  void set_not_modified_on_conditionals(bool on);

  // Every request so far, in arrival order.
  std::vector<LoggedRequest> requests() const;
  std::size_t request_count() const;
  // Stalled answers waiting now.
  std::size_t stalled_count() const;
  // Lets every stalled answer end (its connection is closed without a body).
  void release_stalls();
  // Answers holding their body back now.
  std::size_t held_count() const;
  // Lets every held answer send its body.
  void release_held();

 private:
  struct Shared;
  std::shared_ptr<Shared> shared_;
  std::uint16_t port_ = 0;
  std::thread acceptor_;
};

}  // namespace tandrel::testing
