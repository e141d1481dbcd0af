// The ZIP side of archive entry access, over libzip.
#include <zip.h>

#include <cerrno>
#include <algorithm>
#include <filesystem>

#include "base/text.h"
#include "platform/file.h"
#include "platform/os_error.h"
#include "readers/archive_entries_zip.h"
#include "readers/archive_entries_zip_methods.h"
#include "readers/archive_stored_names.h"
#include "readers/zip_directory.h"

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

// libzip's view of a zip file in which the central directory records whose names libzip
// would refuse under the UTF-8 flag have that flag cleared, and a signature inside a name
// that libzip would take for a record has a byte masked; every other byte is the file's.
// libzip then reads those names as bytes and the rest of the archive as it is.
struct FlagClearedSource {
  File file;
  std::uint64_t length = 0;
  std::uint64_t position = 0;
  std::vector<std::uint64_t> flag_offsets;  // in file order; the flag sits in the high byte
  std::vector<std::uint64_t> masked_offsets;
  zip_error_t error;
};

void clear_utf8_flags(const FlagClearedSource& source, char* data, std::size_t size) {
  const std::uint64_t begin = source.position;
  for (std::uint64_t flags_at : source.flag_offsets) {
    const std::uint64_t high = flags_at + 1;
    if (high >= begin && high - begin < size) data[high - begin] &= ~0x08;
  }
  for (std::uint64_t masked : source.masked_offsets) {
    if (masked >= begin && masked - begin < size) data[masked - begin] = ZIP_MASKED_BYTE;
  }
}

zip_int64_t flag_cleared_source(void* userdata, void* data, zip_uint64_t len,
                                zip_source_cmd_t cmd) {
  auto* source = static_cast<FlagClearedSource*>(userdata);
  switch (cmd) {
    case ZIP_SOURCE_OPEN:
      source->position = 0;
      return 0;
    case ZIP_SOURCE_READ: {
      if (source->position >= source->length) return 0;
      const auto want =
          static_cast<std::size_t>(std::min<std::uint64_t>(len, source->length - source->position));
      auto n = source->file.pread_some(static_cast<char*>(data), want, source->position);
      if (!n.ok()) {
        zip_error_set(&source->error, ZIP_ER_READ, EIO);
        return -1;
      }
      clear_utf8_flags(*source, static_cast<char*>(data), *n);
      source->position += *n;
      return static_cast<zip_int64_t>(*n);
    }
    case ZIP_SOURCE_CLOSE:
      return 0;
    case ZIP_SOURCE_STAT: {
      auto* st = ZIP_SOURCE_GET_ARGS(zip_stat_t, data, len, &source->error);
      if (st == nullptr) return -1;
      zip_stat_init(st);
      st->size = source->length;
      st->valid |= ZIP_STAT_SIZE;
      return sizeof(zip_stat_t);
    }
    case ZIP_SOURCE_ERROR:
      return zip_error_to_data(&source->error, data, len);
    case ZIP_SOURCE_FREE:
      zip_error_fini(&source->error);
      delete source;
      return 0;
    case ZIP_SOURCE_SEEK: {
      const zip_int64_t to = zip_source_seek_compute_offset(source->position, source->length, data,
                                                            len, &source->error);
      if (to < 0) return -1;
      source->position = static_cast<std::uint64_t>(to);
      return 0;
    }
    case ZIP_SOURCE_TELL:
      return static_cast<zip_int64_t>(source->position);
    case ZIP_SOURCE_ACCEPT_EMPTY:
      return 0;  // as for a file: an empty one is no archive
    case ZIP_SOURCE_SUPPORTS:
      return zip_source_make_command_bitmap(ZIP_SOURCE_OPEN, ZIP_SOURCE_READ, ZIP_SOURCE_CLOSE,
                                            ZIP_SOURCE_STAT, ZIP_SOURCE_ERROR, ZIP_SOURCE_FREE,
                                            ZIP_SOURCE_SEEK, ZIP_SOURCE_TELL, ZIP_SOURCE_SUPPORTS,
                                            ZIP_SOURCE_ACCEPT_EMPTY, -1);
    default:
      zip_error_set(&source->error, ZIP_ER_OPNOTSUPP, 0);
      return -1;
  }
}

