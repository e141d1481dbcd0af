#include "app/startup.h"

#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "app/database_setup.h"
#include "app/routes_table.h"
#include "bt/bt_task_runner.h"
#include "core/server.h"
#include "platform/descriptors.h"
#include "platform/dir_lock.h"
#include "platform/directory.h"
#include "platform/os_error.h"
#include "platform/memory.h"
#include "platform/socket.h"
#include "archive/archive_worker_client.h"
#include "ude/engine.h"
#include "ude/task_recovery.h"

namespace tandrel {
namespace {

Result<std::filesystem::path> current_directory() {
  std::error_code error;
  std::filesystem::path cwd = std::filesystem::current_path(error);
  if (error) return CoreError::other("current_dir failed: " + os_error_text(error.value()));
  return cwd;
}

// Start-up up to the bind; the listener and the state are what the accept loop needs.
struct Started {
  // Held for the life of the process; the kernel lets it go when the process ends.
  DirectoryLock data_dir_lock;
  TcpListener listener;
  std::shared_ptr<SharedCore> shared;
  // Lives as long as the process once the accept loop runs: runners keep using it, and
  // nothing ever ends them.
  std::unique_ptr<DownloadEngine> engine;
  // Lives as long as the process, as the engine does; its server ends with the process.
  std::unique_ptr<ArchiveWorkerParent> archive_workers;
  std::uint16_t port;
};

Result<Started> start_up(const std::vector<std::string>& args) {
  Result<std::filesystem::path> cwd = current_directory();
  if (!cwd.ok()) return cwd.error();
  Result<CoreOptions> options = parse_core_options(args);
  if (!options.ok()) return options.error();
  const std::filesystem::path data_dir = options->data_dir.value_or(cwd.value() / ".tandrel-core");
  if (Status made = create_private_directories(data_dir); !made.ok()) {
    return CoreError::other("create data dir failed: " + made.error().message());
  }
  // A second service on the same directory would run the migration and the task recovery
  // under the live one: its running downloads would read paused while they run. So the
  // directory is taken before the database is touched, and a second start changes nothing.
  Result<std::optional<DirectoryLock>> lock =
      DirectoryLock::try_acquire(data_dir / DATA_DIR_LOCK_FILE_NAME);
  if (!lock.ok()) return CoreError::other("lock data dir failed: " + lock.error().message());
  if (!lock->has_value()) {
    return CoreError::other("data directory " + data_dir.string() +
                            " is in use by another tandrel-core");
  }
  const std::filesystem::path database_path = data_dir / DATABASE_FILE_NAME;

  // The database is prepared and interrupted tasks are reset before the bind, so no client
  // ever reaches a service whose database is not ready.
  if (Status ready = init_database(database_path); !ready.ok())
    return CoreError::wrap(ready.error());
  if (auto recovered = recover_interrupted_tasks(database_path); !recovered.ok()) {
    return CoreError::wrap(recovered.error());
  }

  // Outside files are read in children forked from one worker parent, started now so that
  // the first request finds it warmed up; nothing waits for it here, so the service listens
  // at once whatever the parent does.
  auto archive_workers = std::make_unique<ArchiveWorkerParent>(archive_worker_path());
  archive_workers->start();
  auto engine = std::make_unique<DownloadEngine>();
  // Magnet links become BitTorrent tasks; the engine reaches the client only through these.
  engine->bt_tasks = bt_client_task_hooks();
  engine->archive_workers = archive_workers.get();
  auto shared = std::make_shared<SharedCore>(
      CoreState{database_path, std::string(CORE_VERSION), engine.get(), archive_workers.get()},
      &app_route_table());
  Result<TcpListener> listener = TcpListener::bind_loopback(options->port, LISTEN_BACKLOG);
  if (!listener.ok()) return CoreError::other("bind failed: " + listener.error().message());
  return Started{std::move(**lock), std::move(listener.value()), std::move(shared),
                 std::move(engine), std::move(archive_workers),  options->port};
}

}  // namespace

int core_main(int argc, char** argv) {
  // A peer that hangs up must fail a write, not end the process.
  ignore_sigpipe();
  // Connections, sqlite3 children and downloads all take descriptors; a soft limit of 1024
  // would run out long before the hard one.
  raise_descriptor_limit();
  keep_freed_memory_for_reuse();
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  Result<Started> started = start_up(args);
  if (!started.ok()) {
    print_error_line("tandrel-core fatal: " + started.error().display());
    return 1;
  }
  std::printf("tandrel-core listening on 127.0.0.1:%u\n", static_cast<unsigned>(started->port));
  std::fflush(stdout);
  run_accept_loop(started->listener, std::move(started->shared));
}

}  // namespace tandrel
