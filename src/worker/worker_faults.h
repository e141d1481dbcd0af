// worker/worker_faults.h: the misbehaviours the tests ask of the worker, so that they can
// check how the service bounds a child that crashes, hangs, spins or fills its memory. They
// exist only in a test build (TANDREL_WORKER_FAULTS); elsewhere every call here does
// nothing.
//
// TANDREL_ARCHIVE_WORKER_FAULT holds "fault@file name" items separated by ','; a work on a
// file of that name meets the fault: segv, abort, exit, nomem (libarchive's out-of-memory
// exit), memory (takes memory until its bound), hang, spin (burns processor time), steady
// (burns 12 s while writing below its target), null-writing (burns 12 s while writing to
// /dev/null, or to its standard error where /dev/null cannot be opened), slow (reads a byte
// now and then for 3 s), segv-writing and hold-writing (while an extraction writes its second
// file), slow-directories (50 ms without a read or write after each directory an extraction
// makes), report-pid (writes the child's pid as a line to the file TANDREL_ARCHIVE_WORKER_MARK
// names), report-starts (after the work, writes the child's pid and how often its session's
// archive readers have started at the first entry, "pid starts", as a line to that file),
// burn (burns 600 ms of processor time from the work's start, reading a byte now and then,
// then does its work), thread (starts and joins a thread, then does its work), and the calls
// its sandbox refuses, each failing the work with the call's error: fork, exec (runs
// /bin/true), socket, ptrace, read-outside (opens secret.txt beside the work's file),
// write-outside (creates planted.txt there). Every work of a reading session meets its file's fault, and writes its line after
// the lines of the works before it. TANDREL_ARCHIVE_WORKER_PARENT_FAULT is "hang" (the parent
// never gets ready) or "no-pidfd" (the kernel refuses pidfd_open).
#pragma once
#include <cstdint>
#include <optional>

#include "archive/archive_work.h"

namespace tandrel {

// The fault asked for while a work writes, if any.
enum class WorkFault { None, CrashWritingSecond, HoldWritingSecond, SlowDirectories };

// What the fault asked for the work's file does before the work.
struct MetFault {
  WorkFault while_writing = WorkFault::None;
  // The work fails with this instead of running (a call its sandbox refused).
  std::optional<CoreError> failure;
};

// Before the child's sandbox: opens what the fault asked for the work's file needs later
// (the mark file, a file to read now and then).
void prepare_work_fault(const ArchiveWorkRequest& request);
// Meets the fault asked for the work's file, in the sandbox and before the work: most never
// return. held_target is the extraction's target, or -1.
MetFault meet_work_fault(const ArchiveWorkRequest& request, int held_target);
// While the work writes its files_started-th file.
void meet_writing_fault(WorkFault fault, int files_started);
// After the work made a directory.
void meet_directory_fault(WorkFault fault);
// After the work, before its result is reported; archive_starts is its session's count.
void meet_work_done_fault(const ArchiveWorkRequest& request, std::uint64_t archive_starts);
// The fork server's own fault, before it says it is ready.
void meet_parent_fault();

}  // namespace tandrel
