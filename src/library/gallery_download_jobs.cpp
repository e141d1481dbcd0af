/*
 * Stores and returns the front end's download job records in gallery_download_jobs. Create and
 * update both turn a body into a GalleryDownloadJob and persist it through write_job's INSERT OR
 * REPLACE keyed by id. Update first reads the stored row as JSON through JOB_OBJECT_SQL, parses it
 * back with the same reader used for create bodies, then overlays the body's patch. Replies are
 * the job serialised from memory, not read back from the table.
 */
#include "library/gallery_download_jobs.h"

#include "base/core_error.h"
#include "core/db.h"

namespace tandrel {
namespace {

// Builds each row as an object with the same camelCase keys gallery_download_job_from_json reads,
// so a stored row can be parsed back by that function; a NULL kind comes out as "pages".
constexpr std::string_view JOB_OBJECT_SQL =
    "json_object('id', id, 'gid', gid, 'token', token, 'title', title, 'totalPages', "
    "total_pages, 'completedPages', completed_pages, 'state', state, 'savePath', save_path, "
    "'errorMessage', error_message, 'kind', COALESCE(kind, 'pages'), 'udeTaskId', ude_task_id, "
    "'createdAt', created_at, 'updatedAt', updated_at)";

// Writes every column, so a job whose id already exists is replaced wholesale; callers must pass
// the complete job, not just the changed fields.
Status write_job(const std::filesystem::path& db, const GalleryDownloadJob& job) {
  const std::string sql = sql_statement(
      "INSERT OR REPLACE INTO gallery_download_jobs (id, gid, token, title, total_pages, "
      "completed_pages, state, save_path, error_message, kind, ude_task_id, created_at, "
      "updated_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?);",
      {job.id, job.gid, job.token, job.title, job.total_pages, job.completed_pages, job.state,
       job.save_path, job.error_message, job.kind, job.ude_task_id, job.created_at,
       job.updated_at});
  return sqlite_exec(db, sql);
}

}  // namespace

std::string gallery_download_job_kind(std::string_view text) {
  return text == "archive" ? "archive" : "pages";
}

GalleryDownloadJob gallery_download_job_from_json(std::string_view text) {
  // One clock reading serves both timestamps, so a body with neither createdAt nor updatedAt gets
  // equal values.
  const std::int64_t now = now_unix_ms();
  GalleryDownloadJob job;
  job.gid = json_get_string(text, "gid").value_or("");
  job.token = json_get_string(text, "token").value_or("");
  // Uses the gid already read: gid "42" with no title gives "Gallery 42".
  job.title = json_get_string(text, "title").value_or("Gallery " + job.gid);
  job.total_pages = json_get_i64(text, "totalPages").value_or(0);
  job.completed_pages = json_get_i64(text, "completedPages").value_or(0);
  job.state = json_get_string(text, "state").value_or("queued");
  job.save_path = json_get_string(text, "savePath").value_or("");
  job.error_message = json_get_string(text, "errorMessage");
  job.kind = gallery_download_job_kind(json_get_string(text, "kind").value_or(""));
  job.ude_task_id = json_get_string(text, "udeTaskId");
  job.created_at = json_get_i64(text, "createdAt").value_or(now);
  job.updated_at = json_get_i64(text, "updatedAt").value_or(now);
  // Read last because its fallback depends on gid and created_at: gid "42", createdAt 5000 and no
  // id give "gallery-download-42-5000".
  job.id = json_get_string(text, "id")
               .value_or("gallery-download-" + job.gid + "-" + std::to_string(job.created_at));
  return job;
}

GalleryDownloadJobPatch gallery_download_job_patch_from_json(std::string_view text) {
  GalleryDownloadJobPatch patch;
  patch.gid = json_get_string(text, "gid");
  patch.token = json_get_string(text, "token");
  patch.title = json_get_string(text, "title");
  patch.state = json_get_string(text, "state");
  patch.save_path = json_get_string(text, "savePath");
  patch.kind = json_get_string(text, "kind");
  patch.total_pages = json_get_i64(text, "totalPages");
  patch.completed_pages = json_get_i64(text, "completedPages");
  // The nullable reader tells an explicit JSON null apart from an absent key; only these two
  // fields can be cleared.
  patch.error_message = json_get_nullable_string(text, "errorMessage");
  patch.ude_task_id = json_get_nullable_string(text, "udeTaskId");
  return patch;
}

namespace {

// An absent change leaves the field untouched, a value replaces it, and null clears it.
void apply_nullable(std::optional<std::string>& field, const Nullable<std::string>& change) {
  if (change.has_value()) field = change.value;
  if (change.is_null()) field.reset();
}

}  // namespace

GalleryDownloadJob apply_gallery_download_job_patch(GalleryDownloadJob job,
                                                    const GalleryDownloadJobPatch& patch) {
  if (patch.gid) job.gid = *patch.gid;
  if (patch.token) job.token = *patch.token;
  if (patch.title) job.title = *patch.title;
  if (patch.state) job.state = *patch.state;
  if (patch.save_path) job.save_path = *patch.save_path;
  if (patch.total_pages) job.total_pages = *patch.total_pages;
  if (patch.completed_pages) job.completed_pages = *patch.completed_pages;
  // Normalised again, so any kind other than "archive" becomes "pages".
  if (patch.kind) job.kind = gallery_download_job_kind(*patch.kind);
  apply_nullable(job.error_message, patch.error_message);
  apply_nullable(job.ude_task_id, patch.ude_task_id);
  // Stamped on every patch, even one that changes no field.
  job.updated_at = now_unix_ms();
  return job;
}

std::string gallery_download_job_to_json(const GalleryDownloadJob& job) {
  return "{\"id\":\"" + json_escape(job.id) + "\",\"gid\":\"" + json_escape(job.gid) +
         "\",\"token\":\"" + json_escape(job.token) + "\",\"title\":\"" + json_escape(job.title) +
         "\",\"totalPages\":" + std::to_string(job.total_pages) +
         ",\"completedPages\":" + std::to_string(job.completed_pages) + ",\"state\":\"" +
         json_escape(job.state) + "\",\"savePath\":\"" + json_escape(job.save_path) +
         "\",\"errorMessage\":" + json_string_or_null(job.error_message) + ",\"kind\":\"" +
         json_escape(job.kind) + "\",\"udeTaskId\":" + json_string_or_null(job.ude_task_id) +
         ",\"createdAt\":" + std::to_string(job.created_at) +
         ",\"updatedAt\":" + std::to_string(job.updated_at) + "}";
}

Result<std::string> handle_gallery_download_jobs_list(const std::filesystem::path& db) {
  const std::string sql = sql_statement(
      "SELECT COALESCE(json_group_array(" + std::string(JOB_OBJECT_SQL) +
          "), '[]') FROM (SELECT * FROM gallery_download_jobs ORDER BY updated_at DESC LIMIT ?);",
      {GALLERY_DOWNLOAD_JOBS_LIST_LIMIT});
  auto listed = sqlite_query(db, sql);
  if (!listed.ok()) return listed.error();
  // A query that returns no row is also answered with "[]".
  return listed->value_or("[]");
}

Result<std::string> handle_gallery_download_jobs_create(const std::filesystem::path& db,
                                                        std::string_view body) {
  const GalleryDownloadJob job = gallery_download_job_from_json(body);
  // The job is returned only after the write succeeds; a failed write returns its error and no
  // job.
  if (Status written = write_job(db, job); !written.ok()) return written.error();
  return gallery_download_job_to_json(job);
}

Result<std::string> handle_gallery_download_jobs_update(const std::filesystem::path& db,
                                                        std::string_view body) {
  const std::string id = json_get_string(body, "id").value_or("");
  if (id.empty()) return core_error_other("gallery download job id is required");
  const std::string sql = sql_statement(
      "SELECT " + std::string(JOB_OBJECT_SQL) + " FROM gallery_download_jobs WHERE id = ?;", {id});
  auto stored = sqlite_query(db, sql);
  if (!stored.ok()) return stored.error();
  // The query itself succeeded but returned no row, so no job has this id.
  if (!stored->has_value()) return core_error_other("gallery download job not found: " + id);
  // Fields the patch lacks keep their stored values; id and createdAt always come from the row,
  // since the patch never carries them.
  const GalleryDownloadJob job = apply_gallery_download_job_patch(
      gallery_download_job_from_json(**stored), gallery_download_job_patch_from_json(body));
  // The id is unchanged, so INSERT OR REPLACE overwrites the existing row.
  if (Status written = write_job(db, job); !written.ok()) return written.error();
  return gallery_download_job_to_json(job);
}

}  // namespace tandrel
