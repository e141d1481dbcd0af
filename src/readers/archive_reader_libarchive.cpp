// The 7z and tar readers, over libarchive. A gzip-compressed tar is decoded by our own
// gzip decoder and handed to libarchive as a plain tar stream, read once. Each entry carries
// its name as stored, proven by the one rule of archive_stored_names.h: for tar the watch's,
// found by where libarchive read the entry's headers; for 7z our own header walk's, in
// header order.
#include <archive.h>
#include <archive_entry.h>

#include <filesystem>
#include <set>
#include <vector>

#include "archive/reader_limits.h"
#include "base/text.h"
#include "platform/file.h"
#include "platform/thread_locale.h"
#include "readers/archive_7z_names.h"
#include "readers/archive_gzip.h"
#include "readers/archive_reader.h"
#include "readers/archive_stored_names.h"
#include "readers/archive_tar_names.h"

namespace tandrel {

Result<std::unique_ptr<ArchiveReader>> open_libarchive_reader(ArchiveFormat format,
                                                              std::string_view path,
                                                              const ReaderTexts& texts);

namespace {

constexpr std::size_t READ_BLOCK_BYTES = 64 * 1024;
// One read of a plain tar file; its entries' data is written in pieces of up to this size.
constexpr std::size_t TAR_READ_BLOCK_BYTES = 128 * 1024;

std::string archive_text(::archive* a) {
  const char* text = archive_error_string(a);
  return text == nullptr ? std::string("unknown error") : std::string(text);
}

// libarchive's read callback over a tar stream: the gzip decoder's output, or the file
// itself. The name watch sees the stream as libarchive takes it in.
struct TarSource {
  std::unique_ptr<GzipDecoder> decoder;  // none: the file is read as it is
  File file;
  std::uint64_t offset = 0;
  std::vector<char> block;  // the decoder's output, or what one read of the file takes
  TarNameWatch watch;
  // The decoder's or the file's own text for a failed read, which libarchive may put its
  // own words over ("Unrecognized archive format" when the stream breaks off at its start).
  std::optional<std::string> failure;
};

la_ssize_t tar_source_read(::archive* a, void* data, const void** buffer) {
  auto* source = static_cast<TarSource*>(data);
  auto n = source->decoder ? source->decoder->read(source->block.data(), source->block.size())
                           : source->file.pread_some(source->block.data(), source->block.size(),
                                                     source->offset);
  if (!n.ok()) {
    source->failure = n.error().message();
    archive_set_error(a, EIO, "%s", source->failure->c_str());
    return -1;
  }
  source->offset += *n;
  source->watch.feed(std::string_view(source->block.data(), *n));
  *buffer = source->block.data();
  return static_cast<la_ssize_t>(*n);
}

// Passes over data of the file itself (not of a gzip stream), telling the watch.
la_int64_t tar_source_skip(::archive*, void* data, la_int64_t request) {
  auto* source = static_cast<TarSource*>(data);
  if (source->decoder || request <= 0) return 0;
  source->offset += static_cast<std::uint64_t>(request);
  source->watch.skip(static_cast<std::uint64_t>(request));
  return request;
}

class LibarchiveData final : public EntryData {
 public:
  explicit LibarchiveData(::archive* a, bool empty) : archive_(a), empty_(empty) {}
  // Data handed out as given (a 7z link's text) instead of read from the archive.
  explicit LibarchiveData(std::string given) : given_(std::move(given)) {}
  Status read(std::uint64_t limit, std::string& out) override {
    return copy(limit, [&out](std::string_view chunk) -> Status {
      out.append(chunk);
      return {};
    });
  }
  Status copy(std::uint64_t limit, const std::function<Status(std::string_view)>& sink) override {
    if (given_) {
      if (given_->size() > limit) return core_error_other(ENTRY_DATA_OVERRUN);
      return given_->empty() ? Status{} : sink(*given_);
    }
    if (empty_) return {};
    char block[READ_BLOCK_BYTES];
    std::uint64_t taken = 0;
    for (;;) {
      const la_ssize_t n = archive_read_data(archive_, block, sizeof block);
      if (n < 0) return core_error_other(archive_text(archive_));
      if (n == 0) return {};
      if (static_cast<std::uint64_t>(n) > limit - taken) {
        return core_error_other(ENTRY_DATA_OVERRUN);
      }
      taken += static_cast<std::uint64_t>(n);
      Status written = sink(std::string_view(block, static_cast<std::size_t>(n)));
      if (!written.ok()) return written;
    }
  }
  // libarchive's blocks at their offsets, so a sparse tar entry's holes stay out (reading
  // with archive_read_data would fill the holes between blocks with zeros and give nothing
  // for a hole at the end). Each block is handed on as libarchive holds it, uncopied.
  Status copy_placed(std::uint64_t limit,
                     const std::function<Status(std::uint64_t, std::string_view)>& sink) override {
    if (given_ || empty_) return EntryData::copy_placed(limit, sink);
    for (;;) {
      const void* buffer = nullptr;
      std::size_t size = 0;
      la_int64_t offset = 0;
      const int r = archive_read_data_block(archive_, &buffer, &size, &offset);
      if (r == ARCHIVE_EOF) return {};
      if (r < ARCHIVE_OK) return core_error_other(archive_text(archive_));
      if (offset < 0 || size > limit || static_cast<std::uint64_t>(offset) > limit - size) {
        return core_error_other(ENTRY_DATA_OVERRUN);
      }
      if (size == 0) continue;
      Status written = sink(static_cast<std::uint64_t>(offset),
                            std::string_view(static_cast<const char*>(buffer), size));
      if (!written.ok()) return written;
    }
  }

