// app/startup.h: the process from its arguments to the accept loop.
//
// core_main reads the two options, prepares the data directory and the database, resets
// interrupted tasks, builds the one CoreState (with the download engine) behind the request
// lock and only then binds 127.0.0.1, so that no client ever reaches a service whose
// database is not ready.
#pragma once

namespace tandrel {

// Runs the service with the process's arguments. Returns 1 after printing
// "tandrel-core fatal: {}" when a start-up step fails; otherwise never returns.
int core_main(int argc, char** argv);

}  // namespace tandrel
