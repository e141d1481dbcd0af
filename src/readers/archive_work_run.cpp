/*
 * Maps each archive work to a handler that unpacks its string arguments and calls the matching
 * reader route. run_work_here checks the argument count, picks the handler by the work's position
 * in the table, and gives the work a session of its own when the caller holds none.
 */
#include "readers/archive_work_run.h"

#include <filesystem>
#include <string_view>
#include <vector>

#include "platform/file.h"
#include "readers/archive_extract.h"
#include "readers/archive_preview.h"
#include "readers/archive_routes.h"
#include "readers/document_text.h"
#include "readers/epub_reader.h"
#include "readers/reading_session.h"

namespace tandrel {

namespace {

using Args = std::vector<std::string>;

Result<std::string> run_read_work(const Args& a, int, ReadingSession& s) {
  return handle_ude_archive_read(s, a.at(0), a.at(1));
}
Result<std::string> run_images_work(const Args& a, int, ReadingSession& s) {
  return handle_ude_archive_images(s, a.at(0));
}
Result<std::string> run_list_work(const Args& a, int, ReadingSession& s) {
  return handle_ude_archive_list(s, a.at(0));
}
// A negative held_target means no descriptor was handed over, so the plain route opens its target
// itself; otherwise the body is parsed here and the descriptor is adopted as the directory to
// write below.
Result<std::string> run_extract_work(const Args& a, int held_target, ReadingSession&) {
  if (held_target < 0) return handle_ude_archive_extract(a.at(0));
  const ExtractRequest extract = read_extract_body(a.at(0));
  const ExtractionTarget target = ExtractionTarget::adopt(held_target);
  return extract_archive_into(extract.path, extract.target_dir, target);
}
Result<std::string> run_epub_spine_work(const Args& a, int, ReadingSession& s) {
  return handle_ude_epub_spine(s, a.at(0));
}
Result<std::string> run_epub_chapter_work(const Args& a, int, ReadingSession& s) {
  return handle_ude_epub_chapter(s, a.at(0), a.at(1));
}
Result<std::string> run_epub_asset_work(const Args& a, int, ReadingSession& s) {
  return handle_ude_epub_asset(s, a.at(0), a.at(1));
}
Result<std::string> run_docx_text_work(const Args& a, int, ReadingSession& s) {
  return handle_ude_docx_text(s, a.at(0));
}
Result<std::string> run_xlsx_text_work(const Args& a, int, ReadingSession& s) {
  return handle_ude_xlsx_text(s, a.at(0));
}

using Handler = Result<std::string> (*)(const Args&, int, ReadingSession&);
// Expands each row of TANDREL_ARCHIVE_WORKS to its handler alone, so the table follows the rows'
// order and a work's enum value indexes it only while the enum keeps that same order.
#define TANDREL_ARCHIVE_WORK_HANDLER(work, name, args, handler, ...) handler,
constexpr Handler HANDLERS[] = {TANDREL_ARCHIVE_WORKS(TANDREL_ARCHIVE_WORK_HANDLER)};
#undef TANDREL_ARCHIVE_WORK_HANDLER

}  // namespace

Result<std::string> run_work_here(const ArchiveWorkRequest& request, int held_target,
                                  ReadingSession* session) {
  // The count is checked first because the handlers read their arguments with at(), which throws
  // on a list that is too short.
  if (request.args.size() != archive_work_args(request.work)) {
    return core_error_other("archive worker: unreadable request");
  }
  const Handler handler = HANDLERS[static_cast<std::size_t>(request.work)];
  if (session != nullptr) return handler(request.args, held_target, *session);
  // Without a caller's session, the readers opened for this work last only for this call.
  ReadingSession own;
  return handler(request.args, held_target, own);
}

std::optional<CoreError> work_file_not_regular(const ArchiveWorkRequest& request) {
  const std::string path = archive_work_row(request).file(request).path;
  // An empty path or one holding a NUL cannot name a file, so no verdict is given here and the
  // work reports its own failure.
  if (path.empty() || path.find('\0') != std::string::npos) return std::nullopt;
  auto file = File::open_for_read_no_wait(std::filesystem::path(path));
  // Only a failure whose message is exactly the not-a-regular-file text counts; a successful open
  // or any other error leaves the answer to the work itself.
  if (file.ok() || file.error().message() != NOT_A_REGULAR_FILE_TEXT) return std::nullopt;
  return CoreError::other(work_failure_prefix(request) + std::string(NOT_A_REGULAR_FILE_TEXT));
}

}  // namespace tandrel