 private:
  ::archive* archive_ = nullptr;
  bool empty_ = true;
  std::optional<std::string> given_;
};

// A 7z link stores its link text as its data; libarchive takes that text as the link and
// reports no data.
std::optional<std::string> seven_zip_link_text(archive_entry* raw) {
  if (archive_entry_filetype(raw) == AE_IFDIR) return std::nullopt;
  const char* link = archive_entry_symlink(raw);
  if (link == nullptr) link = archive_entry_hardlink(raw);
  if (link == nullptr) return std::nullopt;
  return std::string(link);
}

ArchiveEntry entry_of(archive_entry* raw, bool bytes_first) {
  ArchiveEntry entry;
  const char* bytes = archive_entry_pathname(raw);
  const char* utf8 = archive_entry_pathname_utf8(raw);
  const char* name =
      bytes_first ? (bytes != nullptr ? bytes : utf8) : (utf8 != nullptr ? utf8 : bytes);
  entry.name_readable = name != nullptr;
  if (name != nullptr) entry.name = bytes_first ? std::string(name) : utf8_lossy(name);
  const la_int64_t size = archive_entry_size(raw);
  entry.size = size < 0 ? 0 : static_cast<std::uint64_t>(size);
  entry.directory = archive_entry_filetype(raw) == AE_IFDIR;
  if (archive_entry_mtime_is_set(raw)) entry.mtime = archive_entry_mtime(raw);
  // A tar hard link's target, as its header stores it (7z links are their data).
  const char* hard_link = bytes_first ? archive_entry_hardlink(raw) : nullptr;
  if (hard_link != nullptr && !entry.directory) entry.hard_link = std::string(hard_link);
  return entry;
}

class LibarchiveReader final : public ArchiveReader {
 public:
  LibarchiveReader(ArchiveFormat format, const ReaderTexts& texts)
      : format_(format), texts_(texts) {}
  ~LibarchiveReader() override {
    if (archive_ != nullptr) archive_read_free(archive_);
  }

  Status open(std::string_view path) {
    if (path.find('\0') != std::string_view::npos) {
      return core_error_other(std::string(texts_.file_open) +
                              "file name contained an unexpected NUL byte");
    }
    path_ = std::string(path);
    return start();
  }

