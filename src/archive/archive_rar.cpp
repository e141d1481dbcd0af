// RAR access over libarchive, with its outcomes told in the RAR library's result codes.
#include "archive/archive_rar.h"

#include <archive.h>
#include <archive_entry.h>

#include <cerrno>
#include <filesystem>
#include <vector>

#include "base/text.h"

namespace tandrel {

namespace {

constexpr std::size_t RAR_READ_BLOCK_BYTES = 64 * 1024;

bool contains(std::string_view text, std::string_view part) {
  return text.find(part) != std::string_view::npos;
}

// RAR 5 block walk, only to learn which entries are encrypted: libarchive reads past the
// encryption record of a RAR 5 file header and would hand out the ciphertext as data.
constexpr std::uint64_t RAR5_MAX_HEADER_BYTES = 2 * 1024 * 1024;
constexpr std::size_t RAR5_SIGNATURE_BYTES = 8;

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
};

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

void scan_rar5_encryption(File& file, std::vector<bool>& entries, bool& headers) {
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
      headers = true;
      return;
    }
    if (type == 2) {
      entries.push_back(rar5_extra_has_encryption(
          std::string_view(header).substr(header.size() - static_cast<std::size_t>(extra))));
    }
    if (type == 5) return;
    const std::uint64_t next = start + size;
    if (next < start || data > UINT64_MAX - next) return;
    offset = next + data;
  }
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

int RarArchive::code_of_failure(RarCall call) const {
  const char* raw = archive_error_string(archive_);
  const std::string_view text = raw == nullptr ? std::string_view() : std::string_view(raw);
  const int number = archive_errno(archive_);
  if (number == ENOMEM) return RAR_NO_MEMORY;
  if (contains(text, "ncrypt") || contains(text, "assword")) return RAR_MISSING_PASSWORD;
  if (contains(text, "olume")) return RAR_EOPEN;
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

int RarArchive::open(std::string_view path, RarOpenMode) {
  // libarchive reads listing and extraction alike; the mode only names the caller's intent.
  if (path.find('\0') != std::string_view::npos) return RAR_EOPEN;
  auto file = File::open_for_read(std::filesystem::path(std::string(path)));
  if (!file.ok()) return RAR_EOPEN;
  file_ = std::move(file.value());
  char signature[RAR5_SIGNATURE_BYTES];
  auto n = file_.pread_some(signature, sizeof signature, 0);
  if (n.ok() && *n == sizeof signature &&
      std::string_view(signature, sizeof signature) ==
          std::string_view("Rar!\x1A\x07\x01\x00", 8)) {
    scan_rar5_encryption(file_, rar5_encrypted_, rar5_headers_encrypted_);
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
  if (rar5_headers_encrypted_) return RAR_MISSING_PASSWORD;
  archive_entry* entry = nullptr;
  const int r = archive_read_next_header(archive_, &entry);
  if (r == ARCHIVE_EOF) return RAR_END_ARCHIVE;
  if (r < ARCHIVE_WARN) return code_of_failure(RarCall::Header);
  const char* utf8 = archive_entry_pathname_utf8(entry);
  const char* raw = utf8 != nullptr ? utf8 : archive_entry_pathname(entry);
  header.name = raw == nullptr ? std::string() : utf8_lossy(raw);
  const mode_t type = archive_entry_filetype(entry);
  header.flags = type == AE_IFDIR ? RAR_DIRECTORY_FLAG : 0;
  header.regular = type == AE_IFREG || type == AE_IFDIR;
  const la_int64_t size = archive_entry_size(entry);
  header.unpacked_size = size < 0 ? 0 : static_cast<std::uint64_t>(size);
  header.mtime.reset();
  if (archive_entry_mtime_is_set(entry)) header.mtime = archive_entry_mtime(entry);
  data_pending_ = true;
  encrypted_ = archive_entry_is_encrypted(entry) != 0 ||
               (headers_read_ < rar5_encrypted_.size() && rar5_encrypted_[headers_read_]);
  ++headers_read_;
  return RAR_SUCCESS;
}

int RarArchive::skip() {
  if (!data_pending_) return RAR_SUCCESS;
  data_pending_ = false;
  if (archive_read_data_skip(archive_) < ARCHIVE_WARN) return code_of_failure(RarCall::Process);
  return RAR_SUCCESS;
}

int RarArchive::test(const std::function<bool(std::string_view)>& on_data) {
  if (encrypted_) return RAR_MISSING_PASSWORD;
  char block[RAR_READ_BLOCK_BYTES];
  for (;;) {
    const la_ssize_t n = archive_read_data(archive_, block, sizeof block);
    if (n < 0) return code_of_failure(RarCall::Process);
    if (n == 0) break;
    if (!on_data(std::string_view(block, static_cast<std::size_t>(n)))) return RAR_SMALL_BUF;
  }
  data_pending_ = false;
  return RAR_SUCCESS;
}

}  // namespace tandrel
