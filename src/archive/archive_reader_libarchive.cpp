// The 7z and tar readers, over libarchive. A gzip-compressed tar is decoded by our own
// gzip decoder and handed to libarchive as a plain tar stream.
#include <archive.h>
#include <archive_entry.h>

#include <filesystem>
#include <vector>

#include "archive/archive_7z_names.h"
#include "archive/archive_gzip.h"
#include "archive/archive_tar_names.h"
#include "archive/archive_reader.h"
#include "base/text.h"
#include "platform/file.h"
#include "platform/thread_locale.h"

namespace tandrel {

// Opens a 7z, tar or gzip-compressed tar reader at path. The reader is returned only when its
// opening succeeded, and every opening error starts with the matching text from texts.
Result<std::unique_ptr<ArchiveReader>> open_libarchive_reader(ArchiveFormat format,
                                                              std::string_view path,
                                                              const ReaderTexts& texts);

namespace {

// Block size for the 7z descriptor reads and for each archive_read_data call in copy, which holds
// one such block on the stack.
constexpr std::size_t READ_BLOCK_BYTES = 64 * 1024;

// libarchive may have no message set, so a fixed text takes its place and callers still get a
// reason.
std::string archive_text(::archive* a) {
  const char* text = archive_error_string(a);
  return text == nullptr ? std::string("unknown error") : std::string(text);
}

// libarchive's read callback over a tar stream: the gzip decoder's output, or the file
// itself. The name watch sees the stream as libarchive takes it in.
struct TarSource {
  std::unique_ptr<GzipDecoder> decoder;  // none: the file is read as it is
  File file;
  // Advances by every byte handed to libarchive. It is the file read position only when there is
  // no decoder.
  std::uint64_t offset = 0;
  // One buffer is reused by every callback, so each read overwrites the block libarchive was given
  // last time.
  std::vector<char> block = std::vector<char>(GUNZIP_BUFFER_BYTES);
  // Fed every byte in stream order, so it can later give back tar long names that libarchive cuts.
  TarNameWatch watch;
};

// Read callback given to archive_read_open. It pulls up to one block from the decoder or from the
// file and returns its byte count. On failure it puts the error text on the archive and returns
// -1.
la_ssize_t tar_source_read(::archive* a, void* data, const void** buffer) {
  auto* source = static_cast<TarSource*>(data);
  auto n = source->decoder ? source->decoder->read(source->block.data(), source->block.size())
                           : source->file.pread_some(source->block.data(), source->block.size(),
                                                     source->offset);
  if (!n.ok()) {
    archive_set_error(a, EIO, "%s", n.error().message().c_str());
    return -1;
  }
  source->offset += *n;
  source->watch.feed(std::string_view(source->block.data(), *n));
  *buffer = source->block.data();
  return static_cast<la_ssize_t>(*n);
}

class LibarchiveData final : public EntryData {
 public:
  // empty marks an entry with no data, so copy returns at once without reading from the archive.
  explicit LibarchiveData(::archive* a, bool empty) : archive_(a), empty_(empty) {}
  // Data handed out as given (a 7z link's text) instead of read from the archive.
  explicit LibarchiveData(std::string given) : given_(std::move(given)) {}
  Status read(std::uint64_t limit, std::string& out) override {
    return copy(limit, [&out](std::string_view chunk) -> Status {
      out.append(chunk);
      return {};
    });
  }
  // Streams data to sink and fails with ENTRY_DATA_OVERRUN once the total would pass limit. With
  // limit 100 and two 64-byte blocks, the second fails because 64 > 100 - 64. taken never exceeds
  // limit, so the subtraction cannot wrap.
  Status copy(std::uint64_t limit, const std::function<Status(std::string_view)>& sink) override {
    if (given_) {
      // Given text larger than limit fails whole instead of being cut.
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

 private:
  ::archive* archive_ = nullptr;
  bool empty_ = true;
  std::optional<std::string> given_;
};

// A 7z link stores its link text as its data; libarchive takes that text as the link and
// reports no data.
std::optional<std::string> seven_zip_link_text(archive_entry* raw) {
  // A directory is never taken as a link, so it keeps its directory handling in walk.
  if (archive_entry_filetype(raw) == AE_IFDIR) return std::nullopt;
  const char* link = archive_entry_symlink(raw);
  if (link == nullptr) link = archive_entry_hardlink(raw);
  if (link == nullptr) return std::nullopt;
  return std::string(link);
}

// With bytes_first (tar), the raw pathname is tried before the UTF-8 one and kept unconverted.
// Otherwise the UTF-8 name comes first and is passed through utf8_lossy. A negative size is stored
// as 0.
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
  return entry;
}

// Reads one archive forward through a single libarchive handle; open must succeed before walk.
// Each walk, including the one inside read_entry, goes on from where the last left the handle, so
// it sees only entries not yet reached.
class LibarchiveReader final : public ArchiveReader {
 public:
  LibarchiveReader(ArchiveFormat format, const ReaderTexts& texts)
      : format_(format), texts_(texts) {}
  ~LibarchiveReader() override {
    if (archive_ != nullptr) archive_read_free(archive_);
  }

