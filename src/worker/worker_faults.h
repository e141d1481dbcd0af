// worker/worker_faults.h: the misbehaviours the tests ask of the worker, so that they can
// check how the service bounds a child that crashes, hangs, spins or fills its memory. They
// exist only in a test build (TANDREL_WORKER_FAULTS); elsewhere every call here does
// nothing.
//
// TANDREL_ARCHIVE_WORKER_FAULT holds "fault@file name" items separated by ','; a work on a
// file of that name meets the fault: segv, abort, exit, nomem (libarchive's out-of-memory
// exit), memory (takes memory until its bound), hang, spin (burns processor time), steady
// (burns 12 s while writing), slow (reads a byte now and then for 3 s), segv-writing and
// hold-writing (while an extraction writes its second file), slow-directories (50 ms
// without a read or write after each directory an extraction makes), report-pid (writes the child's
// pid to the file TANDREL_ARCHIVE_WORKER_MARK names), report-starts (after the work, writes
// the child's pid and how often its session's archive readers have started at the first
// entry, "pid starts", to that file), burn (burns 600 ms of processor time from the work's
// start, reading a byte now and then, then does its work). Every work of a reading session
// meets its file's fault. TANDREL_ARCHIVE_WORKER_PARENT_FAULT
// is "hang" (the parent never gets ready) or "no-pidfd" (the kernel refuses pidfd_open).
#pragma once
#include <cstdint>

#include "archive/archive_work.h"

namespace tandrel {

// The fault asked for while a work writes, if any.
enum class WorkFault { None, CrashWritingSecond, HoldWritingSecond, SlowDirectories };

// Meets the fault asked for the work's file, before the work: most never return. Returns
// the fault the work meets while it writes.
WorkFault meet_work_fault(const ArchiveWorkRequest& request);
// While the work writes its files_started-th file.
void meet_writing_fault(WorkFault fault, int files_started);
// After the work made a directory.
void meet_directory_fault(WorkFault fault);
// After the work, before its result is reported; archive_starts is its session's count.
void meet_work_done_fault(const ArchiveWorkRequest& request, std::uint64_t archive_starts);
// The fork server's own fault, before it says it is ready.
void meet_parent_fault();

}  // namespace tandrel
