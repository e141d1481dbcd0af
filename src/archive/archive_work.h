// archive/archive_work.h: the work the archive worker does for the service, and the bytes
// that carry it. Every read of an outside archive or document runs in a child process (the
// worker), so that a fault of libarchive or libzip on hostile bytes, or their exit() on an
// internal error, costs one request and never the service.
//
// Each work is one row of ARCHIVE_WORKS: its name, its arguments, the handler the worker
// runs (archive/archive_work_run.h, linked into the worker only), its largest reply, the
// checks it answers without reading a file, and its failure prefix. A route that reads a
// file is one row, its handler and its route entry.
//
// The request goes to the worker's standard input as the work's name and its arguments;
// the worker answers on its standard output with reports (for an extraction: each file it
// starts and finishes) and then one result: the handler's text, or its error's kind and
// message, or that it ran out of memory. The service reads those reports as outside input:
// through WorkerReportReader, which holds one report at a time and no more than the work's
// largest reply.
#pragma once
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "archive/reader_limits.h"
#include "base/result.h"

namespace tandrel {

// The address space a worker child allows itself: well above what real archives need (a 7z
// with a 256 MiB dictionary extracts), far below what a header declaring huge counts asks.
inline constexpr std::uint64_t ARCHIVE_WORKER_MEMORY_BYTES = 1ull << 30;
// The longest reply the service takes from a child, whatever the work: the read route's
// largest entry in base64 (16 MiB) fits with room, and the service holds its one copy of a
// result (WorkerReportReader) no longer than this.
inline constexpr std::uint64_t ARCHIVE_REPLY_MAX_BYTES = 64u << 20;

// The processor time every work may use, whatever it reads.
inline constexpr std::chrono::seconds ARCHIVE_WORK_CPU_LIMIT{10};

// What earns a work a second of processor time beyond ARCHIVE_WORK_CPU_LIMIT
// (work_cpu_budget): so many bytes read of its files, so many bytes written, so many files
// and directories made; 0 where the count earns nothing. The slowest codec real tools
// write (7z's PPMd at order 32: bsdtar decodes 0.5 to 0.7 MB of its packed input a second)
// then finishes with three times the processor time bsdtar takes for it, on a loaded
// machine too, on every route, while a file of a few hundred kilobytes that writes little
// stops after about ARCHIVE_WORK_CPU_LIMIT.
struct WorkShares {
  std::uint64_t read_bytes = 0;
  std::uint64_t written_bytes = 0;
  std::uint64_t entries = 0;
};
inline constexpr std::uint64_t ARCHIVE_WORK_READ_BYTES_PER_SECOND = 160u << 10;
inline constexpr std::uint64_t ARCHIVE_WORK_WRITTEN_BYTES_PER_SECOND = 8u << 20;
inline constexpr std::uint64_t ARCHIVE_WORK_FILES_PER_SECOND = 1000;
// A work that only reads earns by its files' bytes: what it writes is its reply.
inline constexpr WorkShares READING_SHARES{ARCHIVE_WORK_READ_BYTES_PER_SECOND, 0, 0};
inline constexpr WorkShares EXTRACTING_SHARES{ARCHIVE_WORK_READ_BYTES_PER_SECOND,
                                              ARCHIVE_WORK_WRITTEN_BYTES_PER_SECOND,
                                              ARCHIVE_WORK_FILES_PER_SECOND};

// Whether the child that served a work may wait for the next work on the same file (a
// reading session): only a work that reads a file and writes nothing, whose child knows no
// more than that file.
inline constexpr bool KEEPS_CHILD = true;
inline constexpr bool ENDS_CHILD = false;

// The rows, one per work, each column a fact the client, the worker or the child reads:
// enum name, request name, argument count, the worker's handler, the file it opens, where it
// writes (nothing, or an extraction's target), whether its child may wait for the next work
// on that file, what earns its budget, its largest reply, its checks without a file, its
// failure prefix.
#define TANDREL_ARCHIVE_WORKS(ROW)                                                                \
  ROW(Read, "read", 2, run_read_work, archive_file, no_target, KEEPS_CHILD, READING_SHARES,       \
      read_reply_cap, read_refusal, reading_prefix)                                               \
  ROW(Images, "images", 1, run_images_work, archive_file, no_target, KEEPS_CHILD, READING_SHARES, \
      images_reply_cap, images_refusal, reading_prefix)                                           \
  ROW(List, "list", 1, run_list_work, zip_file, no_target, KEEPS_CHILD, READING_SHARES,           \
      list_reply_cap, path_refusal, zip_open_prefix)                                              \
  ROW(Extract, "extract", 1, run_extract_work, extract_file, extract_target, ENDS_CHILD,          \
      EXTRACTING_SHARES, extract_reply_cap, no_refusal, extract_prefix)                           \
  ROW(EpubSpine, "epub-spine", 1, run_epub_spine_work, zip_file, no_target, KEEPS_CHILD,          \
      READING_SHARES, epub_spine_reply_cap, path_refusal, zip_open_prefix)                        \
  ROW(EpubChapter, "epub-chapter", 2, run_epub_chapter_work, zip_file, no_target, KEEPS_CHILD,    \
      READING_SHARES, epub_chapter_reply_cap, chapter_refusal, zip_open_prefix)                   \
  ROW(EpubAsset, "epub-asset", 2, run_epub_asset_work, zip_file, no_target, KEEPS_CHILD,          \
      READING_SHARES, epub_asset_reply_cap, path_and_entry_refusal, zip_open_prefix)              \
  ROW(DocxText, "docx-text", 1, run_docx_text_work, zip_file, no_target, KEEPS_CHILD,             \
      READING_SHARES, document_text_reply_cap, path_refusal, zip_open_prefix)                     \
  ROW(XlsxText, "xlsx-text", 1, run_xlsx_text_work, zip_file, no_target, KEEPS_CHILD,             \
      READING_SHARES, document_text_reply_cap, path_refusal, zip_open_prefix)

#define TANDREL_ARCHIVE_WORK_ENUM(work, ...) work,
// One work per route that opens an outside file, and the preview of a finished download
// (the listing's).
enum class ArchiveWork { TANDREL_ARCHIVE_WORKS(TANDREL_ARCHIVE_WORK_ENUM) };
#undef TANDREL_ARCHIVE_WORK_ENUM

struct ArchiveWorkRequest {
  ArchiveWork work = ArchiveWork::Read;
  std::vector<std::string> args;
};

// The file a work opens, as its request names it.
struct WorkFile {
  std::string path;
  // Whether the RAR volumes that follow it beside it are read too.
  bool rar_volumes = false;
};

// What the service knows of a work: the row's columns but the handler.
struct ArchiveWorkRow {
  ArchiveWork work;
  std::string_view name;
  std::size_t args;
  WorkFile (*file)(const ArchiveWorkRequest&);
  // The target directory as the request names it, for a work that writes files.
  std::optional<std::string> (*target)(const ArchiveWorkRequest&);
  // Whether its child may stay for the next work on the same file (archive/archive_sessions.h).
  bool keeps_child;
  WorkShares shares;
  std::uint64_t (*largest_reply)(const ArchiveWorkRequest&);
  std::optional<CoreError> (*refused_without_file)(const ArchiveWorkRequest&);
  std::string (*failure_prefix)(const ArchiveWorkRequest&);
};

// The row of a work, and of a request's work.
const ArchiveWorkRow& archive_work_row(ArchiveWork work);
inline const ArchiveWorkRow& archive_work_row(const ArchiveWorkRequest& request) {
  return archive_work_row(request.work);
}

#define TANDREL_ARCHIVE_WORK_ARGS(work, name, args, ...) args,
inline constexpr std::size_t ARCHIVE_WORK_ARG_COUNTS[] = {
    TANDREL_ARCHIVE_WORKS(TANDREL_ARCHIVE_WORK_ARGS)};
#undef TANDREL_ARCHIVE_WORK_ARGS
// The argument count of a work, also for the route table's checks at compile time.
constexpr std::size_t archive_work_args(ArchiveWork work) {
  return ARCHIVE_WORK_ARG_COUNTS[static_cast<std::size_t>(work)];
}

// The request as the worker reads it: the work's name and each argument, each a decimal
// length, a line feed and that many bytes.
std::string encode_work_request(const ArchiveWorkRequest& request);
// Nothing when the bytes are no whole request of a known work with its number of arguments.
std::optional<ArchiveWorkRequest> decode_work_request(std::string_view bytes);

// The first request at the front of bytes, as a child of a reading session reads its works
// one after another from one stream: whole (the request and the bytes it took), not yet
// whole (more must come), or broken (no request of a known work can start so).
struct FramedRequest {
  enum class State { Whole, Partial, Broken } state = State::Partial;
  ArchiveWorkRequest request;
  std::size_t size = 0;
};
FramedRequest take_work_request(std::string_view bytes);

// The worker parent's argument that gives the time a child of a reading session waits for its
// next work, in milliseconds ("--session-idle-ms=10000"). Without it no child waits.
inline constexpr std::string_view ARCHIVE_SESSION_IDLE_ARG = "--session-idle-ms=";

// The route's prefix of a failure of the worker itself: the reading routes' "zip open: ",
// "rar open: " or "7z open: " by the path's kind; "zip open: " for the listing and the
// documents; for an extraction, by its kind, "zip: ", "rar extract: ", "7z extract: ",
// "tar entry: " or "gunzip: ".
std::string work_failure_prefix(const ArchiveWorkRequest& request);

// The longest result the work's handler can give, as it is written: its entry, asset or
// text cap, its names as long as a reader hands them out (ARCHIVE_NAME_MAX_BYTES) and
// escaped in JSON, the failure texts that carry a name, the JSON around them; and never more
// than ARCHIVE_REPLY_MAX_BYTES, so that a listing of many long names is refused rather than
// held. A worker that sends more is ended.
std::uint64_t work_largest_reply(const ArchiveWorkRequest& request);

// The handler's own failure for the checks that need no file (an empty path, an image name
// or an archive kind the route does not take), so that they are answered without a child.
// Nothing when the request needs its file read. An extraction's checks come with opening
// its target (open_extraction_target).
std::optional<CoreError> work_refused_without_file(const ArchiveWorkRequest& request);

// What a child has done so far, and whose count each is.
struct WorkCounts {
  // The service's own measure: the sizes of the files the work reads.
  std::uint64_t file_bytes = 0;
  // The kernel's count of the child's reads (rchar: every descriptor); it earns no more than
  // file_bytes, so reading a file again, or anything else, earns nothing.
  std::uint64_t read_bytes = 0;
  // What landed below the target: the kernel's count of the child's writes (wchar: every
  // descriptor) less what it wrote to its output and error pipes, which the service counts
  // itself, the bytes it has read from them and those waiting there, looked at after the
  // kernel's count (so a write between the two looks only lowers the figure). Where
  // Landlock holds the child can open no file for writing but below its target, so writes
  // to /dev/null or elsewhere cannot be opened and earn nothing; without Landlock a write to
  // /dev/null, or to any file the user may write, still counts. What the child writes to a
  // pipe and reads back itself (one it makes, or its own output opened again through /proc)
  // counts too: that part is the child's own, as are its reports.
  std::uint64_t written_bytes = 0;
  // The child's own reports of the files and directories it made.
  std::uint64_t entries = 0;
};
// A child that lies (reports entries it never made, reads back what it writes, writes one
// file below its target over and over) earns time it does not need: the budget bounds a
// faithful reader. What bounds a reader taken over is its sandbox (no process, program,
// socket or trace; where Landlock holds, no file outside its work and its target), its
// memory bound and its reply cap (worker/child_sandbox.h).

// The processor time the work may use after doing that much: base, and a second for each
// share of its row's WorkShares (the bytes read counted no further than its files' size).
std::chrono::milliseconds work_cpu_budget(const ArchiveWorkRequest& request,
                                          const WorkCounts& counts, std::chrono::milliseconds base);

// The files the work reads: its file, and where its row says so the RAR volumes that follow
// it beside it, as far as they are regular files.
std::vector<std::string> work_files(const ArchiveWorkRequest& request);
// Their bytes; 0 for what is not a regular file.
std::uint64_t work_file_bytes(const ArchiveWorkRequest& request);

// --- The worker's reports, in the order it writes them ----------------------------------

// An extraction is about to create the file these components name below its target ('.'
// components are left out: the service takes only plain names).
std::string file_started_report(const std::vector<std::string>& components);
// The file last started has all its data.
std::string file_finished_report();
// An extraction has made a directory: progress, and an entry made, as a file is.
std::string directory_made_report();
// The handler's result; the last report.
std::string result_report(const Result<std::string>& result);
// The same in two parts, so that a long result is written without a copy: the report's head,
// then the result's own bytes (its text, or its error's message).
std::string result_report_head(const Result<std::string>& result);
std::string_view result_report_payload(const Result<std::string>& result);
// The work ran out of memory; the last report.
std::string out_of_memory_report();

// Reads the reports as they arrive, keeping only the report being read and what the
// finished ones told, in buffers that are reused from one report to the next. A field longer
// than the cap (the work's largest reply) is not read: over_cap() turns true and nothing
// more is taken. Bytes that are no report stop the reading too (broken()). A result is read
// into a buffer of its announced length with RESULT_FRONT_ROOM_BYTES to spare, so that it
// grows by no copy and an HTTP reply's head can be put in front of it in place.
inline constexpr std::size_t RESULT_FRONT_ROOM_BYTES = 256;

class WorkerReportReader {
 public:
  explicit WorkerReportReader(std::uint64_t cap) : cap_(cap) {}
  void feed(std::string_view bytes);
  const std::optional<Result<std::string>>& result() const { return result_; }
  // The result moved out, so that the service holds one copy; only once result() has one.
  Result<std::string> take_result() { return std::move(*result_); }
  bool out_of_memory() const { return out_of_memory_; }
  // The file started last and not finished, when an extraction was writing one; only ever a
  // path below the target, whatever the worker sent.
  const std::vector<std::string>* unfinished_file() const {
    return unfinished_ ? &parts_ : nullptr;
  }
  // The files the extraction has started and the directories it has made.
  std::uint64_t entries_made() const { return entries_made_; }
  // Once a result or an out-of-memory report came, nothing after it is read.
  bool done() const { return result_.has_value() || out_of_memory_; }
  bool over_cap() const { return over_cap_; }
  bool broken() const { return broken_; }
  std::uint64_t cap() const { return cap_; }

 private:
  enum class Stage { Tag, Form, Length, Bytes };
  void finish_field();
  std::uint64_t cap_;
  std::optional<Result<std::string>> result_;
  bool out_of_memory_ = false;
  std::vector<std::string> parts_;
  bool unfinished_ = false;
  std::uint64_t entries_made_ = 0;
  Stage stage_ = Stage::Tag;
  char tag_ = 0;
  char form_ = 0;
  std::string length_;
  std::uint64_t want_ = 0;
  std::string field_;
  bool over_cap_ = false;
  bool broken_ = false;
};

}  // namespace tandrel