  Result<std::uint64_t> walk(const EntryVisitor& visit) override {
    if (moved_) {
      Status again = start_again();
      if (!again.ok()) return again.error();
    }
    // What the visitor passes is not noted: a read after a walk starts again.
    recorded_ = false;
    return walk_on(visit, true);
  }

  Result<NamedEntryBytes> read_entry(std::string_view name, std::uint64_t cap) override {
    const std::string wanted = normalize_entry_separators(name);
    const std::string wanted_lower = lower_case_name(wanted);
    // The rule takes the first entry with data whose name matches: where one was passed
    // already, or what was passed is not known, the entries are read again from the first.
    if (moved_ && (!recorded_ || passed_.count(wanted_lower) != 0)) {
      Status again = start_again();
      if (!again.ok()) return again.error();
    }
    std::optional<NamedEntryBytes> found;
    // Whether the entry is the one wanted, its name's lower-cased form noted as passed.
    const auto matches = [&](const std::string& stored) {
      const std::string lower = stored == wanted ? wanted_lower : lower_case_name(stored);
      const bool match = lower == wanted_lower;
      passed_.insert(std::move(lower));
      return match;
    };
    const auto take = [&](const ArchiveEntry& entry, const std::string& stored,
                          EntryData& data) -> Result<WalkStep> {
      if (entry.size > cap) return core_error_other("entry exceeds reader size limit: " + stored);
      NamedEntryBytes result{stored, {}};
      result.bytes.reserve(static_cast<std::size_t>(entry.size));
      Status read = data.read(entry.size, result.bytes);
      if (!read.ok()) return core_error_other("7z read entry: " + read.error().message());
      found = std::move(result);
      return WalkStep::Stop;
    };
    auto walked = walk_on(
        [&](const ArchiveEntry& entry, EntryData& data) -> Result<WalkStep> {
          if (entry.directory) return WalkStep::Continue;
          const std::string stored = normalize_entry_separators(entry.name);
          if (!matches(stored)) return WalkStep::Continue;
          return take(entry, stored, data);
        },
        false);
    if (!walked.ok()) return walked.error();
    // Past the last entry with data, the entries without it, in their order.
    for (std::size_t i = 0; !found && at_end_ && i < without_data_.size(); ++i) {
      const ArchiveEntry& entry = without_data_[i];
      if (entry.directory) continue;
      const std::string stored = normalize_entry_separators(entry.name);
      if (stored != wanted && lower_case_name(stored) != wanted_lower) continue;
      LibarchiveData none(archive_, true);
      auto step = take(entry, stored, none);
      if (!step.ok()) return visitor_failure(step.error());
    }
    if (!found) return core_error_other("entry not found");
    return std::move(*found);
  }

  std::uint64_t starts() const override { return starts_; }

 private:
  // Opens the file at path_ and reads up to its first entry.
  Status start() {
    const Utf8CharsetScope utf8_names;
    auto file = File::open_for_read(std::filesystem::path(path_));
    if (!file.ok()) return core_error_other(std::string(texts_.file_open) + file.error().message());
    archive_ = archive_read_new();
    if (archive_ == nullptr)
      return core_error_other(std::string(texts_.archive_open) + "Not enough memory");
    int r = ARCHIVE_OK;
    if (format_ == ArchiveFormat::SevenZip) {
      archive_read_support_format_7zip(archive_);
    } else {
      archive_read_support_format_tar(archive_);
    }
    if (format_ != ArchiveFormat::SevenZip) {
      tar_ = std::make_unique<TarSource>();
      if (format_ == ArchiveFormat::TarGzip) {
        tar_->decoder = std::make_unique<GzipDecoder>(std::move(file.value()));
        tar_->block.resize(GUNZIP_BUFFER_BYTES);
      } else {
        tar_->file = std::move(file.value());
        tar_->block.resize(TAR_READ_BLOCK_BYTES);
      }
      archive_read_set_read_callback(archive_, tar_source_read);
      archive_read_set_skip_callback(archive_, tar_source_skip);
      archive_read_set_callback_data(archive_, tar_.get());
      r = archive_read_open1(archive_);
    } else {
      file_ = std::move(file.value());
      r = archive_read_open_fd(archive_, file_.fd(), READ_BLOCK_BYTES);
    }
    if (r != ARCHIVE_OK) return core_error_other(std::string(texts_.archive_open) + failure_text());
    if (format_ == ArchiveFormat::SevenZip) {
      // The 7z header sits at the end of the file; reading it belongs to the opening.
      Status first = next();
      if (!first.ok()) {
        return core_error_other(std::string(texts_.archive_open) + first.error().message());
      }
      // libarchive checks neither the start header's CRC nor where it points (one naming
      // no next header reads as an empty archive): a damaged one must not read.
      Status sound = check_7z_start_header(file_);
      if (!sound.ok()) {
        return core_error_other(std::string(texts_.archive_open) + sound.error().message());
      }
    }
    return {};
  }

