// core/server.h: the listener's side of the process: the options, the accept loop and the
// connection worker.
//
// Start-up (app/startup.h) builds the one CoreState behind the request lock and only then
// binds 127.0.0.1. The main thread then accepts connections for the rest of the process's
// life; each is served by one connection thread, at most MAX_CONNECTIONS at a time. The
// threads are kept and reused, so a connection costs no thread creation. There is no
// shutdown path: the process ends when it is killed.
//
// The connection worker turns every failure of a request into a reply and a line on
// standard error. It must never let a failure end the process, keep a connection place
// taken, or run two routed requests at once: the request lock is held from before routing
// until the reply has been written in full. Only the task-event stream runs without it.
#pragma once
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/http.h"
#include "base/result.h"
#include "platform/descriptors.h"
#include "platform/drainer.h"
#include "platform/error_line.h"
#include "platform/socket.h"

namespace tandrel {

inline constexpr std::string_view CORE_VERSION = "0.1.0";
inline constexpr std::uint64_t MAX_CONNECTIONS = 32;
inline constexpr std::uint16_t DEFAULT_PORT = 47829;
inline constexpr int LISTEN_BACKLOG = 128;
// The bound on a routed connection's whole request (from the connection's start) and on
// each whole reply (from its first byte); the event stream keeps it on each send only. So
// stalled or trickling clients cannot hold the request lock or every place for ever.
inline constexpr std::chrono::milliseconds CONNECTION_TIMEOUT{30000};
// How long a refusal sent without reading the request (the busy 503, the 403) may take to
// write, and then waits, after its half-close, for the client's bytes to drain, so that the
// client reads the reply instead of a connection reset. The drains run on the server's
// drainer, beside the accept loop and the connection threads, so that a crowd of clients
// that neither send nor close delays nobody else's reply.
inline constexpr std::chrono::milliseconds REFUSAL_DRAIN_TIME{250};
// The same wait after a failure reply sent before the request was read whole ("request too
// large" and the other reader errors). Longer: it holds a connection thread, not the accept
// loop, and a client still sending megabytes of a body must get them all out before it
// reads.
inline constexpr std::chrono::milliseconds READ_FAILURE_DRAIN_TIME{2000};
// A request whose body has at least this many bytes holds a BigMemoryScope
// (platform/memory.h) until its connection is done, so that the memory of a burst of big
// bodies goes back to the system after the last of them. Smaller ones leave the allocator
// alone: they are the many.
inline constexpr std::size_t BIG_REQUEST_BODY_BYTES = 1u << 20;
// The kernel keeps 15 bytes: the threads show as "tandrel-core-co".
inline constexpr std::string_view CONNECTION_THREAD_NAME = "tandrel-core-connection";
inline constexpr std::string_view DATABASE_FILE_NAME = "tandrel-core.sqlite3";

class DownloadEngine;       // ude/engine.h; core only carries it to the engine's routes
class ArchiveWorkerParent;  // archive/archive_worker_client.h; carried to the archive routes
struct RouteTable;          // core/routes.h

// The application context, built once start-up has succeeded and never changed.
struct CoreState {
  std::filesystem::path database_path;  // not made absolute
  std::string version{CORE_VERSION};
  DownloadEngine* engine = nullptr;  // the download engine, for the routes that drive it
  // The worker parent, for the routes that read outside archives and documents.
  ArchiveWorkerParent* archive_workers = nullptr;
};

// The CoreState inside the request lock, and the server's connection places. One block per
// server, shared by the accept loop and every connection thread. The lock serialises routed
// requests; the state never changes. poisoned is set, under the lock, when a holder's
// processing ended abnormally while it held the lock, and then stays set for the life of
// the process.
struct SharedCore {
  explicit SharedCore(CoreState core_state, const RouteTable* route_table = nullptr)
      : state(std::move(core_state)), routes(route_table) {}
  std::mutex request_lock;
  bool poisoned = false;
  const CoreState state;
  const RouteTable* routes;  // what handle_connection routes by; null: every request 404
  // Connection places in use, at most MAX_CONNECTIONS; taken by the accept loop, given back
  // exactly once per connection (by the loop on refusal, else by the connection worker at
  // its end).
  std::atomic<std::uint64_t> active_connections{0};
  // Ends the refused connections, many at once; they hold no place while it does. Built
  // after start-up raised the descriptor limit, its capacity is taken from that limit.
  SocketDrainer refusals{REFUSAL_DRAIN_TIME, drained_connection_capacity(descriptor_limit())};
};

// The connection threads. Each serves one connection at a time and then waits for the
// next. A connection that finds no idle thread gets a new one while fewer than max_threads
// exist, else it waits for the first thread to come free; idle threads are kept. Every
// thread is named CONNECTION_THREAD_NAME. With max_threads = MAX_CONNECTIONS a connection
// holding a place never waits long: at most that many are served at once.
class ConnectionThreads {
 public:
  explicit ConnectionThreads(std::size_t max_threads = MAX_CONNECTIONS);
  // Idle threads end; busy ones end after the job they run and any still queued.
  ~ConnectionThreads();
  ConnectionThreads(const ConnectionThreads&) = delete;
  ConnectionThreads& operator=(const ConnectionThreads&) = delete;