  // 7z reads go straight through the file descriptor. Tar reads go through TarSource, so the gzip
  // decoder and the name watch sit between the file and libarchive.
  Status open(std::string_view path) {
    const Utf8CharsetScope utf8_names;
    if (path.find('\0') != std::string_view::npos) {
      return core_error_other(std::string(texts_.file_open) +
                              "file name contained an unexpected NUL byte");
    }
    auto file = File::open_for_read(std::filesystem::path(std::string(path)));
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
      } else {
        tar_->file = std::move(file.value());
      }
      // archive_ keeps a pointer to tar_. The destructor frees archive_ in its body, before tar_
      // is destroyed.
      r = archive_read_open(archive_, tar_.get(), nullptr, tar_source_read, nullptr);
    } else {
      file_ = std::move(file.value());
      // file_ stays open in the reader because libarchive reads its descriptor, and read_7z_names
      // reads it later too.
      r = archive_read_open_fd(archive_, file_.fd(), READ_BLOCK_BYTES);
    }
    if (r != ARCHIVE_OK)
      return core_error_other(std::string(texts_.archive_open) + archive_text(archive_));
    if (format_ == ArchiveFormat::SevenZip) {
      // The 7z header sits at the end of the file; reading it belongs to the opening.
      Status first = next();
      if (!first.ok()) {
        return core_error_other(std::string(texts_.archive_open) + first.error().message());
      }
    }
    return {};
  }

  // Visits entries in libarchive order. For 7z, directories and empty entries are held back and
  // visited after all entries with data. Stop ends both passes, and the count includes the visit
  // that asked to stop.
  Result<std::uint64_t> walk(const EntryVisitor& visit) override {
    const Utf8CharsetScope utf8_names;
    std::uint64_t visited = 0;
    std::vector<ArchiveEntry> without_data;
    bool stopped = false;
    for (;;) {
      if (!pending_) {
        Status moved = next();
        if (!moved.ok())
          return core_error_other(std::string(texts_.entry) + moved.error().message());
      }
      if (at_end_) break;
      pending_ = false;
      const bool seven_zip = format_ == ArchiveFormat::SevenZip;
      ArchiveEntry entry = entry_of(current_, !seven_zip);
      // libarchive drops a name that holds an unpaired surrogate; our reading keeps it.
      if (seven_zip && !entry.name_readable) {
        // names_ is filled once. A failed read is kept as an empty inner optional, so it is not
        // tried again.
        if (!names_) names_ = read_7z_names(file_);
        // headers_ counts from 1, so the current entry's name sits at headers_ - 1. A shorter list
        // leaves the name unreadable.
        if (*names_ && headers_ <= (*names_)->size()) {
          entry.name = (**names_)[headers_ - 1];
          entry.name_readable = true;
        }
      }
      // libarchive cuts a tar long name at a NUL; the watch has the whole of it.
      if (tar_) {
        auto whole = tar_->watch.name_holding_nul(headers_ - 1);
        // The watch's name replaces libarchive's only when it extends it; otherwise libarchive's
        // name stays.
        if (whole && whole->starts_with(entry.name)) entry.name = std::move(*whole);
      }
      std::optional<std::string> link = seven_zip ? seven_zip_link_text(current_) : std::nullopt;
      // libarchive reports no data for a 7z link, so its size comes from the text. A non-empty
      // text also keeps the entry out of the held-back list.
      if (link) entry.size = link->size();
      // 7z hands out the entries with data block by block and the others after them.
      if (seven_zip && (entry.directory || entry.size == 0)) {
        without_data.push_back(std::move(entry));
        continue;
      }
      ++visited;
      // data refers to archive_, so it can be read only during this visit. The next header read
      // moves past whatever the visitor left unread.
      LibarchiveData data =
          link ? LibarchiveData(std::move(*link)) : LibarchiveData(archive_, false);
      auto step = visit(entry, data);
      if (!step.ok()) return visitor_failure(step.error());
      if (*step == WalkStep::Stop) {
        stopped = true;
        break;
      }
    }
    for (const ArchiveEntry& entry : without_data) {
      if (stopped) break;
      ++visited;
      // These entries are visited after the handle has moved past them, so their data is given as
      // empty.
      LibarchiveData data(archive_, true);
      auto step = visit(entry, data);
      if (!step.ok()) return visitor_failure(step.error());
      if (*step == WalkStep::Stop) break;
    }
    return visited;
  }