// Opens the archive from file; the records at flag_offsets are read with their UTF-8 flag
// cleared, the bytes at masked_offsets masked. Fails with the ZIP reader's text.
Result<::zip*> open_zip(File file, std::uint64_t length, std::vector<std::uint64_t> flag_offsets,
                        std::vector<std::uint64_t> masked_offsets) {
  if (flag_offsets.empty() && masked_offsets.empty()) {
    int code = 0;
    ::zip* archive = zip_fdopen(file.fd(), ZIP_RDONLY, &code);
    if (archive == nullptr) return core_error_other(zip_reader_text(code, 0));
    // On success libzip works on its own duplicate and has closed ours.
    file.release();
    return archive;
  }
  auto* source = new FlagClearedSource{
      std::move(file), length, 0, std::move(flag_offsets), std::move(masked_offsets), {}};
  zip_error_init(&source->error);
  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* zs = zip_source_function_create(flag_cleared_source, source, &error);
  if (zs == nullptr) {
    zip_error_fini(&source->error);
    delete source;
    const std::string text = zip_reader_text(&error);
    zip_error_fini(&error);
    return core_error_other(text);
  }
  ::zip* archive = zip_open_from_source(zs, ZIP_RDONLY, &error);
  if (archive == nullptr) {
    zip_source_free(zs);  // frees source too
    const std::string text = zip_reader_text(&error);
    zip_error_fini(&error);
    return core_error_other(text);
  }
  zip_error_fini(&error);
  return archive;
}

std::optional<std::string> libzip_name(::zip* archive, std::uint64_t index) {
  const char* name = zip_get_name(archive, index, ZIP_FL_ENC_RAW);
  if (name == nullptr) return std::nullopt;
  return std::string(name);
}

// Whether libzip read this directory: as many entries, each with the name libzip makes of
// the record's (each NUL a space).
bool libzip_read(::zip* archive, const ZipDirectoryScan& scan, std::uint64_t count) {
  if (scan.records.size() != count) return false;
  for (std::uint64_t index = 0; index < count; ++index) {
    const StoredNameVerdict verdict =
        judge_stored_name(libzip_name(archive, index), {libzip_sees(scan.records[index]), {}},
                          LibraryNameForm::NulAsSpace);
    if (!verdict.proven()) return false;
  }
  return true;
}

// The directories libzip may have read: those that say what libzip says.
std::vector<const ZipDirectoryScan*> directories_libzip_read(
    ::zip* archive, const std::vector<ZipDirectoryScan>& scans) {
  const zip_int64_t entries = zip_get_num_entries(archive, 0);
  const std::uint64_t count = entries < 0 ? 0 : static_cast<std::uint64_t>(entries);
  std::vector<const ZipDirectoryScan*> read;
  for (const ZipDirectoryScan& scan : scans) {
    if (libzip_read(archive, scan, count)) read.push_back(&scan);
  }
  return read;
}

}  // namespace

ZipStoredNames::ZipStoredNames(::zip* archive, const std::vector<const ZipDirectoryScan*>& read) {
  // The names of the directories libzip may have read stand for an entry only where they all
  // give the same one.
  if (read.empty()) {
    all_unproven_ = "the zip central directory libzip read could not be found";
    return;
  }
  const std::uint64_t count = read.front()->records.size();
  for (std::uint64_t index = 0; index < count; ++index) {
    const ZipDirectoryRecord& record = read.front()->records[index];
    StoredNameReading reading;
    reading.unproven =
        "zip central directories libzip may read disagree on entry " + std::to_string(index);
    const bool agreed = std::all_of(read.begin(), read.end(), [&](const ZipDirectoryScan* scan) {
      return scan->records[index].stored_name == record.stored_name &&
             scan->records[index].masked_at == record.masked_at;
    });
    if (agreed) reading.name = libzip_sees(record);
    StoredNameVerdict verdict = judge_stored_name(libzip_name(archive, index), std::move(reading),
                                                  LibraryNameForm::NulAsSpace);
    if (!verdict.proven()) {
      unproven_.emplace(index, std::move(verdict.problem));
    } else if (record.refused_flags_at || record.masked_at ||
               record.stored_name.find('\0') != std::string::npos) {
      // libzip cannot give these as they are stored.
      own_.emplace(index, utf8_lossy(record.stored_name));
    }
  }
}

