// RAR access over libarchive, with its outcomes told in the RAR library's result codes.
#include "archive/archive_rar.h"

#include <archive.h>
#include <archive_entry.h>

#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <vector>

#include "base/text.h"
#include "platform/thread_locale.h"

namespace tandrel {

namespace {

constexpr std::size_t RAR_READ_BLOCK_BYTES = 64 * 1024;

bool contains(std::string_view text, std::string_view part) {
  return text.find(part) != std::string_view::npos;
}

// The walks of our own over the file headers, for what libarchive does not tell: whether an
// entry is encrypted and which CRC-32 its data must match.
constexpr std::uint64_t RAR5_MAX_HEADER_BYTES = 2 * 1024 * 1024;
constexpr std::size_t RAR5_SIGNATURE_BYTES = 8;
constexpr std::size_t RAR4_SIGNATURE_BYTES = 7;
constexpr std::string_view RAR5_SIGNATURE("Rar!\x1A\x07\x01\x00", RAR5_SIGNATURE_BYTES);
constexpr std::string_view RAR4_SIGNATURE("Rar!\x1A\x07\x00", RAR4_SIGNATURE_BYTES);

struct Rar5Cursor {
  std::string_view bytes;
  std::size_t at = 0;
  bool failed = false;
  std::uint64_t vint() {
    std::uint64_t value = 0;
    for (int shift = 0; shift < 64; shift += 7) {
      if (at >= bytes.size()) break;
      const auto byte = static_cast<unsigned char>(bytes[at++]);
      value |= static_cast<std::uint64_t>(byte & 0x7F) << shift;
      if ((byte & 0x80) == 0) return value;
    }
    failed = true;
    return 0;
  }
  std::uint32_t u32() {
    if (bytes.size() - std::min(at, bytes.size()) < 4) {
      failed = true;
      return 0;
    }
    std::uint32_t value = 0;
    for (int i = 3; i >= 0; --i) value = (value << 8) | static_cast<unsigned char>(bytes[at + i]);
    at += 4;
    return value;
  }
};

std::uint32_t le32(const char* p) {
  std::uint32_t value = 0;
  for (int i = 3; i >= 0; --i) value = (value << 8) | static_cast<unsigned char>(p[i]);
  return value;
}

std::uint16_t le16(const char* p) {
  return static_cast<std::uint16_t>(static_cast<unsigned char>(p[0]) |
                                    (static_cast<unsigned char>(p[1]) << 8));
}

// True when a file header's extra area holds a file encryption record.
bool rar5_extra_has_encryption(std::string_view extra) {
  Rar5Cursor cursor{extra};
  while (cursor.at < extra.size()) {
    const std::uint64_t size = cursor.vint();
    if (cursor.failed || size == 0 || size > extra.size() - cursor.at) return false;
    const std::size_t next = cursor.at + static_cast<std::size_t>(size);
    if (cursor.vint() == 1 && !cursor.failed) return true;
    cursor.at = next;
  }
  return false;
}

// The fields of a RAR 5 file header after its data size: file flags, unpacked size,
// attributes, then the time and the data CRC when the flags say so.
RarStoredFile rar5_stored_file(Rar5Cursor& cursor, std::uint64_t header_flags,
                               std::string_view extra) {
  RarStoredFile file;
  file.encrypted = rar5_extra_has_encryption(extra);
  const std::uint64_t file_flags = cursor.vint();
  file.directory = (file_flags & 0x01) != 0;
  file.unpacked_size = cursor.vint();
  (void)cursor.vint();                               // attributes
  if ((file_flags & 0x02) != 0) (void)cursor.u32();  // modification time
  if ((file_flags & 0x04) != 0) {
    const std::uint32_t crc = cursor.u32();
    // Data continued from or into another volume is not whole here.
    if (!cursor.failed && (header_flags & 0x18) == 0) file.crc = crc;
  }
  if (cursor.failed) {
    file.crc.reset();
    return file;
  }
  (void)cursor.vint();  // compression information
  (void)cursor.vint();  // host system
  const std::uint64_t name_size = cursor.vint();
  if (!cursor.failed &&
      name_size <= cursor.bytes.size() - std::min(cursor.at, cursor.bytes.size())) {
    file.name = utf8_lossy(cursor.bytes.substr(cursor.at, static_cast<std::size_t>(name_size)));
  }
  return file;
}

void scan_rar5(File& file, std::vector<RarStoredFile>& entries, bool& headers_encrypted) {
  std::uint64_t offset = RAR5_SIGNATURE_BYTES;
  char head[16];
  for (;;) {
    auto n = file.pread_some(head, sizeof head, offset);
    if (!n.ok() || *n < 5) return;
    Rar5Cursor prefix{std::string_view(head, *n), 4};
    const std::uint64_t size = prefix.vint();
    if (prefix.failed || size == 0 || size > RAR5_MAX_HEADER_BYTES) return;
    const std::uint64_t start = offset + prefix.at;
    std::string header(static_cast<std::size_t>(size), '\0');
    auto got = file.pread_some(header.data(), header.size(), start);
    if (!got.ok() || *got != header.size()) return;
    Rar5Cursor cursor{header};
    const std::uint64_t type = cursor.vint();
    const std::uint64_t flags = cursor.vint();
    const std::uint64_t extra = (flags & 0x01) != 0 ? cursor.vint() : 0;
    const std::uint64_t data = (flags & 0x02) != 0 ? cursor.vint() : 0;
    if (cursor.failed || extra > header.size()) return;
    if (type == 4) {
      headers_encrypted = true;
      return;
    }
    if (type == 2) {
      entries.push_back(rar5_stored_file(
          cursor, flags,
          std::string_view(header).substr(header.size() - static_cast<std::size_t>(extra))));
    }
    if (type == 5) return;
    const std::uint64_t next = start + size;
    if (next < start || data > UINT64_MAX - next) return;
    offset = next + data;
  }
}

// A RAR 4 name field. Without the Unicode flag, or when the field holds no zero byte, it is
// the name's bytes. Otherwise an ASCII stand-in ends at the first zero byte and the UTF-16
// name follows, encoded: one high byte shared by the units, then flag bytes, each giving
// the kind of the next four units, two bits each from the top: 0 a low byte with high byte
// 0, 1 a low byte with the shared high byte, 2 both bytes (low first), 3 a run of units
// copied from the stand-in (a length byte, and when its top bit is set a correction added
// to each byte, with the shared high byte). The decoding stops where the field ends.
std::string rar4_stored_name(std::string_view field, bool unicode) {
  const std::size_t stand_in = field.find('\0');
  std::string name;
  if (!unicode || stand_in == std::string_view::npos) {
    name = utf8_lossy(field);
  } else {
    std::vector<std::uint16_t> units;
    std::size_t at = stand_in + 1;
    const auto byte = [&](std::size_t i) -> std::uint16_t {
      return i < field.size() ? static_cast<unsigned char>(field[i]) : 0;
    };
    const std::uint16_t high = byte(at++);
    unsigned flag_bits = 0;
    std::uint16_t flags = 0;
    while (at < field.size() && units.size() < field.size()) {
      if (flag_bits == 0) {
        flags = byte(at++);
        flag_bits = 8;
      }
      flag_bits -= 2;
      switch ((flags >> flag_bits) & 3) {
        case 0:
          units.push_back(byte(at++));
          break;
        case 1:
          units.push_back(static_cast<std::uint16_t>((high << 8) | byte(at++)));
          break;
        case 2:
          units.push_back(static_cast<std::uint16_t>(byte(at) | (byte(at + 1) << 8)));
          at += 2;
          break;
        default: {
          const std::uint16_t length = byte(at++);
          std::uint16_t correction = 0;
          std::uint16_t run_high = 0;
          if ((length & 0x80) != 0) {
            correction = byte(at++);
            run_high = high;
          }
          for (unsigned n = (length & 0x7F) + 2u; n > 0 && units.size() < field.size(); --n) {
            const std::uint16_t low = (byte(units.size()) + correction) & 0xFF;
            units.push_back(static_cast<std::uint16_t>((run_high << 8) | low));
          }
          break;
        }
      }
    }
    name = utf16_to_utf8_lossy(units);
  }
  std::replace(name.begin(), name.end(), '\\', '/');
  return name;
}

// RAR 4 blocks: CRC16, type, flags, header size, then for file headers the packed size,
// unpacked size, host, data CRC-32, time, version, method, name size and attributes (and the
// high halves of both sizes when flag 0x100 is set).
constexpr std::uint8_t RAR4_FILE_HEAD = 0x74;
constexpr std::uint8_t RAR4_NEWSUB_HEAD = 0x7A;
constexpr std::uint8_t RAR4_END_HEAD = 0x7B;
constexpr std::size_t RAR4_BASE_BYTES = 7;
constexpr std::size_t RAR4_FILE_BYTES = 32;
constexpr std::size_t RAR4_LARGE_FILE_BYTES = 40;

void scan_rar4(File& file, std::vector<RarStoredFile>& entries) {
  std::uint64_t offset = RAR4_SIGNATURE_BYTES;
  char head[RAR4_LARGE_FILE_BYTES];
  for (;;) {
    auto n = file.pread_some(head, sizeof head, offset);
    if (!n.ok() || *n < RAR4_BASE_BYTES) return;
    const auto type = static_cast<std::uint8_t>(head[2]);
    const std::uint16_t flags = le16(head + 3);
    const std::uint16_t size = le16(head + 5);
    if (size < RAR4_BASE_BYTES || type == RAR4_END_HEAD) return;
    std::uint64_t data = 0;
    if (type == RAR4_FILE_HEAD || type == RAR4_NEWSUB_HEAD) {
      const bool large = (flags & 0x100) != 0;
      const std::size_t needed = large ? RAR4_LARGE_FILE_BYTES : RAR4_FILE_BYTES;
      if (*n < needed || size < needed) return;
      data = le32(head + 7);
      std::uint64_t unpacked = le32(head + 11);
      if (large) {
        data |= static_cast<std::uint64_t>(le32(head + 32)) << 32;
        unpacked |= static_cast<std::uint64_t>(le32(head + 36)) << 32;
      }
      if (type == RAR4_FILE_HEAD) {
        RarStoredFile entry;
        entry.encrypted = (flags & 0x04) != 0;
        entry.directory = (flags & 0xE0) == 0xE0;
        entry.unpacked_size = unpacked;
        // Data continued from or into another volume is not whole here.
        if ((flags & 0x03) == 0) entry.crc = le32(head + 16);
        const std::size_t name_size = le16(head + 26);
        if (needed + name_size <= size) {
          std::string field(name_size, '\0');
          auto got = file.pread_some(field.data(), field.size(), offset + needed);
          if (got.ok() && *got == field.size()) {
            entry.name = rar4_stored_name(field, (flags & 0x200) != 0);
          }
        }
        entries.push_back(entry);
      }
    } else if ((flags & 0x8000) != 0) {
      if (*n < RAR4_BASE_BYTES + 4) return;
      data = le32(head + 7);
    }
    const std::uint64_t next = offset + size;
    if (data > UINT64_MAX - next) return;
    offset = next + data;
  }
}

std::uint32_t crc32_update(std::uint32_t crc, std::string_view bytes) {
  return static_cast<std::uint32_t>(
      ::crc32(crc, reinterpret_cast<const Bytef*>(bytes.data()), static_cast<uInt>(bytes.size())));
}

}  // namespace

std::string rar_result_description(int code, RarCall call) {
  switch (code) {
    case RAR_END_ARCHIVE:
      return "Archive end";
    case RAR_NO_MEMORY:
      return "Not enough memory";
    case RAR_BAD_DATA:
      if (call == RarCall::Open) return "Archive header damaged";
      if (call == RarCall::Header) return "File header damaged";
      return "File CRC error";
    case RAR_BAD_ARCHIVE:
      return "Not a RAR archive";
    case RAR_UNKNOWN_FORMAT:
      return call == RarCall::Open ? "Unknown encryption" : "Unknown archive format";
    case RAR_EOPEN:
      return call == RarCall::Process ? "Could not open next volume" : "Could not open archive";
    case RAR_ECREATE:
      return "Could not create file";
    case RAR_ECLOSE:
      return "Could not close file";
    case RAR_EREAD:
      return "Read error";
    case RAR_EWRITE:
      return "Write error";
    case RAR_SMALL_BUF:
      return "Archive comment was truncated to fit to buffer";
    case RAR_UNKNOWN:
      return "Unknown error";
    case RAR_MISSING_PASSWORD:
      return "Password for encrypted archive not specified";
    case RAR_EREFERENCE:
      return "Cannot open file source for reference record";
    case RAR_BAD_PASSWORD:
      return "Wrong password was specified";
    case RAR_LARGE_DICT:
      return "Archive uses a dictionary too large for this build";
    default:
      return "Unmapped DLL error code: " + std::to_string(code);
  }
}

RarArchive::~RarArchive() {
  if (archive_ != nullptr) archive_read_free(archive_);
}

int RarArchive::code_of_failure(RarCall call) {
  const char* raw = archive_error_string(archive_);
  const std::string_view text = raw == nullptr ? std::string_view() : std::string_view(raw);
  const int number = archive_errno(archive_);
  if (number == ENOMEM) return RAR_NO_MEMORY;
  if (contains(text, "ncrypt") || contains(text, "assword")) return RAR_MISSING_PASSWORD;
  if (contains(text, "olume")) return RAR_EOPEN;
  if (call == RarCall::Process) {
    if (contains(text, "CRC") || contains(text, "hecksum")) return RAR_BAD_DATA;
    if (number == EIO || number == EISDIR) return RAR_EREAD;
    // Everything else is data libarchive cannot decode (a method or a version it does not
    // read, a damaged or cut stream): its own words say more than a CRC error would.
    undecodable_text_ = text.empty() ? std::string("unknown error") : std::string(text);
    return RAR_UNDECODABLE_DATA;
  }
  if (number == EILSEQ) {  // libarchive's errno for a damaged or foreign format
    if (call == RarCall::Open && contains(text, "Unrecognized")) return RAR_BAD_ARCHIVE;
    return RAR_BAD_DATA;
  }
  if (contains(text, "CRC") || contains(text, "runcated") || contains(text, "orrupt") ||
      contains(text, "nvalid") || contains(text, "amaged") || contains(text, "Bad ")) {
    return RAR_BAD_DATA;
  }
  if (number == EIO || number == EISDIR) return RAR_EREAD;
  if (contains(text, "nsupported") || contains(text, "not supported")) {
    return RAR_UNKNOWN_FORMAT;
  }
  return RAR_UNKNOWN;
}

std::string RarArchive::describe(int code, RarCall call) const {
  if (code == RAR_UNDECODABLE_DATA) return undecodable_text_;
  return rar_result_description(code, call);
}

int RarArchive::open(std::string_view path, RarOpenMode) {
  const Utf8CharsetScope utf8_names;
  // libarchive reads listing and extraction alike; the mode only names the caller's intent.
  if (path.find('\0') != std::string_view::npos) return RAR_EOPEN;
  auto file = File::open_for_read(std::filesystem::path(std::string(path)));
  if (!file.ok()) return RAR_EOPEN;
  file_ = std::move(file.value());
  char signature[RAR5_SIGNATURE_BYTES];
  auto n = file_.pread_some(signature, sizeof signature, 0);
  const std::string_view read(signature, n.ok() ? *n : 0);
  if (read.substr(0, RAR5_SIGNATURE_BYTES) == RAR5_SIGNATURE) {
    scan_rar5(file_, stored_, headers_encrypted_);
  } else if (read.substr(0, RAR4_SIGNATURE_BYTES) == RAR4_SIGNATURE) {
    rar4_ = true;
    scan_rar4(file_, stored_);
  }
  archive_ = archive_read_new();
  if (archive_ == nullptr) return RAR_NO_MEMORY;
  archive_read_support_format_rar(archive_);
  archive_read_support_format_rar5(archive_);
  if (archive_read_open_fd(archive_, file_.fd(), RAR_READ_BLOCK_BYTES) != ARCHIVE_OK) {
    return code_of_failure(RarCall::Open);
  }
  return RAR_SUCCESS;
}

int RarArchive::read_header(RarHeader& header) {
  const Utf8CharsetScope utf8_names;
  if (headers_encrypted_) return RAR_MISSING_PASSWORD;
  archive_entry* entry = nullptr;
  const int r = archive_read_next_header(archive_, &entry);
  if (r == ARCHIVE_EOF) return RAR_END_ARCHIVE;
  if (r < ARCHIVE_WARN) return code_of_failure(RarCall::Header);
  const RarStoredFile* stored = headers_read_ < stored_.size() ? &stored_[headers_read_] : nullptr;
  ++headers_read_;
  const char* utf8 = archive_entry_pathname_utf8(entry);
  const char* raw = utf8 != nullptr ? utf8 : archive_entry_pathname(entry);
  header.name = raw == nullptr ? std::string() : utf8_lossy(raw);
  const mode_t type = archive_entry_filetype(entry);
  const bool directory = type == AE_IFDIR;
  // Our own reading of the name stands in where libarchive lost the name or cut it at a
  // NUL (then it begins with libarchive's text, which shows it is this very header).
  if (stored != nullptr && stored->name) {
    const std::string& whole = *stored->name;
    if (raw == nullptr ? stored->directory == directory
                       : whole.find('\0') != std::string::npos && whole.starts_with(header.name)) {
      header.name = whole;
    }
  }
  header.flags = directory ? RAR_DIRECTORY_FLAG : 0;
  const la_int64_t size = archive_entry_size(entry);
  header.unpacked_size = size < 0 ? 0 : static_cast<std::uint64_t>(size);
  header.mtime.reset();
  if (archive_entry_mtime_is_set(entry)) header.mtime = archive_entry_mtime(entry);
  // libarchive takes a link's stored text as the link and leaves no data behind it.
  link_text_.reset();
  const char* link = archive_entry_symlink(entry);
  if (link == nullptr) link = archive_entry_hardlink(entry);
  if (link != nullptr && !directory) {
    link_text_ = std::string(link);
    if (header.unpacked_size == 0) header.unpacked_size = link_text_->size();
  }
  data_pending_ = true;
  encrypted_ = archive_entry_is_encrypted(entry) != 0 || (stored != nullptr && stored->encrypted);
  // The CRC is taken only from a header our walk sees as this very entry, and only for a
  // file: a hard link's header carries the CRC of the file it names.
  expected_crc_.reset();
  if (stored != nullptr && stored->crc && !stored->directory && !directory && !link_text_ &&
      stored->unpacked_size == header.unpacked_size) {
    expected_crc_ = stored->crc;
  }
  return RAR_SUCCESS;
}

int RarArchive::skip() {
  const Utf8CharsetScope utf8_names;
  if (!data_pending_) return RAR_SUCCESS;
  data_pending_ = false;
  if (archive_read_data_skip(archive_) < ARCHIVE_WARN) return code_of_failure(RarCall::Process);
  return RAR_SUCCESS;
}

int RarArchive::test(const std::function<bool(std::string_view)>& on_data) {
  const Utf8CharsetScope utf8_names;
  if (encrypted_) return RAR_MISSING_PASSWORD;
  std::uint32_t crc = crc32_update(0, {});
  std::uint64_t unpacked = 0;
  char block[RAR_READ_BLOCK_BYTES];
  // A RAR 5 link has no data of its own (its text is in the header), and libarchive's data
  // read of a hard link may hand out blocks at stray offsets: it is not read.
  const bool read_data = !link_text_ || rar4_;
  while (read_data) {
    const la_ssize_t n = archive_read_data(archive_, block, sizeof block);
    if (n < 0) return code_of_failure(RarCall::Process);
    if (n == 0) break;
    const std::string_view data(block, static_cast<std::size_t>(n));
    crc = crc32_update(crc, data);
    unpacked += data.size();
    if (!on_data(data)) return RAR_SMALL_BUF;
  }
  data_pending_ = !read_data;
  if (link_text_ && unpacked == 0) {
    // RAR 4 stores the link text as the entry's data, which libarchive takes as the link.
    if (!on_data(*link_text_)) return RAR_SMALL_BUF;
  }
  if (expected_crc_ && crc != *expected_crc_) return RAR_BAD_DATA;
  return RAR_SUCCESS;
}

}  // namespace tandrel
