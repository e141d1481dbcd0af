// app/startup.h: the process from its arguments to the accept loop.
//
// core_main reads the two options, prepares the data directory and takes it for this process
// alone (one service per data directory), prepares the database, resets interrupted tasks,
// builds the one CoreState (with the download engine) behind the request lock and only then
// binds 127.0.0.1, so that no client ever reaches a service whose database is not ready.
#pragma once
#include <string_view>

namespace tandrel {

// The file in the data directory whose lock the running service holds. It stays in place
// between runs: the lock, not the file, says whether the directory is in use.
inline constexpr std::string_view DATA_DIR_LOCK_FILE_NAME = "tandrel-core.lock";

// Runs the service with the process's arguments. Returns 1 after printing
// "tandrel-core fatal: {}" when a start-up step fails (among them "data directory {} is in
// use by another tandrel-core" when another process holds the directory, before anything
// in it is touched); otherwise never returns.
int core_main(int argc, char** argv);

}  // namespace tandrel
