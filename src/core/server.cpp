/*
 * Parses the start-up options and runs the listener's accept loop. For each accepted socket the
 * loop takes a place in shared's active_connections. Past MAX_CONNECTIONS it refuses with 503.
 * Otherwise it hands a clone of the socket to a ConnectionThreads job, whose handle_connection
 * serves it and gives the place back. When a step fails, the loop gives the place back itself,
 * refuses through the drainer and goes on, so the loop never stops.
 */
#include "core/server.h"

#include <system_error>
#include <thread>
#include <utility>

#include "platform/os_error.h"
#include "platform/thread.h"

namespace tandrel {

void refuse_connection(SharedCore& shared, Socket connection, std::uint16_t status,
                       std::string_view body) {
  shared.refusals.end_connection(std::move(connection), build_http_reply(status, body));
}

Result<std::uint16_t> parse_port(std::string_view text) {
  if (text.empty()) return CoreError::other("cannot parse integer from empty string");
  std::string_view digits = text;
  // A single leading '+' is accepted, as in "+80"; "+" alone leaves nothing and fails as an
  // invalid digit.
  if (digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty()) return CoreError::other("invalid digit found in string");
  unsigned value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return CoreError::other("invalid digit found in string");
    value = value * 10 + static_cast<unsigned>(c - '0');
    // Checked after each digit, so value stays below 655360 and cannot wrap: "65536" and "70000"
    // both fail on their fifth digit.
    if (value > 65535) return CoreError::other("number too large to fit in target type");
  }
  return static_cast<std::uint16_t>(value);
}

Result<CoreOptions> parse_core_options(const std::vector<std::string>& args) {
  CoreOptions options;
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--data-dir") {
      // Checked before ++i, so the index never passes the end; a flag given as the last argument
      // fails.
      if (i + 1 == args.size()) return CoreError::other("missing value for --data-dir");
      options.data_dir = std::filesystem::path(args[++i]);
    } else if (args[i] == "--port") {
      if (i + 1 == args.size()) return CoreError::other("missing value for --port");
      Result<std::uint16_t> port = parse_port(args[++i]);
      if (!port.ok()) return CoreError::other("invalid --port: " + port.error().display());
      options.port = port.value();
    }
  }
  return options;
}

Result<Socket> accept_or_pause(TcpListener& listener, std::chrono::milliseconds pause) {
  Result<Socket> accepted = listener.accept();
  if (!accepted.ok()) {
    print_error_line("accept failed: " + accepted.error().message());
    std::this_thread::sleep_for(pause);
  }
  return accepted;
}

void run_accept_loop(TcpListener& listener, std::shared_ptr<SharedCore> shared) {
  ConnectionThreads threads;
  std::atomic<std::uint64_t>& places = shared->active_connections;
  for (;;) {
    Result<Socket> accepted = accept_or_pause(listener);
    if (!accepted.ok()) continue;
    Socket connection = std::move(accepted.value());
    // fetch_add returns the old count: with 32 places taken, the 33rd connection sees 33 > 32,
    // gives its place back and is refused.
    if (places.fetch_add(1) + 1 > MAX_CONNECTIONS) {
      places.fetch_sub(1);
      refuse_connection(*shared, std::move(connection), 503, "core is busy; retry shortly");
      continue;
    }
    // The job gets the clone; the loop keeps the original so that it can still send a refusal when
    // no worker starts.
    Result<Socket> clone = connection.try_clone();
    if (!clone.ok()) {
      places.fetch_sub(1);
      print_error_line("connection stream clone failed: " + clone.error().message());
      refuse_connection(*shared, std::move(connection), 500, "core connection setup failed");
      continue;
    }
    // std::function needs a copyable callable, so the thread's handle travels in a
    // shared_ptr; a job that never runs releases it with the function.
    auto handle = std::make_shared<Socket>(std::move(clone.value()));
    Status started =
        threads.run([handle, shared] { connection_thread_entry(std::move(*handle), shared); });
    if (!started.ok()) {
      places.fetch_sub(1);
      print_error_line("connection worker spawn failed: " + started.error().message());
      // Drops the loop's reference to the clone before the original goes to the drainer.
      handle.reset();
      refuse_connection(*shared, std::move(connection), 503, "core connection worker unavailable");
      continue;
    }
    // Only the loop's descriptor closes here; the worker serves through the clone and gives the
    // place back itself.
    connection.close();
  }
}

void connection_thread_entry(Socket connection, std::shared_ptr<SharedCore> shared) {
  handle_connection(std::move(connection), std::move(shared));
}

}  // namespace tandrel
