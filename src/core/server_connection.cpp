// The connection worker: one request, one reply, then the place is given back.
#include <cstdio>
#include <exception>
#include <optional>
#include <string>
#include <utility>

#include "core/routes.h"
#include "core/server.h"
#include "platform/memory.h"

namespace tandrel {
namespace {

// build_http_reply(500, "core request panicked"), spelled out so that the outer guard can
// answer without allocating.
constexpr std::string_view PANICKED_REPLY =
    "HTTP/1.1 500 Internal Server Error\r\nContent-Type: application/json\r\n"
    "Content-Length: 21\r\nConnection: close\r\n\r\ncore request panicked";

constexpr std::string_view POISONED_TEXT =
    "request lock poisoned: poisoned lock: another task failed inside";

// Sets the poisoned flag when the locked region is left by an exception. Declared after the
// lock, so that the flag is written while the lock is still held.
class PoisonOnUnwind {
 public:
  explicit PoisonOnUnwind(bool& poisoned)
      : poisoned_(poisoned), exceptions_(std::uncaught_exceptions()) {}
  ~PoisonOnUnwind() {
    if (std::uncaught_exceptions() > exceptions_) poisoned_ = true;
  }
  PoisonOnUnwind(const PoisonOnUnwind&) = delete;
  PoisonOnUnwind& operator=(const PoisonOnUnwind&) = delete;

 private:
  bool& poisoned_;
  int exceptions_;
};

std::chrono::steady_clock::time_point reply_deadline(std::chrono::milliseconds bound) {
  return std::chrono::steady_clock::now() + bound;
}

// Routes under the request lock and writes the reply before letting go of it, so routed
// requests run strictly one at a time. A router that throws is answered here and leaves
// the lock usable.
Status route_and_reply(Socket& connection, SharedCore& shared, const HttpRequest& request,
                       const RequestRouter& router, std::chrono::milliseconds bound) {
  std::unique_lock<std::mutex> held(shared.request_lock);
  if (shared.poisoned) return CoreError::other(std::string(POISONED_TEXT));
  PoisonOnUnwind poison(shared.poisoned);
  std::string reply;
  try {
    reply = router(request, shared.state);
  } catch (...) {
    print_error_line("request panicked: " + request.method + " " + request.path);
    reply = std::string(PANICKED_REPLY);
  }
  if (Status written = connection.write_all_until(reply, reply_deadline(bound)); !written.ok()) {
    return CoreError::other("write response failed: " + written.error().message());
  }
  return {};
}

void reply_failure(Socket& connection, const CoreError& error, std::chrono::milliseconds bound) {
  const std::string text = error.display();
  print_error_line("connection failed: " + text);
  (void)connection.write_all_until(build_http_reply(500, "core request failed: " + text),
                                   reply_deadline(bound));
}

// bound limits the whole request (from the connection's start) and each whole reply (from
// its first byte), not single reads and sends: a client that trickles or reads slowly
// cannot hold a place, or the request lock, for longer. A big body (BIG_REQUEST_BODY_BYTES)
// opens big_body, which the caller closes once everything of the request is freed.
void serve(Socket& connection, SharedCore& shared, const RequestRouter& router,
           std::chrono::milliseconds bound, std::optional<BigMemoryScope>& big_body) {
  const auto started = std::chrono::steady_clock::now();
  connection.set_send_timeout(bound);  // what an event stream keeps: each of its sends
  Result<std::optional<HttpRequest>> read = read_request(connection, started + bound);
  if (!read.ok()) {
    // The client may still be sending (a body over the cap): closing with its bytes unread
    // would reset the connection before it reads the reply.
    reply_failure(connection, read.error(), bound);
    connection.drain_and_close(READ_FAILURE_DRAIN_TIME);
    return;
  }
  if (!read->has_value()) return;
  const HttpRequest& request = **read;
  if (request.body.size() >= BIG_REQUEST_BODY_BYTES) big_body.emplace();

  if (!sender_allowed(request)) {
    refuse_connection(shared, std::move(connection), 403, json_error_body("forbidden"));
    return;
  }
  const StreamRoute* stream =
      shared.routes ? find_stream_route(shared.routes->streams, request.path) : nullptr;
  if (stream != nullptr) {
    // A stream waits for events, not for its client: only writes may time out.
    connection.set_receive_timeout(std::chrono::milliseconds(0));
    connection.set_send_timeout(bound);
    stream->adapter(connection, shared.state);
    return;
  }
  if (Status routed = route_and_reply(connection, shared, request, router, bound); !routed.ok()) {
    reply_failure(connection, routed.error(), bound);
  }
}

}  // namespace

void handle_connection(Socket connection, std::shared_ptr<SharedCore> shared) {
  const RouteTable* table = shared->routes;
  RequestRouter router = [table](const HttpRequest& request, const CoreState& state) {
    return table ? route_request(*table, request, state) : not_found_reply();
  };
  handle_connection_with(std::move(connection), std::move(shared), router);
}

void handle_connection_with(Socket connection, std::shared_ptr<SharedCore> shared,
                            const RequestRouter& router, std::chrono::milliseconds bound) {
  // Declared first, so that it closes last: after the request, its parsed forms and the
  // reply are all freed, and after the place is back for the next client.
  std::optional<BigMemoryScope> big_body;
  try {
    serve(connection, *shared, router, bound, big_body);
  } catch (...) {
    std::fputs("connection panicked\n", stderr);
    (void)connection.write_all(PANICKED_REPLY);
  }
  // Every path ends here: close, then give the place back, exactly once.
  connection.close();
  shared->active_connections.fetch_sub(1);
  shared.reset();
}

}  // namespace tandrel
