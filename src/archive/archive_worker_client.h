// archive/archive_worker_client.h: the service's side of the archive worker. Each request
// that opens an outside archive or document starts one worker (tandrel-archive-worker,
// found beside the running executable), hands it the work and takes back the handler's
// result; the worker runs the very handler the in-process name gives. One child per
// request, started one request ahead (its exec and the loading of its libraries then cost
// the request nothing): a fault or leftover state of one hostile file never meets the next.
//
// A worker that crashes, aborts, exits, runs out of its memory (ARCHIVE_WORKER_MEMORY_BYTES)
// or past its time fails that request alone, in the route's own error form:
//   "{prefix}the archive reader ran out of memory"
//   "{prefix}the archive reader stopped after 10 s"
//   "{prefix}the archive reader stopped after 10 s without progress"   (extraction)
//   "{prefix}the archive reader ended by signal {n}"
//   "{prefix}the archive reader exited with status {n}"
//   "{prefix}the archive reader ended without a reply"
//   "{prefix}the archive reader could not start: {os text}"
//   "{prefix}the archive reader could not be followed: {os text}"   (poll or waitpid failing)
// where the prefix is the route's for opening the archive of that kind (work_failure_prefix).
#pragma once
#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>

#include "archive/archive_work.h"
#include "base/result.h"

namespace tandrel {

// The worker's file name, beside the service's executable.
inline constexpr std::string_view ARCHIVE_WORKER_NAME = "tandrel-archive-worker";
// How long any work but an extraction may take in all.
inline constexpr std::chrono::seconds ARCHIVE_WORK_TIME_LIMIT{10};
// An extraction runs as long as it makes progress; this long without any ends it.
inline constexpr std::chrono::seconds ARCHIVE_EXTRACT_IDLE_LIMIT{10};

// The worker beside the running executable.
std::filesystem::path archive_worker_path();

// The route's prefix of a failure of the worker itself: the reading routes' "zip open: ",
// "rar open: " or "7z open: " by the path's kind; "zip open: " for the listing and the
// documents; for an extraction, by its kind, "zip: ", "rar extract: ", "7z extract: ",
// "tar entry: " or "gunzip: ".
std::string work_failure_prefix(const ArchiveWorkRequest& request);

// Runs the work in a child started now from worker and returns the handler's result, or
// the failure of the child in the texts above. When an extraction's child is killed, or
// ends, half-way through an entry's file, that file is removed; the files before it stay.
Result<std::string> run_archive_work(const std::filesystem::path& worker,
                                     const ArchiveWorkRequest& request);

// The routes and the download preview, each its handler run in the worker beside the
// executable, taking the one started ahead and starting the next.
Result<std::string> handle_ude_archive_read_in_child(std::string_view path, std::string_view entry);
Result<std::string> handle_ude_archive_images_in_child(std::string_view path);
Result<std::string> handle_ude_archive_list_in_child(std::string_view path);
Result<std::string> handle_ude_archive_extract_in_child(std::string_view body);
Result<std::string> handle_ude_epub_spine_in_child(std::string_view path);
Result<std::string> handle_ude_epub_chapter_in_child(std::string_view path, std::string_view index);
Result<std::string> handle_ude_epub_asset_in_child(std::string_view path, std::string_view entry);
Result<std::string> handle_ude_docx_text_in_child(std::string_view path);
Result<std::string> handle_ude_xlsx_text_in_child(std::string_view path);

}  // namespace tandrel
