// readers/reading_session.h: the readers a worker child keeps open for its one file between
// the works of a reading session (archive/archive_sessions.h), so that the next page of a book
// is read without opening the file and reading its directory again, and a solid archive's
// decoder goes on from where the last page left it. A work outside a session has a session
// of its own, dropped when the work ends, so every route reads through one.
//
// A session reads one file: asked for another path, it fails and opens nothing. What it holds
// is only what the readers hold between two calls (an archive's directory, a stream reader's
// place and decoder); a failed opening is not kept, and the work that met it ends the session.
#pragma once
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "archive/archive_entries.h"
#include "base/result.h"
#include "readers/archive_entries_zip.h"
#include "readers/archive_reader.h"

namespace tandrel {

class ReadingSession {
 public:
  ReadingSession() = default;
  ReadingSession(const ReadingSession&) = delete;
  ReadingSession& operator=(const ReadingSession&) = delete;

  // The file as a zip, opened at the first call with ZipArchive::open's default texts and
  // failures, the same archive at every later call.
  Result<ZipArchive*> zip(std::string_view path);
  // The file as an archive of format read with texts (open_archive_reader's failures),
  // opened at the first call for that format and those texts and kept while they are asked.
  Result<ArchiveReader*> archive(ArchiveFormat format, std::string_view path,
                                 const ReaderTexts& texts);

  // How often the session's archive readers have started at the first entry: each opening,
  // and each return to an entry behind the place a stream reader stood.
  std::uint64_t archive_starts() const;

 private:
  Status same_file(std::string_view path);
  std::optional<std::string> path_;
  std::optional<ZipArchive> zip_;
  std::unique_ptr<ArchiveReader> archive_;
  ArchiveFormat archive_format_ = ArchiveFormat::Zip;
  ReaderTexts archive_texts_;
  // The starts of readers the session has replaced.
  std::uint64_t earlier_starts_ = 0;
};

}  // namespace tandrel
