// The ZIP side of archive entry access, over libzip.
#include <zip.h>

#include <cerrno>
#include <algorithm>
#include <filesystem>

#include "archive/archive_entries.h"
#include "base/text.h"
#include "platform/file.h"
#include "platform/os_error.h"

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

// libzip's outcome in the ZIP reader's five forms. The bare library text stays inside the
// forms that carry one.
std::string zip_reader_text(int code, int system_errno) {
  switch (code) {
    case ZIP_ER_NOENT:
      return "specified file not found in archive";
    case ZIP_ER_NOPASSWD:
    case ZIP_ER_ENCRNOTSUPP:
      return "unsupported Zip archive: Password required to decrypt file";
    case ZIP_ER_WRONGPASSWD:
      return "The password provided is incorrect";
    case ZIP_ER_COMPNOTSUPP:
    case ZIP_ER_OPNOTSUPP:
    case ZIP_ER_MULTIDISK:
      return "unsupported Zip archive: " + zip_code_text(code);
    case ZIP_ER_READ:
    case ZIP_ER_SEEK:
    case ZIP_ER_OPEN:
    case ZIP_ER_TELL:
      if (system_errno != 0) return "i/o error: " + os_error_text(system_errno);
      return "i/o error: " + zip_code_text(code);
    case ZIP_ER_MEMORY:
      return "i/o error: " + os_error_text(ENOMEM);
    default:
      return "invalid Zip archive: " + zip_code_text(code);
  }
}

std::string zip_reader_text(zip_error_t* error) {
  const int system_errno =
      zip_error_system_type(error) == ZIP_ET_SYS ? zip_error_code_system(error) : 0;
  return zip_reader_text(zip_error_code_zip(error), system_errno);
}

// The central directory's stored names that hold a NUL, by index. libzip hands names out
// as C strings, so it cannot show them; a damaged directory gives an empty map, libzip
// reporting the damage itself.
constexpr std::uint64_t ZIP_DIRECTORY_SCAN_MAX_BYTES = 64 * 1024 * 1024;