  // Returns the first non-directory entry, from the current position on, whose normalized name
  // matches exactly or case-insensitively. A matching entry over cap fails the call instead of
  // being skipped.
  Result<NamedEntryBytes> read_entry(std::string_view name, std::uint64_t cap) override {
    const std::string wanted = normalize_entry_separators(name);
    const std::string wanted_lower = lower_case_name(wanted);
    std::optional<NamedEntryBytes> found;
    auto walked = walk([&](const ArchiveEntry& entry, EntryData& data) -> Result<WalkStep> {
      if (entry.directory) return WalkStep::Continue;
      const std::string stored = normalize_entry_separators(entry.name);
      if (stored != wanted && lower_case_name(stored) != wanted_lower) return WalkStep::Continue;
      if (entry.size > cap) return core_error_other("entry exceeds reader size limit: " + stored);
      NamedEntryBytes result{stored, {}};
      // entry.size is at most cap here, which bounds this reservation. read fails if more than
      // entry.size bytes arrive.
      result.bytes.reserve(static_cast<std::size_t>(entry.size));
      Status read = data.read(entry.size, result.bytes);
      if (!read.ok()) return core_error_other("7z read entry: " + read.error().message());
      found = std::move(result);
      return WalkStep::Stop;
    });
    if (!walked.ok()) return walked.error();
    if (!found) return core_error_other("entry not found");
    return std::move(*found);
  }

 private:
  // Results from ARCHIVE_WARN upward count as a header read. At the end, at_end_ and pending_ are
  // both set, so later walks stop without reading again.
  Status next() {
    const int r = archive_read_next_header(archive_, &current_);
    if (r == ARCHIVE_EOF) {
      at_end_ = true;
      pending_ = true;
      return {};
    }
    if (r < ARCHIVE_WARN) return core_error_other(archive_text(archive_));
    ++headers_;
    pending_ = true;
    return {};
  }

  // An empty visitor text passes the visitor's error through unchanged. Otherwise the message is
  // prefixed with it.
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
  // 7z: the names in header order, read once the first time libarchive loses one.
  std::optional<std::optional<std::vector<std::string>>> names_;
  // Set while current_ holds an entry walk has not yet taken, or once the end is reached.
  bool pending_ = false;
  bool at_end_ = false;
};

}  // namespace

// A reader whose open failed is destroyed here, which frees any libarchive handle it made.
Result<std::unique_ptr<ArchiveReader>> open_libarchive_reader(ArchiveFormat format,
                                                              std::string_view path,
                                                              const ReaderTexts& texts) {
  auto reader = std::make_unique<LibarchiveReader>(format, texts);
  Status opened = reader->open(path);
  if (!opened.ok()) return opened.error();
  return std::unique_ptr<ArchiveReader>(std::move(reader));
}

}  // namespace tandrel
