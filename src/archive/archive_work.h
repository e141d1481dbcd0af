// archive/archive_work.h: the work the archive worker does for the service, and the bytes
// that carry it. Every read of an outside archive or document runs in a child process (the
// worker), so that a fault of libarchive or libzip on hostile bytes, or their exit() on an
// internal error, costs one request and never the service.
//
// The request goes to the worker's standard input as the work's name and its arguments;
// the worker answers on its standard output with reports (for an extraction: each file it
// starts and finishes) and then one result: the handler's text, or its error's kind and
// message, or that it ran out of memory. The service reads those reports as outside input:
// through WorkerReportReader, which holds one report at a time and no more than the work's
// largest reply.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace tandrel {

// The address space a worker child allows itself: well above what real archives need (a 7z
// with a 256 MiB dictionary extracts), far below what a header declaring huge counts asks.
inline constexpr std::uint64_t ARCHIVE_WORKER_MEMORY_BYTES = 1ull << 30;

// One work per route that opens an outside file, and the preview of a finished download
// (the listing's). Each runs the in-process handler of that name.
enum class ArchiveWork {
  Read,         // handle_ude_archive_read (path, entry)
  Images,       // handle_ude_archive_images (path)
  List,         // handle_ude_archive_list (path)
  Extract,      // handle_ude_archive_extract (body), into the target the service opened
  EpubSpine,    // handle_ude_epub_spine (path)
  EpubChapter,  // handle_ude_epub_chapter (path, index)
  EpubAsset,    // handle_ude_epub_asset (path, entry)
  DocxText,     // handle_ude_docx_text (path)
  XlsxText,     // handle_ude_xlsx_text (path)
};

struct ArchiveWorkRequest {
  ArchiveWork work = ArchiveWork::Read;
  std::vector<std::string> args;
};

// The request as the worker reads it: the work's name and each argument, each a decimal
// length, a line feed and that many bytes.
std::string encode_work_request(const ArchiveWorkRequest& request);
// Nothing when the bytes are no whole request of a known work with its number of arguments.
std::optional<ArchiveWorkRequest> decode_work_request(std::string_view bytes);

// The route's prefix of a failure of the worker itself: the reading routes' "zip open: ",
// "rar open: " or "7z open: " by the path's kind; "zip open: " for the listing and the
// documents; for an extraction, by its kind, "zip: ", "rar extract: ", "7z extract: ",
// "tar entry: " or "gunzip: ".
std::string work_failure_prefix(const ArchiveWorkRequest& request);

// The longest result the work's handler can give (its entry, asset or text cap, its names,
// the JSON around them): a worker that sends more is ended.
std::uint64_t work_largest_reply(const ArchiveWorkRequest& request);

// The handler's own failure for the checks that need no file (an empty path, an image name
// or an archive kind the route does not take), so that they are answered without a child.
// Nothing when the request needs its file read. An extraction's checks come with opening
// its target (open_extraction_target).
std::optional<CoreError> work_refused_without_file(const ArchiveWorkRequest& request);

// Runs the work's handler in this process; an extraction writes below held_target (a
// directory descriptor) when one is given, else opens its target itself.
Result<std::string> run_work_here(const ArchiveWorkRequest& request, int held_target = -1);

// The file the work opens first when it is not a regular file: a FIFO, a device or a
// directory, which the work must never wait on. Its failure then, in the route's form.
std::optional<CoreError> work_file_not_regular(const ArchiveWorkRequest& request);

// --- The worker's reports, in the order it writes them ----------------------------------

// An extraction is about to create the file these components name below its target ('.'
// components are left out: the service takes only plain names).
std::string file_started_report(const std::vector<std::string>& components);
// The file last started has all its data.
std::string file_finished_report();
// The work is still reading or writing (read and passed over).
std::string progress_report();
// The handler's result; the last report.
std::string result_report(const Result<std::string>& result);
// The work ran out of memory; the last report.
std::string out_of_memory_report();

// What the parent reads from the reports.
struct WorkerReports {
  std::optional<Result<std::string>> result;  // absent when none came whole
  bool out_of_memory = false;
  // The file started last and not finished, when an extraction was writing one.
  std::optional<std::vector<std::string>> unfinished_file;
};

// Reads the reports as they arrive, keeping only the report being read and what the
// finished ones told, in buffers that are reused from one report to the next. A field longer
// than the cap (the work's largest reply) is not read: over_cap() turns true and nothing
// more is taken. Bytes that are no report stop the reading too (broken()).
class WorkerReportReader {
 public:
  explicit WorkerReportReader(std::uint64_t cap) : cap_(cap) {}
  void feed(std::string_view bytes);
  const std::optional<Result<std::string>>& result() const { return result_; }
  bool out_of_memory() const { return out_of_memory_; }
  // The file started last and not finished, when an extraction was writing one.
  const std::vector<std::string>* unfinished_file() const {
    return unfinished_ ? &parts_ : nullptr;
  }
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
  Stage stage_ = Stage::Tag;
  char tag_ = 0;
  char form_ = 0;
  std::string length_;
  std::uint64_t want_ = 0;
  std::string field_;
  bool over_cap_ = false;
  bool broken_ = false;
};

// All of out read at once (for tests and whole outputs).
WorkerReports read_worker_reports(std::string_view out);

}  // namespace tandrel
