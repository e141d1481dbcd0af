/*
 * Holds one file's zip and one archive reader open across calls, each opened lazily on first
 * request and reused afterwards. Every accessor first checks the path through same_file, which
 * binds the session to the first path it is given.
 */
#include "readers/reading_session.h"

namespace tandrel {

namespace {

bool same_texts(const ReaderTexts& a, const ReaderTexts& b) {
  return a.file_open == b.file_open && a.archive_open == b.archive_open && a.entry == b.entry &&
         a.visitor == b.visitor && a.headers_as_processing == b.headers_as_processing;
}

}  // namespace

Status ReadingSession::same_file(std::string_view path) {
  // The first path is kept even if the opening that follows fails, so later calls must name the
  // same file.
  if (!path_) {
    path_ = std::string(path);
    return {};
  }
  if (*path_ != path) return core_error_other("a reading session reads one file");
  return {};
}

Result<ZipArchive*> ReadingSession::zip(std::string_view path) {
  Status same = same_file(path);
  if (!same.ok()) return same.error();
  if (!zip_) {
    auto opened = ZipArchive::open(path);
    if (!opened.ok()) return opened.error();
    zip_.emplace(std::move(opened.value()));
  }
  return &*zip_;
}

Result<ArchiveReader*> ReadingSession::archive(ArchiveFormat format, std::string_view path,
                                               const ReaderTexts& texts) {
  Status same = same_file(path);
  if (!same.ok()) return same.error();
  // A reader opened for another format or other texts is dropped, but its starts are first added
  // to earlier_starts_ so archive_starts keeps counting them.
  if (archive_ && (archive_format_ != format || !same_texts(archive_texts_, texts))) {
    earlier_starts_ += archive_->starts();
    archive_.reset();
  }
  if (!archive_) {
    auto opened = open_archive_reader(format, path, texts);
    if (!opened.ok()) return opened.error();
    archive_ = std::move(opened.value());
    archive_format_ = format;
    archive_texts_ = texts;
  }
  return archive_.get();
}

std::uint64_t ReadingSession::archive_starts() const {
  return earlier_starts_ + (archive_ ? archive_->starts() : 0);
}

}  // namespace tandrel