  // Runs job on a connection thread. Fails with the os error text, job dropped unrun,
  // only when a new thread was needed and the system could not start one.
  Status run(std::function<void()> job);
  // The threads alive now, and those of them waiting for a job.
  std::size_t thread_count() const;
  std::size_t idle_count() const;

  struct Shared;

 private:
  std::shared_ptr<Shared> shared_;
  std::size_t max_threads_;
};

// --- Start-up ------------------------------------------------------------------------

struct CoreOptions {
  std::optional<std::filesystem::path> data_dir;  // default: <cwd>/.tandrel-core
  std::uint16_t port = DEFAULT_PORT;
};

// The options among the arguments (the program name not included), read left to right:
// exactly "--data-dir" or "--port" takes the next argument verbatim, a later one wins, any
// other argument is ignored. Fails with the first error: "missing value for --data-dir",
// "missing value for --port", or "invalid --port: {}" with parse_port's text.
Result<CoreOptions> parse_core_options(const std::vector<std::string>& args);

// An unsigned 16-bit decimal: one optional '+', then digits only (leading zeros allowed).
// Fails with Other "cannot parse integer from empty string", "invalid digit found in
// string" or "number too large to fit in target type"; the first fault from the left wins.
Result<std::uint16_t> parse_port(std::string_view text);

// --- Serving -------------------------------------------------------------------------

// After a failed accept (descriptors run out: EMFILE), the loop waits this long before it
// tries again, so that it neither spins nor floods standard error while that lasts.
inline constexpr std::chrono::milliseconds ACCEPT_RETRY_PAUSE{10};

// One accept of the loop. A failure prints "accept failed: {}" and, before it is returned,
// pauses for pause.
Result<Socket> accept_or_pause(TcpListener& listener,
                               std::chrono::milliseconds pause = ACCEPT_RETRY_PAUSE);

// Accepts connections for ever and hands each to a thread of a ConnectionThreads. Refuses
// the one beyond MAX_CONNECTIONS with 503 "core is busy; retry shortly" without reading
// it; failures are reported on standard error and the loop goes on.
[[noreturn]] void run_accept_loop(TcpListener& listener, std::shared_ptr<SharedCore> shared);

// Hands a connection to shared's drainer with a reply of status and body and returns at
// once: the drainer writes it, half-closes and drains what the client sent for at most
// REFUSAL_DRAIN_TIME before closing; one past the drainer's capacity gets its reply without
// waiting and is closed at once. For refusals sent without reading the request.
void refuse_connection(SharedCore& shared, Socket connection, std::uint16_t status,
                       std::string_view body);

// The start routine of a connection thread: hands both over to handle_connection.
void connection_thread_entry(Socket connection, std::shared_ptr<SharedCore> shared);

// Serves the one request of a connection by shared's route table and gives its place
// (shared's active_connections) back. Never throws.
void handle_connection(Socket connection, std::shared_ptr<SharedCore> shared);

// The router handle_connection uses: the complete reply text for a request.
using RequestRouter = std::function<std::string(const HttpRequest&, const CoreState&)>;
// handle_connection with another router for routed requests (tests hand in one that
// fails); stream routes still come from shared's table.
// bound stands in for CONNECTION_TIMEOUT (tests hand in a short one).
void handle_connection_with(Socket connection, std::shared_ptr<SharedCore> shared,
                            const RequestRouter& router,
                            std::chrono::milliseconds bound = CONNECTION_TIMEOUT);

// --- Sender check --------------------------------------------------------------------

// Whether a request may come from the desktop front end on this machine: every Host
// header names 127.0.0.1, localhost or [::1] (any port), and every Origin header is an
// origin of this machine. A request without either header passes. Names match in any case.
bool sender_allowed(const HttpRequest& request);
// One Host value: its host part before an optional ":port" is 127.0.0.1, localhost or [::1].
bool host_header_allowed(std::string_view value);
// One Origin value: a scheme other than http and https (an application's own), or http(s)
// with the host localhost, a name ending in ".localhost", an address in 127.0.0.0/8 or
// [::1]. "null" and every other origin are refused.
bool origin_header_allowed(std::string_view value);

}  // namespace tandrel
