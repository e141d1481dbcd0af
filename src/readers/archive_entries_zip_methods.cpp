// Zip entries of the methods libzip lacks, read by libarchive's zip reader.
#include "readers/archive_entries_zip_methods.h"

#include <archive_entry.h>
#include <zlib.h>

#include <algorithm>
#include <string_view>

#include "readers/archive_byte_cursor.h"

namespace tandrel {

namespace {

constexpr std::uint16_t METHOD_LZMA = 14;
constexpr std::uint16_t METHOD_ZSTD = 93;
constexpr std::uint16_t METHOD_XZ = 95;
constexpr std::uint16_t METHOD_PPMD = 98;
constexpr std::size_t LOCAL_HEADER_BYTES = 30;
// A data descriptor: signature, CRC and two sizes of 8 bytes each at most.
constexpr std::uint64_t DESCRIPTOR_MAX_BYTES = 24;
constexpr std::size_t SOURCE_BLOCK_BYTES = 64 * 1024;

// libarchive's words, without the line break some of its zip texts end with.
std::string archive_text(::archive* a) {
  const char* text = archive_error_string(a);
  std::string words = text == nullptr ? std::string("unknown error") : std::string(text);
  while (!words.empty() && (words.back() == '\n' || words.back() == ' ')) words.pop_back();
  return words;
}

}  // namespace

bool other_zip_method(std::uint16_t method) {
  return method == METHOD_LZMA || method == METHOD_ZSTD || method == METHOD_XZ ||
         method == METHOD_PPMD;
}

ZipOtherMethodStream::ZipOtherMethodStream(File& file, std::uint64_t file_length,
                                           const ZipOtherMethodEntry& entry)
    : file_(file), file_length_(file_length), entry_(entry) {}

ZipOtherMethodStream::~ZipOtherMethodStream() {
  if (archive_ != nullptr) archive_read_free(archive_);
}

la_ssize_t ZipOtherMethodStream::source_read(::archive* a, void* data, const void** buffer) {
  auto* self = static_cast<ZipOtherMethodStream*>(data);
  const auto want = static_cast<std::size_t>(
      std::min<std::uint64_t>(self->block_.size(), self->end_ - self->position_));
  if (want == 0) return 0;
  auto n = self->file_.pread_some(self->block_.data(), want, self->position_);
  if (!n.ok()) {
    archive_set_error(a, EIO, "%s", n.error().message().c_str());
    return -1;
  }
  self->position_ += *n;
  *buffer = self->block_.data();
  return static_cast<la_ssize_t>(*n);
}

Status ZipOtherMethodStream::start() {
  // The bytes libarchive is handed: the local header with its name and extra field, the
  // compressed data the directory declares, and room for a data descriptor after it.
  const std::string local = file_.pread_up_to(entry_.local_header_at, LOCAL_HEADER_BYTES);
  if (local.size() != LOCAL_HEADER_BYTES || local.compare(0, 4, "PK\x03\x04", 4) != 0) {
    return core_error_other("Zip archive inconsistent");
  }
  ByteCursor lengths(std::string_view(local).substr(26));  // the name's and the extra field's
  const std::uint64_t name_bytes = lengths.le16();
  const std::uint64_t data_at =
      entry_.local_header_at + LOCAL_HEADER_BYTES + name_bytes + lengths.le16();
  position_ = entry_.local_header_at;
  end_ = file_length_;
  if (data_at <= file_length_ && entry_.compressed_size <= file_length_ - data_at) {
    end_ = std::min(file_length_, data_at + entry_.compressed_size + DESCRIPTOR_MAX_BYTES);
  }
  block_.resize(SOURCE_BLOCK_BYTES);
  archive_ = archive_read_new();
  if (archive_ == nullptr) return core_error_other("Couldn't allocate memory");
  archive_read_support_format_zip_streamable(archive_);
  archive_read_set_read_callback(archive_, source_read);
  archive_read_set_callback_data(archive_, this);
  if (archive_read_open1(archive_) != ARCHIVE_OK) return core_error_other(archive_text(archive_));
  archive_entry* entry = nullptr;
  // A name libarchive cannot convert is a warning; the name used is the directory's.
  if (archive_read_next_header(archive_, &entry) < ARCHIVE_WARN) {
    return core_error_other(archive_text(archive_));
  }
  crc_ = static_cast<std::uint32_t>(::crc32(0L, Z_NULL, 0));
  return {};
}

Result<std::size_t> ZipOtherMethodStream::read(char* buf, std::size_t n) {
  if (ended_) return std::size_t{0};
  if (archive_ == nullptr) {
    Status started = start();
    if (!started.ok()) return started.error();
  }
  const la_ssize_t got = archive_read_data(archive_, buf, n);
  if (got < 0) return core_error_other(archive_text(archive_));
  if (got == 0) {
    ended_ = true;
    if (entry_.crc && crc_ != *entry_.crc) return core_error_other("Invalid checksum");
    return std::size_t{0};
  }
  crc_ = static_cast<std::uint32_t>(
      ::crc32(crc_, reinterpret_cast<const Bytef*>(buf), static_cast<uInt>(got)));
  return static_cast<std::size_t>(got);
}

}  // namespace tandrel
