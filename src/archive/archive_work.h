// archive/archive_work.h: the work the archive worker does for the service, and the bytes
// that carry it. Every read of an outside archive or document runs in a child process (the
// worker), so that a fault of libarchive or libzip on hostile bytes, or their exit() on an
// internal error, costs one request and never the service.
//
// The request goes to the worker's standard input as the work's name and its arguments;
// the worker answers on its standard output with reports (for an extraction: each file it
// starts and finishes, and that it is still making progress) and then one result: the
// handler's text, or its error's kind and message, or that it ran out of memory.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace tandrel {

// The address space the worker allows itself: well above what real archives need (a 7z
// with a 256 MiB dictionary extracts), far below what a header declaring huge counts asks.
inline constexpr std::uint64_t ARCHIVE_WORKER_MEMORY_BYTES = 1ull << 30;

// One work per route that opens an outside file, and the preview of a finished download
// (the listing's). Each runs the in-process handler of that name.
enum class ArchiveWork {
  Read,         // handle_ude_archive_read (path, entry)
  Images,       // handle_ude_archive_images (path)
  List,         // handle_ude_archive_list (path)
  Extract,      // handle_ude_archive_extract (body)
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

// Runs the work's handler in this process.
Result<std::string> run_work_here(const ArchiveWorkRequest& request);

// --- The worker's reports, in the order it writes them ----------------------------------

// An extraction is about to create the file these components name below its target.
std::string file_started_report(const std::vector<std::string>& components);
// The file last started has all its data.
std::string file_finished_report();
// The work is still reading or writing.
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
WorkerReports read_worker_reports(std::string_view out);

}  // namespace tandrel
