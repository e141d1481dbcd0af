// library/gallery_download_jobs.h: the front end's records of gallery downloads (pages or
// one archive), kept in gallery_download_jobs. The service only stores them: it starts
// nothing and changes no job by itself.
#pragma once
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "core/json.h"

namespace tandrel {

inline constexpr std::int64_t GALLERY_DOWNLOAD_JOBS_LIST_LIMIT = 100;

struct GalleryDownloadJob {
  std::string id;
  std::string gid;
  std::string token;
  std::string title;
  std::int64_t total_pages = 0;
  std::int64_t completed_pages = 0;
  std::string state;
  std::string save_path;
  std::optional<std::string> error_message;
  std::string kind;  // "pages" or "archive"
  std::optional<std::string> ude_task_id;
  std::int64_t created_at = 0;
  std::int64_t updated_at = 0;
};

// Every field optional: a present one replaces the job's; errorMessage and udeTaskId may
// also be null, which clears them.
struct GalleryDownloadJobPatch {
  std::optional<std::string> gid, token, title, state, save_path, kind;
  std::optional<std::int64_t> total_pages, completed_pages;
  Nullable<std::string> error_message, ude_task_id;
};

// "archive" for exactly that text, else "pages".
std::string gallery_download_job_kind(std::string_view text);

// A create body or a stored row to the job, every missing field defaulted (the id from gid
// and createdAt, both times from one clock reading). Never fails.
GalleryDownloadJob gallery_download_job_from_json(std::string_view text);
// An update body to the patch; its id, createdAt and updatedAt are not part of it.
GalleryDownloadJobPatch gallery_download_job_patch_from_json(std::string_view text);
// The job with the patch applied and updatedAt set to now; id and createdAt never change.
GalleryDownloadJob apply_gallery_download_job_patch(GalleryDownloadJob job,
                                                    const GalleryDownloadJobPatch& patch);
// One compact object, keys in the table's order.
std::string gallery_download_job_to_json(const GalleryDownloadJob& job);

// GET /gallery/download-jobs/list: at most 100 jobs, latest update first.
Result<std::string> handle_gallery_download_jobs_list(const std::filesystem::path& db);
// POST /gallery/download-jobs/create: stores the job (replacing one with the same id).
Result<std::string> handle_gallery_download_jobs_create(const std::filesystem::path& db,
                                                        std::string_view body);
// POST /gallery/download-jobs/update: merges the body's patch into the stored job. Fails with
// "gallery download job id is required" or "gallery download job not found: {id}".
Result<std::string> handle_gallery_download_jobs_update(const std::filesystem::path& db,
                                                        std::string_view body);

}  // namespace tandrel