  // Opens the file again, at its first entry.
  Status start_again() {
    if (archive_ != nullptr) archive_read_free(archive_);
    archive_ = nullptr;
    file_ = File();
    tar_.reset();
    current_ = nullptr;
    headers_ = 0;
    pending_ = false;
    at_end_ = false;
    moved_ = false;
    without_data_.clear();
    passed_.clear();
    recorded_ = true;
    ++starts_;
    return start();
  }

  // Visits the entries from where the reader stands, until the visitor answers Stop or
  // fails; the entries without data of a 7z come after the last with data (only when
  // without_data_too, else they wait in without_data_). Returns the entries visited.
  Result<std::uint64_t> walk_on(const EntryVisitor& visit, bool without_data_too) {
    const Utf8CharsetScope utf8_names;
    std::uint64_t visited = 0;
    for (;;) {
      if (!pending_) {
        Status moved = next();
        if (!moved.ok())
          return core_error_other(std::string(texts_.entry) + moved.error().message());
      }
      if (at_end_) break;
      pending_ = false;
      moved_ = true;
      const bool seven_zip = format_ == ArchiveFormat::SevenZip;
      ArchiveEntry entry = entry_of(current_, !seven_zip);
      if (seven_zip) {
        line_up_7z_name(entry);
      } else {
        line_up_tar_name(entry);
      }
      // Only a 7z header can hold one; no route can give it back whole.
      if (entry.name.size() > ARCHIVE_NAME_MAX_BYTES) {
        return visitor_failure(over_long_name_refusal(entry.name));
      }
      std::optional<std::string> link = seven_zip ? seven_zip_link_text(current_) : std::nullopt;
      if (link) entry.size = link->size();
      // 7z hands out the entries with data block by block and the others after them.
      if (seven_zip && (entry.directory || entry.size == 0)) {
        without_data_.push_back(std::move(entry));
        continue;
      }
      ++visited;
      LibarchiveData data =
          link ? LibarchiveData(std::move(*link)) : LibarchiveData(archive_, false);
      auto step = visit(entry, data);
      if (!step.ok()) return visitor_failure(step.error());
      if (*step == WalkStep::Stop) return visited;
    }
    if (!without_data_too) return visited;
    for (const ArchiveEntry& entry : without_data_) {
      ++visited;
      LibarchiveData data(archive_, true);
      auto step = visit(entry, data);
      if (!step.ok()) return visitor_failure(step.error());
      if (*step == WalkStep::Stop) break;
    }
    return visited;
  }

 private:
  Status next() {
    const int r = archive_read_next_header(archive_, &current_);
    if (r == ARCHIVE_EOF) {
      at_end_ = true;
      pending_ = true;
      return {};
    }
    // A header that fails its check comes back as one to retry past ("Damaged tar
    // archive"), with no entry behind it: the archive is damaged there.
    if (r < ARCHIVE_WARN || r == ARCHIVE_RETRY) return core_error_other(failure_text());
    ++headers_;
    header_offset_ = static_cast<std::uint64_t>(archive_read_header_position(archive_));
    data_offset_ = static_cast<std::uint64_t>(archive_filter_bytes(archive_, 0));
    pending_ = true;
    return {};
  }

