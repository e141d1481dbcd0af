/*
 * Builds a zip archive entirely in memory through libzip. create() makes an empty buffer source,
 * keeps a second reference to it, and opens an archive that truncates into it. add() parks each
 * entry's bytes in the writer's deque, where libzip reads them only when the archive is closed,
 * and sets the entry's compression and a fixed DOS time. finish() closes the archive, which writes
 * everything into the buffer, then reads the buffer back through the kept reference. add() must
 * not follow finish(), because finish() leaves no archive handle to add to.
 */
#include "archive/document_zip_writer.h"

#include <zip.h>

#include <utility>

namespace tandrel {

namespace {

// DOS date 0x0021 (1980-01-01), time 0.
constexpr zip_uint16_t ENTRY_DOS_DATE = 0x0021;
constexpr zip_uint16_t ENTRY_DOS_TIME = 0;

std::string error_text(zip_error_t* error) { return zip_error_strerror(error); }

}  // namespace

Result<DocumentZipWriter> DocumentZipWriter::create() {
  zip_error_t error;
  zip_error_init(&error);
  // A null pointer with length 0 gives an empty buffer that the archive grows as it writes.
  zip_source_t* target = zip_source_buffer_create(nullptr, 0, 0, &error);
  if (target == nullptr) {
    CoreError failure = core_error_other(error_text(&error));
    zip_error_fini(&error);
    return failure;
  }
  // The archive handle takes one reference; this one keeps the bytes readable after close.
  zip_source_keep(target);
  zip_t* archive = zip_open_from_source(target, ZIP_TRUNCATE, &error);
  if (archive == nullptr) {
    CoreError failure = core_error_other(error_text(&error));
    zip_error_fini(&error);
    // The failed open took no reference, so two frees are needed: one for the reference from
    // creation and one for the reference from zip_source_keep.
    zip_source_free(target);
    zip_source_free(target);
    return failure;
  }
  zip_error_fini(&error);
  return DocumentZipWriter(archive, target);
}

DocumentZipWriter::DocumentZipWriter(DocumentZipWriter&& other) noexcept
    : archive_(other.archive_), target_(other.target_), data_(std::move(other.data_)) {
  // Nulling both handles keeps the moved-from destructor from discarding the archive or freeing
  // the buffer a second time.
  other.archive_ = nullptr;
  other.target_ = nullptr;
}

DocumentZipWriter::~DocumentZipWriter() {
  if (archive_ != nullptr) zip_discard(archive_);
  if (target_ != nullptr) zip_source_free(target_);
}

Status DocumentZipWriter::add(std::string_view name, std::string bytes, ZipMethod method) {
  // A deque's emplace_back never moves its existing elements, so the pointers handed to earlier
  // entries stay valid until zip_close reads them.
  const std::string& data = data_.emplace_back(std::move(bytes));
  // The last argument 0 tells libzip not to free the data, which stays owned by data_.
  zip_source_t* source = zip_source_buffer(archive_, data.data(), data.size(), 0);
  if (source == nullptr) return core_error_other(zip_error_strerror(zip_get_error(archive_)));
  const zip_int64_t index = zip_file_add(archive_, std::string(name).c_str(), source, 0);
  if (index < 0) {
    // A source the archive did not take must be freed by the caller.
    zip_source_free(source);
    return core_error_other(zip_error_strerror(zip_get_error(archive_)));
  }
  const auto at = static_cast<zip_uint64_t>(index);
  const zip_int32_t compression = method == ZipMethod::Stored ? ZIP_CM_STORE : ZIP_CM_DEFLATE;
  if (zip_set_file_compression(archive_, at, compression, 0) != 0 ||
      zip_file_set_dostime(archive_, at, ENTRY_DOS_TIME, ENTRY_DOS_DATE, 0) != 0) {
    return core_error_other(zip_error_strerror(zip_get_error(archive_)));
  }
  return {};
}

Result<std::string> DocumentZipWriter::finish() {
  // On failure archive_ stays set, so the destructor discards the archive.
  if (zip_close(archive_) != 0) {
    CoreError failure = core_error_other(zip_error_strerror(zip_get_error(archive_)));
    return failure;
  }
  // A successful close frees the handle, so it is cleared to keep the destructor from discarding
  // it again.
  archive_ = nullptr;
  zip_stat_t st;
  zip_stat_init(&st);
  // The stat gives the written length, and the open makes the buffer readable from its start.
  if (zip_source_stat(target_, &st) != 0 || zip_source_open(target_) != 0) {
    return core_error_other(zip_error_strerror(zip_source_error(target_)));
  }
  std::string bytes(static_cast<std::size_t>(st.size), '\0');
  const zip_int64_t n = zip_source_read(target_, bytes.data(), bytes.size());
  // A short read counts as a failure, just like an error.
  const bool complete = n >= 0 && static_cast<zip_uint64_t>(n) == st.size;
  // The error text is taken before the source is closed.
  std::string failure = complete ? std::string() : zip_error_strerror(zip_source_error(target_));
  zip_source_close(target_);
  if (!complete) return core_error_other(failure);
  return bytes;
}

}  // namespace tandrel
