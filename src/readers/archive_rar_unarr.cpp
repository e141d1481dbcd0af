// RAR 4 archives through libunarr, lined up with our own walk over their headers.
#include "readers/archive_rar_unarr.h"

#include <unarr.h>

#include <algorithm>
#include <ctime>
#include <mutex>

#include "base/text.h"
#include "readers/archive_stored_names.h"

namespace tandrel {

namespace {

// One call of libunarr hands out at most this much of an entry's data.
constexpr std::size_t UNARR_BLOCK_BYTES = 256 * 1024;
// libunarr's words when the CRC of the data it has just handed out does not match.
constexpr std::string_view UNARR_CHECKSUM_TEXT = "Checksum of extracted data doesn't match";

ssize_t messages_write(void* cookie, const char* buffer, std::size_t size) {
  static_cast<UnarrMessages*>(cookie)->take(std::string_view(buffer, size));
  return static_cast<ssize_t>(size);
}

// Standard error is one for the process: one call of libunarr at a time points it at its
// reader's messages.
std::mutex& standard_error_lock() {
  static std::mutex lock;
  return lock;
}

// Points the process's standard error at messages for the life of one call of libunarr.
class StandardErrorTaken {
 public:
  explicit StandardErrorTaken(UnarrMessages& messages)
      : hold_(standard_error_lock()), saved_(stderr) {
    messages.clear();
    if (messages.stream() != nullptr) stderr = messages.stream();
  }
  StandardErrorTaken(const StandardErrorTaken&) = delete;
  StandardErrorTaken& operator=(const StandardErrorTaken&) = delete;
  ~StandardErrorTaken() {
    std::fflush(stderr);
    stderr = saved_;
  }

