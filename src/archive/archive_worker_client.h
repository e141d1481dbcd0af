// archive/archive_worker_client.h: the service's side of the archive worker. Each request
// that opens an outside archive or document runs in a child forked for it from the worker
// parent (tandrel-archive-worker started once as a fork server, found beside the running
// executable): the parent has loaded its libraries and warmed up and never opens an outside
// file; each child does one work and ends, or, after a work that reads a file and writes
// nothing, waits a while for the next work on that same file (a reading session,
// archive/archive_sessions.h), so a fault or leftover state of one hostile file never meets
// another file. The service itself links no reader.
//
// Everything a child says is outside input: its reports are read as they come, keeping only
// the file last started and the count of entries made; its result is held once, no longer
// than the work's largest reply; its standard error is kept to ARCHIVE_WORKER_ERRORS_KEPT.
// An extraction's target is opened here, once, before the child starts; the child writes
// below that very directory and the file it leaves cut off is removed through it. The
// bounds count the child's work, never wall time alone: processor time against a budget
// that grows with what the work reads, writes below its target and makes (work_cpu_budget;
// WorkCounts says whose each count is: the files' sizes and the bytes of the child's pipes
// are the service's own measure, the rest the kernel's counts of the child and the child's
// own reports), and time in which it neither reads, writes nor reports. A child of a reading
// session is bounded work by work: each work's processor time and counts are taken from its
// own start.
//
// A child that crashes, aborts, exits, runs out of its memory (ARCHIVE_WORKER_MEMORY_BYTES)
// or past a bound fails that request alone, in the route's own error form:
//   "{prefix}the archive reader ran out of memory"
//   "{prefix}the archive reader stopped after {n} s of processor time"   (n: its budget)
//   "{prefix}the archive reader stopped after 10 s without progress"
//   "{prefix}the archive reader sent more than {n} bytes"
//   "{prefix}the archive reader ended by signal {n}"
//   "{prefix}the archive reader exited with status {n}"
//   "{prefix}the archive reader ended without a reply"
//   "{prefix}the archive reader did not start within 10 s"   (the parent never got ready)
//   "{prefix}the archive reader could not start: {os text}"
//   "{prefix}the archive reader could not be followed: {os text}"   (poll failing)
// where the prefix is the route's for opening the archive of that kind (work_failure_prefix).
#pragma once
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "archive/archive_sessions.h"
#include "archive/archive_work.h"
#include "base/result.h"
#include "platform/fork_server.h"

namespace tandrel {

// The worker's file name, beside the service's executable.
inline constexpr std::string_view ARCHIVE_WORKER_NAME = "tandrel-archive-worker";
// The worker program's argument that makes it the fork server.
inline constexpr std::string_view ARCHIVE_WORKER_SERVER_ARG = "--fork-server";
// A work that neither reads nor writes for this long is ended.
inline constexpr std::chrono::seconds ARCHIVE_WORK_IDLE_LIMIT{10};
// The start of a child's standard error kept to recognise its failure; the rest is dropped.
inline constexpr std::size_t ARCHIVE_WORKER_ERRORS_KEPT = 64 * 1024;

// The worker beside the running executable.
std::filesystem::path archive_worker_path();

struct ArchiveWorkBounds {
  // The processor time every work may use, before the shares of work_cpu_budget.
  std::chrono::milliseconds cpu = ARCHIVE_WORK_CPU_LIMIT;
  std::chrono::milliseconds idle = ARCHIVE_WORK_IDLE_LIMIT;
  std::uint64_t memory = ARCHIVE_WORKER_MEMORY_BYTES;
  // How long a child that has served a reading work waits for the next one on its file.
  std::chrono::milliseconds session_idle = ARCHIVE_SESSION_IDLE;
};

// The worker parent: one per service, built by start-up and handed to the routes and the
// download engine. Its fork server is started by start() (or the first work) and again
// whenever it has died or stalled, the request that found it so being served all the same,
// or when it never said it was ready (platform/fork_server.h: no work waits behind
// another's wait).
class ArchiveWorkerParent {
 public:
  explicit ArchiveWorkerParent(std::filesystem::path worker, ArchiveWorkBounds bounds = {});
  ArchiveWorkerParent(const ArchiveWorkerParent&) = delete;
  ArchiveWorkerParent& operator=(const ArchiveWorkerParent&) = delete;

  // Starts the fork server now, without waiting for it, so that the first request finds it
  // warmed up and the service need not wait before it listens. A failure is met again, and
  // reported, by that request.
  void start();

  // Runs the work in a child of its own and returns the handler's result or the child's
  // failure in the texts above. The checks that need no file are answered here, without a
  // child. Safe to call from many threads at once.
  Result<std::string> run(const ArchiveWorkRequest& request);

  // For tests: the fork server's pid while one runs, and how many works wait for it to say
  // it is ready.
  std::optional<pid_t> server_pid() { return server_.server_pid(); }
  int works_waiting_for_ready() { return server_.forks_waiting_for_ready(); }
  // The pids of the children waiting for a next work, least recently used first, for tests.
  std::vector<pid_t> waiting_children() { return sessions_.waiting(); }

 private:
  // The work in a child kept from its files' last work; nothing when that child had left
  // before the work came (a new child then serves it).
  std::optional<Result<std::string>> run_kept(SessionChild& kept, const ArchiveWorkRequest& request,
                                              const std::string& input, std::uint64_t file_bytes);

  ArchiveWorkBounds bounds_;
  ForkServer server_;
  // Declared after the server: its children end before the server does.
  ArchiveSessions sessions_;
};

// The work in a worker parent of its own, started from worker and ended afterwards.
Result<std::string> run_archive_work(const std::filesystem::path& worker,
                                     const ArchiveWorkRequest& request,
                                     ArchiveWorkBounds bounds = {});

}  // namespace tandrel