  // libarchive's text for its last failure; where it has none, the source's or the tar
  // watch's account of the fault.
  std::string failure_text() const {
    if (tar_ && tar_->failure) return *tar_->failure;
    if (archive_error_string(archive_) == nullptr && tar_ && !tar_->watch.lost_reason().empty())
      return tar_->watch.lost_reason();
    return archive_text(archive_);
  }

  static void settle_name(ArchiveEntry& entry, StoredNameReading reading, LibraryNameForm form) {
    const std::optional<std::string> library =
        entry.name_readable ? std::optional<std::string>(entry.name) : std::nullopt;
    StoredNameVerdict verdict = judge_stored_name(library, std::move(reading), form);
    entry.name_readable = verdict.name.has_value();
    entry.name = verdict.name.value_or(std::string());
    entry.stored_name_problem = std::move(verdict.problem);
  }

  // The tar watch has read this entry's headers where libarchive did, or it has not.
  void line_up_tar_name(ArchiveEntry& entry) {
    auto stored = tar_->watch.entry_at(header_offset_, data_offset_);
    StoredNameReading reading;
    if (stored) reading.name = std::move(stored->name);
    reading.unproven = "tar headers at offset " + std::to_string(header_offset_) +
                       " could not be lined up with the entry";
    settle_name(entry, std::move(reading), LibraryNameForm::CutAtNul);
  }

  // 7z names come in header order, one for each of libarchive's entries. libarchive never
  // cuts one (a NUL ends a UTF-16 name), but drops a name that holds an unpaired
  // surrogate, which ours keeps; a directory's name it may end with '/'.
  void line_up_7z_name(ArchiveEntry& entry) {
    if (!names_) names_ = read_7z_names(file_);
    StoredNameReading reading;
    if (!names_->ok()) {
      reading.unproven = names_->error().message();
    } else if (headers_ <= names_->value().size()) {
      reading.name = names_->value()[headers_ - 1];
    }
    if (reading.unproven.empty()) {
      reading.unproven = "7z names could not be lined up with the entries";
    }
    settle_name(entry, std::move(reading),
                entry.directory ? LibraryNameForm::WholeOrSlash : LibraryNameForm::Whole);
  }

  CoreError visitor_failure(const CoreError& error) const {
    if (texts_.visitor.empty()) return error;
    return core_error_other(std::string(texts_.visitor) + error.message());
  }

  ArchiveFormat format_;
  ReaderTexts texts_;
  ::archive* archive_ = nullptr;
  File file_;
  std::unique_ptr<TarSource> tar_;
  archive_entry* current_ = nullptr;
  std::size_t headers_ = 0;  // the headers read so far; the current entry is the last
  // Where libarchive read the current entry's headers and where its data begins.
  std::uint64_t header_offset_ = 0;
  std::uint64_t data_offset_ = 0;
  // 7z: the names in header order, read at the first entry.
  std::optional<Result<std::vector<std::string>>> names_;
  bool pending_ = false;
  bool at_end_ = false;
  std::string path_;
  std::uint64_t starts_ = 1;
  // An entry has been taken since the last start.
  bool moved_ = false;
  // 7z: the entries without data passed since the last start, handed out after the others.
  std::vector<ArchiveEntry> without_data_;
  // The names of the entries with data passed since the last start, separators turned and
  // lower-cased as read_entry's rule compares them, while every one of them is noted.
  std::set<std::string> passed_;
  bool recorded_ = true;
};

}  // namespace

Result<std::unique_ptr<ArchiveReader>> open_libarchive_reader(ArchiveFormat format,
                                                              std::string_view path,
                                                              const ReaderTexts& texts) {
  auto reader = std::make_unique<LibarchiveReader>(format, texts);
  Status opened = reader->open(path);
  if (!opened.ok()) return opened.error();
  return std::unique_ptr<ArchiveReader>(std::move(reader));
}

}  // namespace tandrel
