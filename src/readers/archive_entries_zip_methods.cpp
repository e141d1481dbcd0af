// Zip entries of the methods libzip lacks, read by libarchive's zip reader.
#include "readers/archive_entries_zip_methods.h"

#include <archive_entry.h>

#include <algorithm>
#include <string_view>

namespace tandrel {

namespace {

constexpr std::uint16_t METHOD_LZMA = 14;
constexpr std::uint16_t METHOD_ZSTD = 93;
constexpr std::uint16_t METHOD_XZ = 95;
constexpr std::uint16_t METHOD_PPMD = 98;
constexpr std::uint16_t DATA_DESCRIPTOR_FLAG = 0x0008;
constexpr std::uint64_t ZIP32_MAX = 0xFFFFFFFF;
constexpr std::size_t SOURCE_BLOCK_BYTES = 64 * 1024;
// The name the handed local header gives the entry: libarchive's reading of it is unused,
// and a plain one makes it a regular file.
constexpr std::string_view HANDED_NAME = "data";

// libarchive's words, without the line break some of its zip texts end with.
std::string archive_text(::archive* a) {
  const char* text = archive_error_string(a);
  std::string words = text == nullptr ? std::string("unknown error") : std::string(text);
  while (!words.empty() && (words.back() == '\n' || words.back() == ' ')) words.pop_back();
  return words;
}

void put_le(std::string& out, std::uint64_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) out += static_cast<char>((value >> (8 * i)) & 0xFF);
}

// A local header for the entry as the directory gives it, its sizes in a zip64 field when
// they do not fit 32 bits; no data descriptor follows.
std::string handed_local_header(const ZipOtherMethodEntry& entry) {
  const bool zip64 = entry.size >= ZIP32_MAX || entry.compressed_size >= ZIP32_MAX;
  std::string header("PK\x03\x04", 4);
  put_le(header, entry.version_needed, 2);
  put_le(header, entry.flags & ~DATA_DESCRIPTOR_FLAG, 2);
  put_le(header, entry.method, 2);
  put_le(header, 0, 2);     // time
  put_le(header, 0x21, 2);  // date: 1980-01-01
  put_le(header, entry.crc, 4);
  put_le(header, zip64 ? ZIP32_MAX : entry.compressed_size, 4);
  put_le(header, zip64 ? ZIP32_MAX : entry.size, 4);
  put_le(header, HANDED_NAME.size(), 2);
  put_le(header, zip64 ? 20 : 0, 2);
  header += HANDED_NAME;
  if (zip64) {
    put_le(header, 0x0001, 2);
    put_le(header, 16, 2);
    put_le(header, entry.size, 8);
    put_le(header, entry.compressed_size, 8);
  }
  return header;
}

}  // namespace

bool other_zip_method(std::uint16_t method) {
  return method == METHOD_LZMA || method == METHOD_ZSTD || method == METHOD_XZ ||
         method == METHOD_PPMD;
}

ZipOtherMethodStream::ZipOtherMethodStream(File& file, const ZipOtherMethodEntry& entry)
    : file_(file), entry_(entry) {}

ZipOtherMethodStream::~ZipOtherMethodStream() {
  if (archive_ != nullptr) archive_read_free(archive_);
}

la_ssize_t ZipOtherMethodStream::source_read(::archive* a, void* data, const void** buffer) {
  auto* self = static_cast<ZipOtherMethodStream*>(data);
  if (self->header_sent_ < self->header_.size()) {
    *buffer = self->header_.data() + self->header_sent_;
    const std::size_t n = self->header_.size() - self->header_sent_;
    self->header_sent_ = self->header_.size();
    return static_cast<la_ssize_t>(n);
  }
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
  header_ = handed_local_header(entry_);
  position_ = entry_.data_at;
  end_ = entry_.data_at + entry_.compressed_size;  // inside the file: the local check saw it
  block_.resize(SOURCE_BLOCK_BYTES);
  archive_ = archive_read_new();
  if (archive_ == nullptr) return core_error_other("Couldn't allocate memory");
  archive_read_support_format_zip_streamable(archive_);
  archive_read_set_read_callback(archive_, source_read);
  archive_read_set_callback_data(archive_, this);
  if (archive_read_open1(archive_) != ARCHIVE_OK) return core_error_other(archive_text(archive_));
  archive_entry* entry = nullptr;
  if (archive_read_next_header(archive_, &entry) < ARCHIVE_WARN) {
    return core_error_other(archive_text(archive_));
  }
  return {};
}

Result<std::size_t> ZipOtherMethodStream::read(char* buf, std::size_t n) {
  if (ended_) return std::size_t{0};
  if (entry_.size == 0) {
    ended_ = true;
    if (entry_.crc != 0) return core_error_other("Invalid checksum");
    return std::size_t{0};
  }
  if (archive_ == nullptr) {
    Status started = start();
    if (!started.ok()) return started.error();
  }
  // libarchive checks the data at its end against the CRC and sizes it was handed, the
  // directory's.
  const la_ssize_t got = archive_read_data(archive_, buf, n);
  if (got < 0) return core_error_other(archive_text(archive_));
  if (got == 0) ended_ = true;
  return static_cast<std::size_t>(got);
}

}  // namespace tandrel
