// The ZIP side of archive entry access, over libzip.
#include <zip.h>

#include <algorithm>
#include <filesystem>

#include "archive/archive_entries.h"
#include "base/text.h"
#include "platform/file.h"

namespace tandrel {

namespace {

constexpr std::size_t READ_CHUNK_BYTES = 32 * 1024;

std::string zip_code_text(int code) {
  zip_error_t error;
  zip_error_init_with_code(&error, code);
  std::string text = zip_error_strerror(&error);
  zip_error_fini(&error);
  return text;
}

}  // namespace

ZipEntryReader::~ZipEntryReader() {
  if (file_ != nullptr) zip_fclose(file_);
}

Status ZipEntryReader::read_to_end(std::uint64_t limit, std::string& out) {
  char buf[READ_CHUNK_BYTES];
  std::uint64_t taken = 0;
  for (;;) {
    // At the limit, one more byte asked for tells the end of the data (where the CRC is
    // checked) from data that runs on past what the entry declared.
    const std::uint64_t room = limit - taken;
    const std::size_t want =
        room == 0 ? 1 : static_cast<std::size_t>(std::min<std::uint64_t>(room, sizeof buf));
    const zip_int64_t n = zip_fread(file_, buf, want);
    if (n < 0) return core_error_other(zip_file_strerror(file_));
    if (n == 0) return {};
    if (room == 0) return core_error_other(zip_code_text(ZIP_ER_INCONS));
    out.append(buf, static_cast<std::size_t>(n));
    taken += static_cast<std::uint64_t>(n);
  }
}

ZipArchive::~ZipArchive() {
  if (archive_ != nullptr) zip_discard(archive_);
}

Result<ZipArchive> ZipArchive::open(std::string_view path) {
  // open() and libzip would read the path only up to a NUL and open another file.
  if (path.find('\0') != std::string_view::npos) {
    return core_error_other("open failed: file name contained an unexpected NUL byte");
  }
  auto file = File::open_for_read(std::filesystem::path(std::string(path)));
  if (!file.ok()) return core_error_other("open failed: " + file.error().message());
  int code = 0;
  ::zip* archive = zip_fdopen(file->fd(), ZIP_RDONLY, &code);
  if (archive == nullptr) return core_error_other("zip open: " + zip_code_text(code));
  // On success libzip works on its own duplicate and has closed ours.
  file->release();
  return ZipArchive(archive);
}

std::uint64_t ZipArchive::entry_count() const {
  const zip_int64_t n = zip_get_num_entries(archive_, 0);
  return n < 0 ? 0 : static_cast<std::uint64_t>(n);
}

std::string ZipArchive::entry_name(std::uint64_t index) const {
  // Strict: UTF-8 only for entries flagged so, code page 437 for the rest.
  const char* name = zip_get_name(archive_, index, ZIP_FL_ENC_STRICT);
  return name == nullptr ? std::string() : utf8_lossy(name);
}

std::uint64_t ZipArchive::declared_size(std::uint64_t index) const {
  zip_stat_t st;
  zip_stat_init(&st);
  if (zip_stat_index(archive_, index, 0, &st) != 0 || (st.valid & ZIP_STAT_SIZE) == 0) return 0;
  return st.size;
}

Result<ZipEntryReader> ZipArchive::open_entry(std::uint64_t index) {
  zip_file_t* file = zip_fopen_index(archive_, index, 0);
  if (file == nullptr) return core_error_other(zip_error_strerror(zip_get_error(archive_)));
  return ZipEntryReader(file);
}

std::optional<std::uint64_t> ZipArchive::find_exact(std::string_view name) const {
  if (name.find('\0') != std::string_view::npos) return std::nullopt;
  const zip_int64_t index = zip_name_locate(archive_, std::string(name).c_str(), ZIP_FL_ENC_STRICT);
  if (index < 0) return std::nullopt;
  return static_cast<std::uint64_t>(index);
}

Result<std::string> read_zip_entry_bytes(std::string_view path, std::string_view name,
                                         std::uint64_t cap) {
  auto archive = ZipArchive::open(path);
  if (!archive.ok()) return archive.error();
  const std::string wanted = normalize_entry_separators(name);
  const std::string wanted_lower = lower_case_name(wanted);
  const std::uint64_t count = archive->entry_count();
  for (std::uint64_t index = 0; index < count; ++index) {
    auto entry = archive->open_entry(index);
    if (!entry.ok()) continue;  // encrypted or of an unknown method: not a candidate
    const std::string stored_name = archive->entry_name(index);
    const std::string stored = normalize_entry_separators(stored_name);
    if (stored != wanted && lower_case_name(stored) != wanted_lower) continue;
    if (is_directory_name(stored_name)) return core_error_other("entry is a directory");
    const std::uint64_t size = archive->declared_size(index);
    if (size > cap) return core_error_other("entry exceeds size limit");
    std::string bytes;
    bytes.reserve(static_cast<std::size_t>(size));
    Status read = entry->read_to_end(size, bytes);
    if (!read.ok()) return core_error_other("read entry: " + read.error().message());
    return bytes;
  }
  return core_error_other("zip entry not found: " + std::string(name));
}

}  // namespace tandrel
