// RAR access over libarchive, with its outcomes told in the RAR library's result codes.
#include "readers/archive_rar.h"

#include <archive.h>
#include <archive_entry.h>

#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <iterator>

#include "base/text.h"
#include "platform/thread_locale.h"
#include "readers/archive_rar_unarr.h"
#include "readers/archive_stored_names.h"

namespace tandrel {

namespace {

constexpr std::size_t RAR_READ_BLOCK_BYTES = 64 * 1024;

bool contains(std::string_view text, std::string_view part) {
  return text.find(part) != std::string_view::npos;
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

// The volumes of a set as the one stream libarchive reads, the first volume (the archive's
// own file) and then each later one, followed by a trailer for RAR 5: libarchive looks for
// the next volume's signature in the 512 bytes after a volume's end, and with fewer bytes
// left it reads the last volume's signature as a header, so a last volume smaller than that
// would fail. The trailer is a signature and a marker header, at which libarchive ends.
struct RarVolumeStream {
  File* first = nullptr;
  std::vector<File> later;
  std::vector<std::uint64_t> lengths;  // of the first and each later volume
  std::size_t current = 0;             // 0 the first volume, k the k-th later one
  std::uint64_t at = 0;                // within the current volume
  std::string trailer;
  std::size_t trailer_at = 0;
  std::vector<char> block = std::vector<char>(RAR_READ_BLOCK_BYTES);

  File& volume(std::size_t k) { return k == 0 ? *first : later[k - 1]; }
  std::size_t count() const { return later.size() + 1; }
};

namespace {

constexpr std::string_view RAR5_SIGNATURE("Rar!\x1A\x07\x01\x00", 8);
// libarchive looks this far past a volume's end for the next volume's signature.
constexpr std::size_t RAR5_VOLUME_SCAN_BYTES = 512;

std::string rar5_end_trailer() {
  std::string trailer(RAR5_SIGNATURE);
  const std::string marker("\x02\x00\x00", 3);  // size 2: type 0 (marker), no flags
  const std::uint32_t crc = crc32_update(0, marker);
  for (int shift = 0; shift < 32; shift += 8) trailer += static_cast<char>((crc >> shift) & 0xFF);
  trailer += marker;
  trailer.append(2 * RAR5_VOLUME_SCAN_BYTES, '\0');
  return trailer;
}

la_ssize_t volume_stream_read(::archive* a, void* data, const void** buffer) {
  auto* stream = static_cast<RarVolumeStream*>(data);
  while (stream->current < stream->count()) {
    auto n = stream->volume(stream->current)
                 .pread_some(stream->block.data(), stream->block.size(), stream->at);
    if (!n.ok()) {
      archive_set_error(a, EIO, "%s", n.error().message().c_str());
      return -1;
    }
    if (*n > 0) {
      stream->at += *n;
      *buffer = stream->block.data();
      return static_cast<la_ssize_t>(*n);
    }
    ++stream->current;
    stream->at = 0;
  }
  const std::size_t left = stream->trailer.size() - stream->trailer_at;
  *buffer = stream->trailer.data() + stream->trailer_at;
  stream->trailer_at = stream->trailer.size();
  return static_cast<la_ssize_t>(left);
}

// Passes over data within the current volume; libarchive reads whatever is not skipped.
la_int64_t volume_stream_skip(::archive*, void* data, la_int64_t request) {
  auto* stream = static_cast<RarVolumeStream*>(data);
  if (request <= 0 || stream->current >= stream->count()) return 0;
  const std::uint64_t length = stream->lengths[stream->current];
  const std::uint64_t left = length > stream->at ? length - stream->at : 0;
  const auto skipped = std::min<std::uint64_t>(left, static_cast<std::uint64_t>(request));
  stream->at += skipped;
  return static_cast<la_int64_t>(skipped);
}

}  // namespace

RarArchive::RarArchive() = default;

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
    library_text_ = text.empty() ? std::string("unknown error") : std::string(text);
    return RAR_LIBRARY_TEXT;
  }
  // A feature libarchive lacks ("RAR solid archive support unavailable.") is no damage:
  // its own words say so.
  if (contains(text, "unavailable") || contains(text, "nsupported")) {
    library_text_ = std::string(text);
    return RAR_LIBRARY_TEXT;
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
  if (code == RAR_LIBRARY_TEXT) return unarr_ ? unarr_->text() : library_text_;
  if (code == RAR_SET_UNREADABLE) {
    const Rar4Lacks& lacks = stored_.rar4_lacks;
    const char* what = lacks.solid        ? "solid data"
                       : lacks.old_method ? "RAR 1.5 or 2.0 data"
                                          : "old comment or subblock headers";
    return std::string("multi-volume archive not supported: libarchive does not read its ") + what +
           " and libunarr reads no volumes";
  }
  if (code == RAR_HEADER_DAMAGED) return rar_result_description(RAR_BAD_DATA, RarCall::Header);
  return rar_result_description(code, call);
}

int RarArchive::open(std::string_view path, RarOpenMode) {
  const Utf8CharsetScope utf8_names;
  // libarchive reads listing and extraction alike; the mode only names the caller's intent.
  if (path.find('\0') != std::string_view::npos) return RAR_EOPEN;
  auto file = File::open_for_read(std::filesystem::path(std::string(path)));
  if (!file.ok()) return RAR_EOPEN;
  file_ = std::move(file.value());
  stored_ = walk_rar_headers(file_);
  if (stored_.volume) join_later_volumes(path);
  // The UnRAR library reads the archive header when it opens an archive.
  const bool rar4_only = stored_.rar4_found && !stored_.rar5_found;
  const bool rar5_only = stored_.rar5_found && !stored_.rar4_found;
  if ((rar4_only && stored_.rar4_damage == RarHeaderDamage::ArchiveHeader) ||
      (rar5_only && stored_.rar5_damage == RarHeaderDamage::ArchiveHeader)) {
    return RAR_BAD_DATA;
  }
  // libarchive would refuse the archive where it meets what it lacks; libunarr reads it
  // whole, but no set of volumes.
  if (rar4_only && stored_.rar4_lacks.any()) {
    if (stored_.volume) return RAR_SET_UNREADABLE;
    unarr_ = std::make_unique<UnarrRar>();
    return unarr_->open(file_, stored_);
  }
  archive_ = archive_read_new();
  if (archive_ == nullptr) return RAR_NO_MEMORY;
  archive_read_support_format_rar(archive_);
  archive_read_support_format_rar5(archive_);
  int opened = ARCHIVE_OK;
  if (!set_) {
    opened = archive_read_open_fd(archive_, file_.fd(), RAR_READ_BLOCK_BYTES);
  } else {
    // libarchive reads a set as one stream, going on to the next volume where the one
    // before it ends: the very bytes our walk read.
    archive_read_set_read_callback(archive_, volume_stream_read);
    archive_read_set_skip_callback(archive_, volume_stream_skip);
    archive_read_set_callback_data(archive_, set_.get());
    opened = archive_read_open1(archive_);
  }
  if (opened != ARCHIVE_OK) return code_of_failure(RarCall::Open);
  return RAR_SUCCESS;
}

void RarArchive::join_later_volumes(std::string_view first) {
  auto length = file_length(std::filesystem::path(std::string(first)));
  if (!length.ok()) return;
  auto set = std::make_unique<RarVolumeStream>();
  set->first = &file_;
  set->lengths.push_back(*length);
  std::uint64_t start = *length;
  for (std::string name = next_rar_volume_name(first);; name = next_rar_volume_name(name)) {
    // A FIFO or device named like the next volume ends the set: it is never waited on.
    auto file = File::open_for_read_no_wait(std::filesystem::path(name));
    if (!file.ok()) break;
    RarHeaderWalk walk = walk_rar_headers(*file);
    length = file_length(std::filesystem::path(name));
    // A file that is no volume is not part of the set, whatever its name.
    if (!walk.volume || !length.ok()) break;
    // Each file header is found where its data starts in the stream of all the volumes.
    for (auto& [offset, stored] : walk.rar4) stored_.rar4.emplace(start + offset, stored);
    for (auto& [offset, stored] : walk.rar5) stored_.rar5.emplace(start + offset, stored);
    stored_.rar5_headers_encrypted = stored_.rar5_headers_encrypted || walk.rar5_headers_encrypted;
    stored_.rar4_lacks.solid = stored_.rar4_lacks.solid || walk.rar4_lacks.solid;
    stored_.rar4_lacks.narrow_crc = stored_.rar4_lacks.narrow_crc || walk.rar4_lacks.narrow_crc;
    stored_.rar4_lacks.old_method = stored_.rar4_lacks.old_method || walk.rar4_lacks.old_method;
    set->later.push_back(std::move(file.value()));
    set->lengths.push_back(*length);
    start += *length;
  }
  if (set->later.empty()) return;
  // A RAR 4 reader ends at the last volume's end block and never reads on.
  if (file_.pread_up_to(0, RAR5_SIGNATURE.size()) == RAR5_SIGNATURE) {
    set->trailer = rar5_end_trailer();
  }
  set_ = std::move(set);
}

namespace {

// The stored file whose header libarchive's entry comes from: the one whose data begins
// where libarchive stands after the entry's header, or, for a RAR 4 link, whose data (the
// link text, which libarchive reads with the header) ends there.
const RarStoredFile* stored_file_at(const RarStoredFiles& files, std::uint64_t offset,
                                    bool rar4_link) {
  auto after = files.upper_bound(offset);
  if (after == files.begin()) return nullptr;
  const auto& [data_offset, stored] = *std::prev(after);
  if (data_offset == offset) return &stored;
  if (rar4_link && offset - data_offset == stored.packed_size) return &stored;
  return nullptr;
}

// The header of the last part of the file whose first part's data begins at offset (each
// part that goes on is followed by the next volume's first file header, its next part), or
// nullptr when the file goes on past the volumes there are.
const RarStoredFile* last_part(const RarStoredFiles& files, std::uint64_t offset) {
  for (auto part = files.find(offset); part != files.end(); ++part) {
    if (!part->second.continues) return &part->second;
  }
  return nullptr;
}

}  // namespace

int RarArchive::read_header(RarHeader& header) {
  if (unarr_) return unarr_->read_header(header);
  const Utf8CharsetScope utf8_names;
  if (stored_.rar5_headers_encrypted) return RAR_MISSING_PASSWORD;
  if (set_ended_) return RAR_END_ARCHIVE;
  archive_entry* entry = nullptr;
  const int r = archive_read_next_header(archive_, &entry);
  rar4_ = archive_format(archive_) == ARCHIVE_FORMAT_RAR;
  // libarchive ends a RAR 5 archive where a header runs past the end of the file, and
  // fails a RAR 4 one without a word.
  const bool damaged = (rar4_ ? stored_.rar4_damage : stored_.rar5_damage) != RarHeaderDamage::None;
  if (r == ARCHIVE_EOF) return damaged ? RAR_HEADER_DAMAGED : RAR_END_ARCHIVE;
  if (r < ARCHIVE_WARN) {
    const int code = code_of_failure(RarCall::Header);
    return code == RAR_UNKNOWN && damaged ? RAR_HEADER_DAMAGED : code;
  }
  const char* utf8 = archive_entry_pathname_utf8(entry);
  const char* raw = utf8 != nullptr ? utf8 : archive_entry_pathname(entry);
  header.name = raw == nullptr ? std::string() : utf8_lossy(raw);
  const mode_t type = archive_entry_filetype(entry);
  const bool directory = type == AE_IFDIR;
  const auto data_offset = static_cast<std::uint64_t>(archive_filter_bytes(archive_, 0));
  const RarStoredFile* stored =
      stored_file_at(rar4_ ? stored_.rar4 : stored_.rar5, data_offset, rar4_ && type == AE_IFLNK);
  // Our own reading of the header gives the name as stored, when libarchive's text is what
  // libarchive makes of it.
  StoredNameReading reading;
  if (stored != nullptr) reading.name = stored->name;
  reading.unproven = "RAR file header ending at offset " + std::to_string(data_offset) +
                     " could not be lined up with the entry";
  StoredNameVerdict verdict =
      judge_stored_name(raw == nullptr ? std::nullopt : std::optional<std::string>(header.name),
                        std::move(reading), LibraryNameForm::CutAtNul);
  header.name = verdict.name.value_or(std::string());
  header.stored_name_problem = std::move(verdict.problem);
  if (!header.stored_name_problem.empty()) stored = nullptr;
  header.flags = directory ? RAR_DIRECTORY_FLAG : 0;
  const la_int64_t size = archive_entry_size(entry);
  header.unpacked_size = size < 0 ? 0 : static_cast<std::uint64_t>(size);
  header.mtime.reset();
  if (archive_entry_mtime_is_set(entry)) header.mtime = archive_entry_mtime(entry);
  // libarchive takes a link's stored text as the link and leaves no data behind it.
  link_text_.reset();
  header.hard_link.reset();
  const char* hard = archive_entry_hardlink_utf8(entry);
  if (hard == nullptr) hard = archive_entry_hardlink(entry);
  if (hard != nullptr && !directory) header.hard_link = utf8_lossy(hard);
  const char* link = archive_entry_symlink(entry);
  if (link == nullptr) link = archive_entry_hardlink(entry);
  if (link != nullptr && !directory) {
    link_text_ = std::string(link);
    if (header.unpacked_size == 0) header.unpacked_size = link_text_->size();
  }
  data_pending_ = true;
  // A split file's data is checked against the CRC in the header of its last part.
  const RarStoredFile* whole = stored;
  if (stored != nullptr && stored->continues) {
    whole = last_part(rar4_ ? stored_.rar4 : stored_.rar5, data_offset);
  }
  continues_missing_ = stored != nullptr && whole == nullptr;
  encrypted_ = archive_entry_is_encrypted(entry) != 0 || (stored != nullptr && stored->encrypted);
  // The CRC is taken only from a header our walk sees as this very entry, and only for a
  // file: a hard link's header carries the CRC of the file it names.
  expected_crc_.reset();
  if (whole != nullptr && whole->crc && !stored->directory && !directory && !link_text_ &&
      whole->unpacked_size == header.unpacked_size) {
    expected_crc_ = whole->crc;
  }
  return RAR_SUCCESS;
}

int RarArchive::skip() {
  if (unarr_) return unarr_->skip();
  const Utf8CharsetScope utf8_names;
  if (!data_pending_) return RAR_SUCCESS;
  data_pending_ = false;
  if (continues_missing_) {
    // Nothing of the set comes after this entry's part; libarchive would read the end of
    // this volume as more of its data.
    set_ended_ = true;
    return RAR_SUCCESS;
  }
  if (archive_read_data_skip(archive_) < ARCHIVE_WARN) return code_of_failure(RarCall::Process);
  return RAR_SUCCESS;
}

int RarArchive::test(const std::function<bool(std::string_view)>& on_data) {
  if (unarr_) return unarr_->test(on_data);
  const Utf8CharsetScope utf8_names;
  if (encrypted_) return RAR_MISSING_PASSWORD;
  if (continues_missing_) return RAR_EOPEN;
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
