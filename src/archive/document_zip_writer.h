// archive/document_zip_writer.h: the zip writer the document builders use, over libzip,
// writing to memory. Every entry gets the DOS time 1980-01-01 00:00:00 and no permissions
// or comment; entries come out in the order they were added.
#pragma once
#include <deque>
#include <string>
#include <string_view>

#include "base/result.h"

struct zip;
struct zip_source;

namespace tandrel {

enum class ZipMethod { Stored, Deflate };

class DocumentZipWriter {
 public:
  // Starts an empty archive in memory. Fails with the writer's text.
  static Result<DocumentZipWriter> create();
  DocumentZipWriter(DocumentZipWriter&& other) noexcept;
  DocumentZipWriter& operator=(DocumentZipWriter&&) = delete;
  DocumentZipWriter(const DocumentZipWriter&) = delete;
  DocumentZipWriter& operator=(const DocumentZipWriter&) = delete;
  ~DocumentZipWriter();

  // Adds one entry with its bytes. Fails with the writer's text.
  Status add(std::string_view name, std::string bytes, ZipMethod method);
  // Writes the archive and hands back its bytes; the writer is spent afterwards.
  Result<std::string> finish();

 private:
  DocumentZipWriter(::zip* archive, ::zip_source* target) : archive_(archive), target_(target) {}
  ::zip* archive_;
  ::zip_source* target_;
  std::deque<std::string> data_;  // entry bytes, alive until the archive is written
};

}  // namespace tandrel