std::uint32_t le(const std::string& b, std::size_t at, int bytes) {
  std::uint32_t v = 0;
  for (int i = bytes - 1; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(b[at + i]);
  return v;
}

std::uint64_t le64(const std::string& b, std::size_t at) {
  return le(b, at, 4) | (static_cast<std::uint64_t>(le(b, at + 4, 4)) << 32);
}

std::string read_at(File& file, std::uint64_t offset, std::size_t size) {
  std::string out(size, '\0');
  std::size_t have = 0;
  while (have < size) {
    auto n = file.pread_some(out.data() + have, size - have, offset + have);
    if (!n.ok() || *n == 0) break;
    have += *n;
  }
  out.resize(have);
  return out;
}

std::map<std::uint64_t, std::string> names_holding_nul(File& file, std::uint64_t length) {
  std::map<std::uint64_t, std::string> found;
  if (length < 22) return found;
  const std::uint64_t tail_size = std::min<std::uint64_t>(length, 65'557);
  const std::string tail = read_at(file, length - tail_size, static_cast<std::size_t>(tail_size));
  if (tail.size() != tail_size) return found;
  std::size_t eocd = std::string::npos;
  for (std::size_t i = tail.size() - 22 + 1; i-- > 0;) {
    if (le(tail, i, 4) == 0x06054b50) {
      eocd = i;
      break;
    }
  }
  if (eocd == std::string::npos) return found;
  std::uint64_t size = le(tail, eocd + 12, 4);
  std::uint64_t offset = le(tail, eocd + 16, 4);
  if ((size == 0xFFFFFFFF || offset == 0xFFFFFFFF) && eocd >= 20 &&
      le(tail, eocd - 20, 4) == 0x07064b50) {
    const std::string record = read_at(file, le64(tail, eocd - 20 + 8), 56);
    if (record.size() != 56 || le(record, 0, 4) != 0x06064b50) return found;
    size = le64(record, 40);
    offset = le64(record, 48);
  }
  if (size > ZIP_DIRECTORY_SCAN_MAX_BYTES || offset > length || size > length - offset)
    return found;
  const std::string dir = read_at(file, offset, static_cast<std::size_t>(size));
  std::size_t at = 0;
  for (std::uint64_t index = 0; at + 46 <= dir.size() && le(dir, at, 4) == 0x02014b50; ++index) {
    const std::size_t name_length = le(dir, at + 28, 2);
    const std::size_t rest = name_length + le(dir, at + 30, 2) + le(dir, at + 32, 2);
    if (rest > dir.size() - at - 46) break;
    const std::string name = dir.substr(at + 46, name_length);
    if (name.find('\0') != std::string::npos) found.emplace(index, utf8_lossy(name));
    at += 46 + rest;
  }
  return found;
}

}  // namespace

ZipEntryReader::~ZipEntryReader() {
  if (file_ != nullptr) zip_fclose(file_);
}

Status ZipEntryReader::read_to_end(std::uint64_t limit, std::string& out) {
  return copy_to(limit, [&out](std::string_view chunk) -> Status {
    out.append(chunk);
    return {};
  });
}

Status ZipEntryReader::read_in_pieces(std::uint64_t limit, std::size_t piece_bytes,
                                      std::string& out) {
  return copy_in_pieces(limit, piece_bytes, [&out](std::string_view chunk) -> Status {
    out.append(chunk);
    return {};
  });
}

Status ZipEntryReader::copy_to(std::uint64_t limit,
                               const std::function<Status(std::string_view)>& sink) {
  return copy_in_pieces(limit, READ_CHUNK_BYTES, sink);
}

Status ZipEntryReader::copy_in_pieces(std::uint64_t limit, std::size_t piece_bytes,
                                      const std::function<Status(std::string_view)>& sink) {
  char buf[READ_CHUNK_BYTES];
  const std::size_t piece = std::clamp<std::size_t>(piece_bytes, 1, sizeof buf);
  std::uint64_t taken = 0;
  for (;;) {
    // At the limit, one more byte asked for tells the end of the data (where the CRC is
    // checked) from data that runs on past what the entry declared.
    const std::uint64_t room = limit - taken;
    const std::size_t want =
        room == 0 ? 1 : static_cast<std::size_t>(std::min<std::uint64_t>(room, piece));
    const zip_int64_t n = zip_fread(file_, buf, want);
    if (n < 0) {
      zip_error_t* error = zip_file_get_error(file_);
      if (zip_error_code_zip(error) == ZIP_ER_CRC) return core_error_other("Invalid checksum");
      return core_error_other(zip_file_strerror(file_));
    }
    if (n == 0) return {};
    if (room == 0) return core_error_other(zip_code_text(ZIP_ER_INCONS));
    Status written = sink(std::string_view(buf, static_cast<std::size_t>(n)));
    if (!written.ok()) return written;
    taken += static_cast<std::uint64_t>(n);
  }
}

ZipArchive::~ZipArchive() {
  if (archive_ != nullptr) zip_discard(archive_);
}

Result<ZipArchive> ZipArchive::open(std::string_view path, std::string_view file_prefix,
                                    std::string_view archive_prefix) {
  // open() and libzip would read the path only up to a NUL and open another file.
  if (path.find('\0') != std::string_view::npos) {
    return core_error_other(std::string(file_prefix) +
                            "file name contained an unexpected NUL byte");
  }
  auto file = File::open_for_read(std::filesystem::path(std::string(path)));
  if (!file.ok()) return core_error_other(std::string(file_prefix) + file.error().message());
  auto length = file_length(std::filesystem::path(std::string(path)));
  std::map<std::uint64_t, std::string> nul_names =
      names_holding_nul(*file, length.ok() ? *length : 0);
  int code = 0;
  ::zip* archive = zip_fdopen(file->fd(), ZIP_RDONLY, &code);
  if (archive == nullptr) {
    return core_error_other(std::string(archive_prefix) + zip_reader_text(code, 0));
  }
  // On success libzip works on its own duplicate and has closed ours.
  file->release();
  return ZipArchive(archive, std::move(nul_names));
}

std::uint64_t ZipArchive::entry_count() const {
  const zip_int64_t n = zip_get_num_entries(archive_, 0);
  return n < 0 ? 0 : static_cast<std::uint64_t>(n);
}

std::string ZipArchive::entry_name(std::uint64_t index) const {
  const auto raw = nul_names_.find(index);
  if (raw != nul_names_.end()) return raw->second;
  // The zip tools of Linux and macOS store UTF-8 names without the UTF-8 flag, so bytes
  // that read as UTF-8 are taken as they stand, flagged or not.
  const char* stored = zip_get_name(archive_, index, ZIP_FL_ENC_RAW);
  if (stored == nullptr) return std::string();
  if (is_valid_utf8(stored)) return stored;
  return strict_name(index);
}

std::string ZipArchive::strict_name(std::uint64_t index) const {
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
  if (file == nullptr) return core_error_other(zip_reader_text(zip_get_error(archive_)));
  return ZipEntryReader(file);
}

std::optional<std::uint64_t> ZipArchive::find_exact(std::string_view name) const {
  if (name.find('\0') != std::string_view::npos) return std::nullopt;
  // A walk over entry_name rather than libzip's name index: the index holds libzip's own
  // guess of each name, which differs from entry_name for some names, and every name the
  // listings give must find its entry.
  const std::uint64_t count = entry_count();
  for (std::uint64_t index = 0; index < count; ++index) {
    if (entry_name(index) == name) return index;
  }
  // Unflagged UTF-8 names used to be listed as code page 437, and preview files written
  // then hold those forms.
  for (std::uint64_t index = 0; index < count; ++index) {
    if (nul_names_.count(index) == 0 && strict_name(index) == name) return index;
  }
  return std::nullopt;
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
