/*
 * Runs a thread-per-connection HTTP test server. An acceptor thread takes each loopback connection
 * and starts a thread that reads one request head, logs it, picks a fault, plans the answer and
 * writes it. All settings, the request log, the counts of waiting answers and the thread list live
 * in one mutex-guarded ServerState, held through a shared pointer by the server object, the
 * acceptor and every connection thread. Setters and queries lock that mutex. release_stalls,
 * release_held and the destructor bump a generation or set stopping, then wake waiters through the
 * one condition variable.
 */
#include "support/test_http_server.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>

#include "base/text.h"
#include "platform/socket.h"

namespace tandrel::testing {

namespace {

// Checked before each 4096-byte read, so a head can grow up to 4096 bytes past this before the
// read gives up.
constexpr std::size_t MAX_REQUEST_HEAD = 64 * 1024;
// How often a blocked read wakes to look for a stop; a stopping server loses its readers within
// about this time.
constexpr auto READ_POLL = std::chrono::milliseconds(100);
// Bounds the whole head read and each send, so a silent or non-reading client frees its thread.
constexpr auto READ_LIMIT = std::chrono::seconds(10);
// The longest a stalled or held answer waits when neither a release nor a stop comes.
constexpr auto STALL_LIMIT = std::chrono::seconds(60);

bool iequal(std::string_view a, std::string_view b) { return ascii_lower(a) == ascii_lower(b); }

std::string_view trim_blanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Splits the request line at its first two spaces into method and target; the version is kept
// nowhere. Each later CRLF-separated line with a colon becomes a name and a blank-trimmed value,
// and lines without a colon are skipped. For "GET /file HTTP/1.1" this gives method "GET" and
// target "/file". A request line with fewer than two spaces yields nothing.
std::optional<LoggedRequest> parse_request(std::string_view head) {
  LoggedRequest request;
  std::size_t line_end = head.find("\r\n");
  const std::string_view line = head.substr(0, line_end);
  const std::size_t sp1 = line.find(' ');
  const std::size_t sp2 = line.find(' ', sp1 == std::string_view::npos ? 0 : sp1 + 1);
  if (sp1 == std::string_view::npos || sp2 == std::string_view::npos) return std::nullopt;
  request.method = std::string(line.substr(0, sp1));
  request.target = std::string(line.substr(sp1 + 1, sp2 - sp1 - 1));
  // With no CRLF the head is the request line alone and no headers are read.
  std::size_t pos = line_end == std::string_view::npos ? head.size() : line_end + 2;
  while (pos < head.size()) {
    std::size_t next = head.find("\r\n", pos);
    if (next == std::string_view::npos) next = head.size();
    const std::string_view header = head.substr(pos, next - pos);
    const std::size_t colon = header.find(':');
    if (colon != std::string_view::npos) {
      request.headers.emplace_back(std::string(header.substr(0, colon)),
                                   std::string(trim_blanks(header.substr(colon + 1))));
    }
    // May step past the end when the last line has no CRLF; the loop then ends.
    pos = next + 2;
  }
  return request;
}

struct ByteRange {
  std::uint64_t first = 0;
  std::uint64_t last = 0;
};

// "bytes=a-b" or "bytes=a-"; nothing for any other form (served as if absent).
std::optional<ByteRange> parse_range(std::string_view value, std::uint64_t size, bool& bad) {
  bad = false;
  if (!value.starts_with("bytes=")) return std::nullopt;
  value.remove_prefix(6);
  const std::size_t dash = value.find('-');
  // A multi-range header is not served as such: it is ignored and the whole body is sent.
  if (dash == std::string_view::npos || value.find(',') != std::string_view::npos) {
    return std::nullopt;
  }
  auto first = parse_u64_plus(value.substr(0, dash));
  if (!first) return std::nullopt;
  // An open range runs to the last byte, and a given end beyond it is clipped. With size 10,
  // "bytes=4-" and "bytes=4-99" both give 4..9.
  std::uint64_t last = size == 0 ? 0 : size - 1;
  if (dash + 1 < value.size()) {
    auto given = parse_u64_plus(value.substr(dash + 1));
    if (!given) return std::nullopt;
    last = std::min<std::uint64_t>(*given, last);
  }
  // A start at or past the end, or an end before the start, is the only case flagged bad (answered
  // 416). On an empty body every range lands here, since any start is at least 0.
  if (*first >= size || last < *first) {
    bad = true;
    return std::nullopt;
  }
  return ByteRange{*first, last};
}

}  // namespace

// Scans in received order, so for a repeated header the first value wins.
std::optional<std::string> LoggedRequest::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (iequal(key, name)) return value;
  }
  return std::nullopt;
}