 private:
  std::lock_guard<std::mutex> hold_;
  std::FILE* saved_;
};

// A RAR 4 header's MS-DOS time in the local time zone, as libarchive reads it, so that an
// entry has the same time whichever library reads its archive.
std::int64_t dos_time_seconds(std::uint32_t time) {
  std::tm tm{};
  tm.tm_sec = static_cast<int>(2 * (time & 0x1F));
  tm.tm_min = static_cast<int>((time >> 5) & 0x3F);
  tm.tm_hour = static_cast<int>((time >> 11) & 0x1F);
  tm.tm_mday = static_cast<int>((time >> 16) & 0x1F);
  tm.tm_mon = static_cast<int>((time >> 21) & 0x0F) - 1;
  tm.tm_year = static_cast<int>((time >> 25) & 0x7F) + 80;
  tm.tm_isdst = -1;
  return static_cast<std::int64_t>(std::mktime(&tm));
}

// libunarr's entry time: 100 ns units since 1601.
constexpr std::int64_t FILETIME_UNITS_PER_SECOND = 10'000'000;
constexpr std::int64_t FILETIME_UNIX_EPOCH_SECONDS = 11'644'473'600;

}  // namespace

UnarrMessages::UnarrMessages() {
  const cookie_io_functions_t io{nullptr, messages_write, nullptr, nullptr};
  stream_ = ::fopencookie(this, "w", io);
  // Unbuffered: each write is taken while its call runs.
  if (stream_ != nullptr) std::setvbuf(stream_, nullptr, _IONBF, 0);
}

UnarrMessages::~UnarrMessages() {
  if (stream_ != nullptr) std::fclose(stream_);
}

void UnarrMessages::clear() {
  line_.clear();
  warning_.clear();
}

void UnarrMessages::take(std::string_view written) {
  for (char c : written) {
    if (c == '\n') {
      end_line();
    } else if (line_.size() < UNARR_MESSAGE_MAX_BYTES) {
      line_ += c;
    }
  }
}

void UnarrMessages::end_line() {
  // "! rar.c:112: Invalid header checksum @20"
  if (line_.starts_with("! ")) {
    const std::size_t text = line_.find(": ");
    warning_ = text == std::string::npos ? line_.substr(2) : line_.substr(text + 2);
  }
  line_.clear();
}

std::string UnarrMessages::last_warning() {
  if (!line_.empty()) end_line();
  return warning_;
}

UnarrRar::UnarrRar() = default;

UnarrRar::~UnarrRar() {
  if (archive_ == nullptr && stream_ == nullptr) return;
  const StandardErrorTaken taken(messages_);
  if (archive_ != nullptr) ar_close_archive(archive_);
  if (stream_ != nullptr) ar_close(stream_);
}

int UnarrRar::open(const File& file, const RarHeaderWalk& walk) {
  bad_crc_at_ = walk.rar4_bad_crc_at;
  walk_damaged_ = walk.rar4_damage != RarHeaderDamage::None;
  for (const auto& [data_offset, stored] : walk.rar4) {
    by_header_.emplace(stored.header_offset, files_.size());
    files_.push_back(&stored);
  }
  // The very file our walk read, opened again through its descriptor: libunarr opens a
  // path, and the archive's own path may name another file by now.
  const std::string path = "/proc/self/fd/" + std::to_string(file.fd());
  const StandardErrorTaken taken(messages_);
  stream_ = ar_open_file(path.c_str());
  if (stream_ == nullptr) return RAR_EOPEN;
  archive_ = ar_open_rar_archive(stream_);
  if (archive_ == nullptr) return library_failure("Not a RAR archive");
  return RAR_SUCCESS;
}

int UnarrRar::library_failure(std::string_view otherwise) {
  text_ = messages_.last_warning();
  if (text_.empty()) text_ = std::string(otherwise);
  return RAR_LIBRARY_TEXT;
}

// A header that runs past the end of the file, or fails its CRC, is damage wherever the
// headers end.
int UnarrRar::damage_or(int code) const {
  return walk_damaged_ || bad_crc_at_ ? RAR_HEADER_DAMAGED : code;
}

int UnarrRar::read_header(RarHeader& header) {
  header = RarHeader{};
  from_library_ = false;
  data_pending_ = false;
  encrypted_ = false;
  continues_ = false;
  link_ = false;
  size_ = 0;
  // libunarr passes over a directory that holds no data; the walk gives it in its place.
  if (next_file_ < files_.size()) {
    const RarStoredFile& next = *files_[next_file_];
    if (next.directory && next.packed_size == 0) {
      if (bad_crc_at_ && *bad_crc_at_ <= next.header_offset) return RAR_HEADER_DAMAGED;
      ++next_file_;
      header.name = next.name;
      header.flags = RAR_DIRECTORY_FLAG;
      header.unpacked_size = next.unpacked_size;
      header.mtime = dos_time_seconds(next.dos_time);
      return RAR_SUCCESS;
    }
  }
  const StandardErrorTaken taken(messages_);
  if (!ar_parse_entry(archive_)) {
    if (ar_at_eof(archive_)) return damage_or(RAR_END_ARCHIVE);
    return damage_or(library_failure("the next header could not be read"));
  }
  const auto offset = static_cast<std::uint64_t>(ar_entry_get_offset(archive_));
  // libunarr only warns of a header that fails its CRC, and reads on.
  if (bad_crc_at_ && *bad_crc_at_ <= offset) return RAR_HEADER_DAMAGED;
  const RarStoredFile* stored = nullptr;
  if (auto found = by_header_.find(offset); found != by_header_.end()) {
    stored = files_[found->second];
    next_file_ = found->second + 1;
  }
  const char* name = ar_entry_get_name(archive_);
  StoredNameReading reading;
  if (stored != nullptr) reading.name = stored->name;
  reading.unproven = "RAR file header at offset " + std::to_string(offset) +
                     " could not be lined up with the entry";
  StoredNameVerdict verdict = judge_stored_name(
      name == nullptr ? std::nullopt : std::optional<std::string>(utf8_lossy(name)),
      std::move(reading), LibraryNameForm::PrintableCutAtNul);
  header.name = verdict.name.value_or(std::string());
  header.stored_name_problem = std::move(verdict.problem);
  size_ = ar_entry_get_size(archive_);
  if (stored != nullptr) {
    header.flags = stored->directory ? RAR_DIRECTORY_FLAG : 0;
    header.unpacked_size = stored->unpacked_size;
    header.mtime = dos_time_seconds(stored->dos_time);
    encrypted_ = stored->encrypted;
    continues_ = stored->continues;
    link_ = stored->link;
    // A directory that holds data gives none, as libarchive reads it.
    if (stored->directory) size_ = 0;
  } else {
    header.unpacked_size = size_;
    header.mtime =
        ar_entry_get_filetime(archive_) / FILETIME_UNITS_PER_SECOND - FILETIME_UNIX_EPOCH_SECONDS;
  }
  from_library_ = true;
  data_pending_ = true;
  return RAR_SUCCESS;
}

int UnarrRar::skip() {
  // libunarr finds the next header by itself; a solid entry's data is unpacked when a later
  // entry needs it.
  data_pending_ = false;
  return RAR_SUCCESS;
}

int UnarrRar::test(const std::function<bool(std::string_view)>& on_data) {
  if (!from_library_ || !data_pending_) return RAR_SUCCESS;
  data_pending_ = false;
  if (encrypted_) return RAR_MISSING_PASSWORD;
  if (continues_) return RAR_EOPEN;
  block_.resize(UNARR_BLOCK_BYTES);
  for (std::uint64_t done = 0; done < size_;) {
    const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(block_.size(), size_ - done));
    bool unpacked = false;
    {
      const StandardErrorTaken taken(messages_);
      unpacked = ar_entry_uncompress(archive_, block_.data(), n);
    }
    const std::string_view data(block_.data(), n);
    if (!unpacked) {
      // libunarr checks the CRC once it has filled the last block: those bytes are handed
      // out before the failure, as libarchive's are; a link's text is not checked.
      if (done + n == size_ && messages_.last_warning() == UNARR_CHECKSUM_TEXT) {
        if (!on_data(data)) return RAR_SMALL_BUF;
        if (link_) return RAR_SUCCESS;
      }
      return library_failure("the entry's data could not be unpacked");
    }
    if (!on_data(data)) return RAR_SMALL_BUF;
    done += n;
  }
  return RAR_SUCCESS;
}

}  // namespace tandrel
