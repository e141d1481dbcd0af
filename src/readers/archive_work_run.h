// readers/archive_work_run.h: the worker's side of the archive works: each row's handler,
// run on an outside file. Linked into the worker (and the tests) only: the service cannot
// call a reader, it can only ask a child for a work (archive/archive_worker_client.h).
#pragma once
#include <optional>
#include <string>

#include "archive/archive_work.h"
#include "base/result.h"

namespace tandrel {

class ReadingSession;

// Runs the work's handler in this process; an extraction writes below held_target (a
// directory descriptor, taken over) when one is given, else opens its target itself. A
// reading work reads through session when one is given (the readers it keeps open for the
// next work on the file), else through a session of its own.
Result<std::string> run_work_here(const ArchiveWorkRequest& request, int held_target = -1,
                                  ReadingSession* session = nullptr);

// The file the work opens first when it is not a regular file: a FIFO, a device or a
// directory, which the work must never wait on. Its failure then, in the route's form.
std::optional<CoreError> work_file_not_regular(const ArchiveWorkRequest& request);

}  // namespace tandrel