std::size_t LoggedRequest::header_count(std::string_view name) const {
  return static_cast<std::size_t>(std::count_if(
      headers.begin(), headers.end(), [&](const auto& pair) { return iequal(pair.first, name); }));
}

namespace {

// Everything the acceptor, the connection threads and the test share.
struct ServerState {
  mutable std::mutex mutex;
  std::condition_variable changed;
  bool stopping = false;
  // Bumped by release_stalls. A stalled answer waits until this differs from the value it saw when
  // it began, so one release frees only the answers stalled before it.
  std::uint64_t stall_generation = 0;
  // Answers now inside wait_for_release; read by stalled_count.
  std::size_t stalled = 0;
  std::uint64_t hold_generation = 0;
  std::size_t held = 0;
  std::string body;
  std::string encoding;  // the coding of encoded_body, empty when none is offered
  std::string encoded_body;
  bool coded_by_default = false;  // encoded_body goes out unless identity alone is accepted
  bool not_modified_on_conditionals = false;
  HttpFault fault = HttpFault::None;
  // When set, it picks the fault instead of fault. It is called with mutex held, so it must not
  // call the server's own locking methods.
  std::function<HttpFault(const LoggedRequest&)> rule;
  std::string redirect_location;
  std::string raw_reply;
  std::vector<std::string> extra_headers;
  std::vector<LoggedRequest> log;
  // Each connection thread, appended by the acceptor under mutex and joined by the destructor.
  std::vector<std::thread> connections;
  // Engaged only when listening succeeded; after that, only the acceptor uses it.
  std::optional<TcpListener> listener;