const std::string* ZipStoredNames::own_name(std::uint64_t index) const {
  const auto own = own_.find(index);
  return own == own_.end() ? nullptr : &own->second;
}

std::string ZipStoredNames::problem(std::uint64_t index) const {
  if (!all_unproven_.empty()) return all_unproven_;
  const auto unproven = unproven_.find(index);
  return unproven == unproven_.end() ? std::string() : unproven->second;
}

ZipEntryReader::ZipEntryReader(::zip_file* file, std::uint64_t declared)
    : file_(file), declared_(declared) {}

ZipEntryReader::ZipEntryReader(std::unique_ptr<ZipOtherMethodStream> other, std::uint64_t declared)
    : other_(std::move(other)), declared_(declared) {}

ZipEntryReader::ZipEntryReader(ZipEntryReader&& other) noexcept
    : file_(other.file_), other_(std::move(other.other_)), declared_(other.declared_) {
  other.file_ = nullptr;
}

ZipEntryReader::~ZipEntryReader() {
  if (file_ != nullptr) zip_fclose(file_);
}

Result<std::size_t> ZipEntryReader::read_some(char* buf, std::size_t n) {
  if (other_) return other_->read(buf, n);
  const zip_int64_t got = zip_fread(file_, buf, n);
  if (got < 0) {
    zip_error_t* error = zip_file_get_error(file_);
    if (zip_error_code_zip(error) == ZIP_ER_CRC) return core_error_other("Invalid checksum");
    return core_error_other(zip_file_strerror(file_));
  }
  return static_cast<std::size_t>(got);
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
    auto n = read_some(buf, want);
    if (!n.ok()) return n.error();
    if (*n == 0) {
      // The data ended: cut short of its declared size it is damage, whatever the CRC of
      // the bytes that came says (bsdtar and 7z refuse it so).
      if (taken < declared_ && taken < limit) return core_error_other(ENTRY_DATA_SHORT);
      return {};
    }
    if (room == 0) return core_error_other(zip_code_text(ZIP_ER_INCONS));
    Status written = sink(std::string_view(buf, *n));
    if (!written.ok()) return written;
    taken += *n;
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
  const std::uint64_t size = length.ok() ? *length : 0;
  const std::vector<ZipDirectoryScan> scans = scan_zip_directory(
      size, [&file](std::uint64_t offset, std::size_t n) { return file->pread_up_to(offset, n); });
  // libzip takes the descriptor over; the local headers and the entries libarchive reads
  // go through a copy.
  File own = file->duplicate();
  if (!own.is_open()) return core_error_other(std::string(file_prefix) + last_os_error_text());
  auto archive =
      open_zip(std::move(file.value()), size, refused_flag_offsets(scans), masked_offsets(scans));
  if (!archive.ok()) {
    return core_error_other(std::string(archive_prefix) + archive.error().message());
  }
  const std::vector<const ZipDirectoryScan*> read = directories_libzip_read(*archive, scans);
  ZipStoredNames names(*archive, read);
  ZipLocalHeaders local = read_zip_local_headers(
      read, [&own](std::uint64_t offset, std::size_t n) { return own.pread_up_to(offset, n); });
  ZipArchive opened(*archive, std::move(names), std::move(local), std::move(own));
  if (const auto& overlap = opened.local_.overlap) {
    // Each byte would be written once per entry that takes it: a small file could fill the
    // disk. Found before any entry is read.
    const auto named = [&](std::uint64_t index) {
      return "entry " + std::to_string(index) + " \"" + opened.entry_name(index) + "\"";
    };
    return core_error_other(
        std::string(archive_prefix) + "invalid Zip archive: " + named(overlap->first) + " and " +
        named(overlap->second) + " share data (overlapped components, possible zip bomb)");
  }
  return opened;
}

std::uint64_t ZipArchive::entry_count() const {
  const zip_int64_t n = zip_get_num_entries(archive_, 0);
  return n < 0 ? 0 : static_cast<std::uint64_t>(n);
}