  bool is_stopping() {
    std::lock_guard lock(mutex);
    return stopping;
  }
};

// Reads one request head, polling so that a stop is seen; nothing on a close, a timeout or
// a head that is too large.
std::optional<std::string> read_head(Socket& socket, ServerState& shared) {
  socket.set_receive_timeout(READ_POLL);
  std::string data;
  char buffer[4096];
  const auto deadline = std::chrono::steady_clock::now() + READ_LIMIT;
  // Reads until the blank line that ends the head; any bytes after it in the last chunk, such as a
  // request body, are dropped.
  while (data.find("\r\n\r\n") == std::string::npos) {
    if (data.size() > MAX_REQUEST_HEAD || shared.is_stopping() ||
        std::chrono::steady_clock::now() > deadline) {
      return std::nullopt;
    }
    ReadOutcome r = socket.read_some(buffer, sizeof buffer);
    if (r.timed_out()) continue;
    // A read error, or an orderly close (zero bytes) before the blank line, gives nothing.
    if (r.error != 0 || r.bytes == 0) return std::nullopt;
    data.append(buffer, r.bytes);
  }
  // Keeps the CRLF of the last header line but not the blank line, so parse_request sees every
  // header line terminated.
  return data.substr(0, data.find("\r\n\r\n") + 2);
}

std::string status_line(int status) {
  switch (status) {
    case 200:
      return "HTTP/1.1 200 OK\r\n";
    case 206:
      return "HTTP/1.1 206 Partial Content\r\n";
    case 302:
      return "HTTP/1.1 302 Found\r\n";
    case 304:
      return "HTTP/1.1 304 Not Modified\r\n";
    case 405:
      return "HTTP/1.1 405 Method Not Allowed\r\n";
    case 416:
      return "HTTP/1.1 416 Range Not Satisfiable\r\n";
    default:
      return "HTTP/1.1 " + std::to_string(status) + " Other\r\n";
  }
}

// What one answer is made of, before it is written.
struct Answer {
  int status = 200;
  std::vector<std::string> headers;
  // Left unset by the 304 answer and by HeadWithoutLength, so their heads carry no Content-Length.
  std::optional<std::uint64_t> content_length;
  std::string body;
  // Marks a HEAD answer: its head is written and its body never is.
  bool head_method = false;
  bool stall = false;
  bool drop_half = false;
  bool hold = false;
};

constexpr std::string_view CONDITIONAL_HEADERS[] = {"If-None-Match", "If-Modified-Since",
                                                    "If-Match", "If-Unmodified-Since"};

// Whether the request's Accept-Encoding lists coding (its q-values are not weighed).
bool accepts_coding(const LoggedRequest& request, std::string_view coding) {
  const std::optional<std::string> accepted = request.header("Accept-Encoding");
  if (!accepted) return false;
  std::size_t start = 0;
  // Walks the comma-separated items, cutting each at its first ';' and trimming blanks, so
  // "gzip;q=0, br" lists both gzip and br. start passes size after the last item, which ends the
  // walk. An empty header still compares one empty item.
  while (start <= accepted->size()) {
    const std::size_t comma = std::min(accepted->find(',', start), accepted->size());
    std::string_view item = std::string_view(*accepted).substr(start, comma - start);
    item = trim_blanks(item.substr(0, std::min(item.find(';'), item.size())));
    if (iequal(item, coding)) return true;
    start = comma + 1;
  }
  return false;
}

// Decides whether the encoded bytes go out. Without coded_by_default, only a listed coding or "*"
// picks them. With it, they go out unless the request lists identity and neither the coding nor
// "*". So a request with no Accept-Encoding gets the coding, while "identity" alone gets the plain
// body.
bool sends_coding(const LoggedRequest& request, const ServerState& shared) {
  if (shared.encoding.empty()) return false;
  const bool accepted = accepts_coding(request, shared.encoding) || accepts_coding(request, "*");
  if (!shared.coded_by_default) return accepted;
  return accepted || !accepts_coding(request, "identity");
}

bool is_conditional(const LoggedRequest& request) {
  return std::any_of(std::begin(CONDITIONAL_HEADERS), std::end(CONDITIONAL_HEADERS),
                     [&](std::string_view name) { return request.header_count(name) > 0; });
}

// Copies the body and extra headers under the lock, so the rest runs unlocked on a consistent
// snapshot. The order of checks matters. The 304 check comes before coding, and the HEAD faults
// come before any range. The range is cut from the encoded bytes when those were picked. Body
// faults touch only GET bodies, after ranging.
Answer plan_answer(const LoggedRequest& request, HttpFault fault, ServerState& shared) {
  Answer a;
  std::string body;
  {
    std::lock_guard lock(shared.mutex);
    body = shared.body;
    a.headers = shared.extra_headers;
    // A 304 carries the extra headers but no Accept-Ranges, Content-Length or body.
    if (shared.not_modified_on_conditionals && is_conditional(request)) {
      a.status = 304;
      a.head_method = request.method == "HEAD";
      return a;
    }
    if (sends_coding(request, shared)) {
      body = shared.encoded_body;
      a.headers.push_back("Content-Encoding: " + shared.encoding);
    }
  }
  const std::uint64_t size = body.size();
  a.head_method = request.method == "HEAD";
  // Every answer past this point carries Accept-Ranges, faulty ones and 405 included.
  a.headers.push_back("Accept-Ranges: bytes");
  a.content_length = size;
  if (a.head_method && fault == HttpFault::HeadNotAllowed) {
    a.status = 405;
    a.content_length = 0;
    return a;
  }
  if (a.head_method && fault == HttpFault::HeadWithoutLength) {
    a.content_length.reset();
    return a;
  }
  bool unsatisfiable = false;
  const auto range_header = request.header("Range");
  std::optional<ByteRange> range;
  if (range_header && fault != HttpFault::IgnoreRange) {
    range = parse_range(*range_header, size, unsatisfiable);
  }
  if (unsatisfiable) {
    a.status = 416;
    a.headers.push_back("Content-Range: bytes */" + std::to_string(size));
    a.content_length = 0;
    return a;
  }
  if (range) {
    a.status = 206;
    body = body.substr(range->first, range->last - range->first + 1);
    // Take a 10-byte body and "bytes=2-5". The body sent is bytes 2 to 5 (4 bytes) and
    // Content-Range reads "bytes 2-5/10". WrongContentRange makes it "bytes 3-6/10", and
    // OtherTotal makes it "bytes 2-5/11".
    const std::uint64_t shift = fault == HttpFault::WrongContentRange ? 1 : 0;
    const std::uint64_t total = size + (fault == HttpFault::OtherTotal ? 1 : 0);
    if (fault != HttpFault::NoContentRange) {
      a.headers.push_back("Content-Range: bytes " + std::to_string(range->first + shift) + "-" +
                          std::to_string(range->last + shift) + "/" + std::to_string(total));
    }
  }
  if (a.head_method) {  // the head a GET would get, as common servers answer a ranged HEAD
    a.content_length = body.size();
    return a;
  }
  // ShortBody and LongBody change the sent bytes, and Content-Length follows them. A ranged 4-byte
  // answer with ShortBody therefore sends 3 bytes with Content-Length 3, while Content-Range still
  // names 4.
  if (fault == HttpFault::ShortBody && !body.empty()) body.pop_back();
  if (fault == HttpFault::LongBody) body += 'X';
  a.content_length = body.size();
  a.body = std::move(body);
  a.stall = fault == HttpFault::Stall;
  a.drop_half = fault == HttpFault::DropMidBody;
  a.hold = fault == HttpFault::HoldBody;
  return a;
}

// Records the stall generation and counts itself in stalled for stalled_count. It then sleeps,
// with the mutex released, until release_stalls bumps the generation, the server stops or
// STALL_LIMIT passes.
void wait_for_release(ServerState& shared) {
  std::unique_lock lock(shared.mutex);
  const std::uint64_t generation = shared.stall_generation;
  ++shared.stalled;
  shared.changed.wait_for(lock, STALL_LIMIT,
                          [&] { return shared.stopping || shared.stall_generation != generation; });
  --shared.stalled;
}

// Answers whether the body may go (false when the server stops first).
bool wait_for_hold_release(ServerState& shared) {
  std::unique_lock lock(shared.mutex);
  const std::uint64_t generation = shared.hold_generation;
  ++shared.held;
  const bool released = shared.changed.wait_for(
      lock, STALL_LIMIT, [&] { return shared.stopping || shared.hold_generation != generation; });
  --shared.held;
  // A timeout leaves released false, and a stop makes the answer false even when a release also
  // came. The body is therefore sent only after a real release while the server runs.
  return released && !shared.stopping;
}

// Builds the whole head first, ending with Connection: close and the blank line. Content-Length
// always states the planned size, so DropMidBody still promises the full body: an 11-byte body
// sends 5 bytes after "Content-Length: 11".
void write_answer(Socket& socket, const Answer& a, ServerState& shared) {
  std::string head = status_line(a.status);
  for (const std::string& line : a.headers) head += line + "\r\n";
  if (a.content_length) head += "Content-Length: " + std::to_string(*a.content_length) + "\r\n";
  head += "Connection: close\r\n\r\n";
  // A stalled HEAD sends not even its head; it only waits.
  if (a.head_method && a.stall) {
    wait_for_release(shared);
    return;
  }
  // A failed head write ends the answer without waiting, and a HEAD stops after its head.
  if (!socket.write_all(head).ok() || a.head_method) return;
  if (a.stall) {
    wait_for_release(shared);
    return;
  }
  if (a.hold && !wait_for_hold_release(shared)) return;
  const std::string_view body =
      a.drop_half ? std::string_view(a.body).substr(0, a.body.size() / 2) : a.body;
  (void)socket.write_all(body);
}

// Serves one request. A head that cannot be read or parsed closes the connection without a reply
// or a log entry. Otherwise it logs the request under the lock and snapshots the fault, redirect
// target and raw bytes, so raw and redirect answers are logged too. Shutting the write side
// afterwards ends the answer for a client that reads to the close.
void serve_connection(Socket socket, ServerState& shared) {
  socket.set_send_timeout(READ_LIMIT);  // a client that stops reading cannot hold the server
  auto head = read_head(socket, shared);
  if (!head) return;
  auto request = parse_request(*head);
  if (!request) return;
  HttpFault fault;
  std::string redirect;
  std::string raw;
  {
    std::lock_guard lock(shared.mutex);
    shared.log.push_back(*request);
    // For each request, the rule outranks the fixed fault.
    fault = shared.rule ? shared.rule(*request) : shared.fault;
    redirect = shared.redirect_location;
    raw = shared.raw_reply;
  }
  if (fault == HttpFault::RawReply) {
    (void)socket.write_all(raw);
  } else if (fault == HttpFault::Redirect) {
    (void)socket.write_all(status_line(302) + "Location: " + redirect +
                           "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
  } else {
    Answer answer = plan_answer(*request, fault, shared);
    if (fault == HttpFault::Stall) answer.stall = true;
    write_answer(socket, answer, shared);
  }
  socket.shutdown_write();
}

}  // namespace

// Derives from ServerState so the header can name it as an incomplete type only.
struct TestHttpServer::Shared : ServerState {};

// Port 0 lets the system pick a free port. A failed bind records a test failure and starts no
// acceptor, leaving port_ at 0, so the destructor has nothing to stop.
TestHttpServer::TestHttpServer(std::string body) : shared_(std::make_shared<Shared>()) {
  shared_->body = std::move(body);
  auto listener = TcpListener::bind_loopback(0, 64);
  if (!listener.ok()) {
    ADD_FAILURE() << "test server cannot listen: " << listener.error().display();
    return;
  }
  port_ = listener->local_port();
  shared_->listener.emplace(std::move(*listener));
  // The acceptor holds its own shared pointer, so the state lives as long as any thread using it.
  acceptor_ = std::thread([shared = shared_] {
    for (;;) {
      auto connection = shared->listener->accept();
      // Checking stopping and starting the thread under the mutex puts every started thread into
      // connections before the destructor takes the list. The destructor's wake-up connection is
      // seen here as stopping and dropped.
      std::lock_guard lock(shared->mutex);
      if (shared->stopping || !connection.ok()) break;
      shared->connections.emplace_back([shared, socket = std::move(*connection)]() mutable {
        serve_connection(std::move(socket), *shared);
      });
    }
  });
}

// Stops in an order that leaves no thread waiting. Setting stopping and notifying frees stalled
// and held answers, and reading threads see it within one poll. A loopback connect wakes the
// blocked accept. Once the acceptor is joined no new thread can appear, so the list taken
// afterwards is complete.
TestHttpServer::~TestHttpServer() {
  if (!acceptor_.joinable()) return;
  {
    std::lock_guard lock(shared_->mutex);
    shared_->stopping = true;
  }
  shared_->changed.notify_all();
  (void)connect_loopback(port_);  // wakes the blocked accept
  acceptor_.join();
  std::vector<std::thread> connections;
  {
    std::lock_guard lock(shared_->mutex);
    connections.swap(shared_->connections);
  }
  for (std::thread& t : connections) t.join();
}

std::string TestHttpServer::url(std::string_view path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
}

void TestHttpServer::set_body(std::string body) {
  std::lock_guard lock(shared_->mutex);
  shared_->body = std::move(body);
}

// Also clears any rule, so the fixed fault applies from the next request on.
void TestHttpServer::set_fault(HttpFault fault) {
  std::lock_guard lock(shared_->mutex);
  shared_->fault = fault;
  shared_->rule = nullptr;
}

// Leaves the fixed fault in place; setting a null rule makes it apply again.
void TestHttpServer::set_fault_rule(std::function<HttpFault(const LoggedRequest&)> rule) {
  std::lock_guard lock(shared_->mutex);
  shared_->rule = std::move(rule);
}

void TestHttpServer::set_redirect_location(std::string location) {
  std::lock_guard lock(shared_->mutex);
  shared_->redirect_location = std::move(location);
}

void TestHttpServer::set_raw_reply(std::string bytes) {
  std::lock_guard lock(shared_->mutex);
  shared_->raw_reply = std::move(bytes);
}

void TestHttpServer::set_extra_reply_headers(std::vector<std::string> lines) {
  std::lock_guard lock(shared_->mutex);
  shared_->extra_headers = std::move(lines);
}

void TestHttpServer::set_encoded_body(std::string coding, std::string bytes) {
  std::lock_guard lock(shared_->mutex);
  shared_->encoding = std::move(coding);
  shared_->encoded_body = std::move(bytes);
  shared_->coded_by_default = false;
}

void TestHttpServer::set_coded_by_default(std::string coding, std::string bytes) {
  std::lock_guard lock(shared_->mutex);
  shared_->encoding = std::move(coding);
  shared_->encoded_body = std::move(bytes);
  shared_->coded_by_default = true;
}

void TestHttpServer::set_not_modified_on_conditionals(bool on) {
  std::lock_guard lock(shared_->mutex);
  shared_->not_modified_on_conditionals = on;
}

// Returns a copy, so the caller can read it while connections keep logging.
std::vector<LoggedRequest> TestHttpServer::requests() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->log;
}

std::size_t TestHttpServer::request_count() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->log.size();
}

std::size_t TestHttpServer::stalled_count() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->stalled;
}

// Bumps a generation rather than setting a flag, so only answers already stalled are freed and
// later stalls wait again. The notify comes after the lock is released.
void TestHttpServer::release_stalls() {
  {
    std::lock_guard lock(shared_->mutex);
    ++shared_->stall_generation;
  }
  shared_->changed.notify_all();
}

std::size_t TestHttpServer::held_count() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->held;
}

// Works as release_stalls does, on the held answers' own generation.
void TestHttpServer::release_held() {
  {
    std::lock_guard lock(shared_->mutex);
    ++shared_->hold_generation;
  }
  shared_->changed.notify_all();
}

}  // namespace tandrel::testing