std::string ZipArchive::entry_name(std::uint64_t index) const {
  if (const std::string* own = names_.own_name(index)) return *own;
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

bool ZipArchive::is_directory(std::uint64_t index) const {
  if (is_directory_name(entry_name(index))) return true;
  zip_uint8_t host = 0;
  zip_uint32_t attributes = 0;
  if (zip_file_get_external_attributes(archive_, index, 0, &host, &attributes) != 0) return false;
  constexpr zip_uint32_t MODE_TYPE = 0170000;
  constexpr zip_uint32_t MODE_DIRECTORY = 0040000;
  constexpr zip_uint32_t MSDOS_DIRECTORY = 0x10;
  const zip_uint32_t mode = attributes >> 16;
  if (host == ZIP_OPSYS_UNIX && mode != 0) return (mode & MODE_TYPE) == MODE_DIRECTORY;
  return (attributes & MSDOS_DIRECTORY) != 0;
}

std::uint64_t ZipArchive::declared_size(std::uint64_t index) const {
  zip_stat_t st;
  zip_stat_init(&st);
  if (zip_stat_index(archive_, index, 0, &st) != 0 || (st.valid & ZIP_STAT_SIZE) == 0) return 0;
  return st.size;
}

Result<ZipEntryReader> ZipArchive::open_entry(std::uint64_t index) {
  // Read only as the local header and the central record say together.
  if (const auto problem = local_.problems.find(index); problem != local_.problems.end()) {
    return core_error_other(zip_reader_text(ZIP_ER_INCONS, 0) + ": " + problem->second);
  }
  zip_file_t* file = zip_fopen_index(archive_, index, 0);
  if (file != nullptr) return ZipEntryReader(file, declared_size(index));
  zip_error_t* error = zip_get_error(archive_);
  const std::optional<ZipLocalEntry> local =
      index < local_.entries.size() ? local_.entries[index] : std::nullopt;
  zip_stat_t st;
  zip_stat_init(&st);
  constexpr zip_uint64_t NEEDED =
      ZIP_STAT_COMP_SIZE | ZIP_STAT_SIZE | ZIP_STAT_CRC | ZIP_STAT_COMP_METHOD;
  if (zip_error_code_zip(error) != ZIP_ER_COMPNOTSUPP || !local ||
      zip_stat_index(archive_, index, 0, &st) != 0 || (st.valid & NEEDED) != NEEDED ||
      !other_zip_method(st.comp_method)) {
    return core_error_other(zip_reader_text(error));
  }
  ZipOtherMethodEntry entry;
  entry.data_at = local->data_at;
  entry.compressed_size = st.comp_size;
  entry.size = st.size;
  entry.crc = st.crc;
  entry.method = st.comp_method;
  entry.flags = local->flags;
  entry.version_needed = local->version_needed;
  return ZipEntryReader(std::make_unique<ZipOtherMethodStream>(file_, entry), st.size);
}

std::optional<std::uint64_t> ZipArchive::find_exact(std::string_view name) const {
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
    if (names_.own_name(index) == nullptr && strict_name(index) == name) return index;
  }
  return std::nullopt;
}

Result<std::string> read_zip_entry_bytes(std::string_view path, std::string_view name,
                                         std::uint64_t cap) {
  auto archive = ZipArchive::open(path);
  if (!archive.ok()) return archive.error();
  return read_zip_entry_bytes(*archive, name, cap);
}

Result<std::string> read_zip_entry_bytes(ZipArchive& archive, std::string_view name,
                                         std::uint64_t cap) {
  const std::string wanted = normalize_entry_separators(name);
  const std::string wanted_lower = lower_case_name(wanted);
  const std::uint64_t count = archive.entry_count();
  for (std::uint64_t index = 0; index < count; ++index) {
    const std::string stored = normalize_entry_separators(archive.entry_name(index));
    if (stored != wanted && lower_case_name(stored) != wanted_lower) continue;
    auto entry = archive.open_entry(index);
    if (!entry.ok()) {
      // Damage is damage; an entry that is encrypted or of an unknown method is no candidate.
      if (archive.local_header_problem(index)) {
        return core_error_other("read entry: " + entry.error().message());
      }
      continue;
    }
    if (archive.is_directory(index)) return core_error_other("entry is a directory");
    const std::uint64_t size = archive.declared_size(index);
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
