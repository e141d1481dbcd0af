// The zip and rar readers, and the choice of reader by format.
#include "readers/archive_reader.h"

#include <algorithm>
#include <set>

#include "readers/archive_entries_zip.h"
#include "readers/archive_rar.h"

namespace tandrel {

// Defined with the libarchive readers (7z, tar).
Result<std::unique_ptr<ArchiveReader>> open_libarchive_reader(ArchiveFormat format,
                                                              std::string_view path,
                                                              const ReaderTexts& texts);

namespace {

// Joins a failure prefix with the error's own message, for example "zip entry: " followed by the
// message.
std::string with_prefix(std::string_view prefix, const CoreError& error) {
  return std::string(prefix) + error.message();
}

// With an empty visitor text the visitor's error comes back unchanged, keeping its kind; otherwise
// its message is rewrapped as an "other" error behind the prefix.
CoreError visitor_failure(const ReaderTexts& texts, const CoreError& error) {
  if (texts.visitor.empty()) return error;
  return core_error_other(with_prefix(texts.visitor, error));
}

// --- zip ---------------------------------------------------------------------------------

class ZipEntryData final : public EntryData {
 public:
  // Refers to the entry reader that walk opened on its own stack, so this object is usable only
  // during the one visit it is handed to.
  explicit ZipEntryData(ZipEntryReader& reader) : reader_(reader) {}
  Status read(std::uint64_t limit, std::string& out) override {
    return reader_.read_to_end(limit, out);
  }
  Status copy(std::uint64_t limit, const std::function<Status(std::string_view)>& sink) override {
    return reader_.copy_to(limit, sink);
  }

 private:
  ZipEntryReader& reader_;
};

class ZipReader final : public ArchiveReader {
 public:
  ZipReader(ZipArchive archive, const ReaderTexts& texts)
      : archive_(std::move(archive)), texts_(texts) {}

  // Each entry is opened before the visitor sees it, so one that cannot be opened fails the whole
  // walk even if the visitor would have passed it by. The result is the archive's entry count, not
  // the number visited, even after Stop.
  Result<std::uint64_t> walk(const EntryVisitor& visit) override {
    const std::uint64_t count = archive_.entry_count();
    for (std::uint64_t index = 0; index < count; ++index) {
      auto opened = archive_.open_entry(index);
      if (!opened.ok()) return core_error_other(with_prefix(texts_.entry, opened.error()));
      ArchiveEntry entry;
      entry.name = archive_.entry_name(index);
      entry.stored_name_problem = archive_.stored_name_problem(index);
      entry.size = archive_.declared_size(index);
      entry.directory = archive_.is_directory(index);
      ZipEntryData data(*opened);
      auto step = visit(entry, data);
      if (!step.ok()) return visitor_failure(texts_, step.error());
      if (*step == WalkStep::Stop) break;
    }
    return count;
  }

  Result<NamedEntryBytes> read_entry(std::string_view name, std::uint64_t cap) override {
    // An empty optional means no entry has exactly this stored name.
    const auto index = archive_.find_exact(name);
    if (!index)
      return core_error_other(std::string(texts_.entry) + "specified file not found in archive");
    auto opened = archive_.open_entry(*index);
    if (!opened.ok()) return core_error_other(with_prefix(texts_.entry, opened.error()));
    if (archive_.is_directory(*index)) return core_error_other("entry is a directory");
    const std::uint64_t size = archive_.declared_size(*index);
    // The cap is checked against the declared size before any data is read, and that same size
    // then bounds read_to_end, so data running past it fails instead of growing the buffer.
    if (size > cap) return core_error_other("entry exceeds reader size limit");
    NamedEntryBytes result{std::string(name), {}};
    result.bytes.reserve(static_cast<std::size_t>(size));
    Status read = opened->read_to_end(size, result.bytes);
    if (!read.ok()) return core_error_other(with_prefix("read entry: ", read.error()));
    return result;
  }

 private:
  ZipArchive archive_;
  ReaderTexts texts_;
};

// --- rar ---------------------------------------------------------------------------------

CoreError rar_failure(const RarArchive& rar, std::string_view prefix, int code, RarCall call) {
  // describe turns the library's numeric code into text, worded by which library call returned it.
  return core_error_other(std::string(prefix) + rar.describe(code, call));
}

// Hands the current entry's data to sink, taking in at most limit bytes; overran tells a
// refusal for the limit from one of sink.
int rar_copy_current(RarArchive& rar, std::uint64_t limit,
                     const std::function<bool(std::string_view)>& sink, bool& overran) {
  overran = false;
  std::uint64_t taken = 0;
  // test decodes the current entry and passes each decoded block to the callback; its int result
  // is the library's code, and a false from the callback stops decoding.
  return rar.test([&](std::string_view block) {
    // Written as limit - taken so no sum can overflow; taken never exceeds limit, so the
    // subtraction cannot wrap. Example: limit 10, taken 8, a block of 3: 3 > 2, so overran is set
    // and decoding stops.
    if (block.size() > limit - taken) {
      overran = true;
      return false;
    }
    taken += block.size();
    // A false from sink also stops decoding but leaves overran false, which is how callers tell
    // the two refusals apart.
    return sink(block);
  });
}

class RarEntryData final : public EntryData {
 public:
  explicit RarEntryData(RarArchive& rar) : rar_(rar) {}
  Status read(std::uint64_t limit, std::string& out) override {
    // read is copy with an appending sink, so out keeps the blocks that arrived before any
    // failure.
    return copy(limit, [&out](std::string_view chunk) -> Status {
      out.append(chunk);
      return {};
    });
  }
  Status copy(std::uint64_t limit, const std::function<Status(std::string_view)>& sink) override {
    bool overran = false;
    std::optional<CoreError> sink_failure;
    // Set before decoding, so even a failed copy counts as having consumed the entry, and walk
    // will not try to skip it afterwards.
    used_ = true;
    const int code = rar_copy_current(
        rar_, limit,
        [&](std::string_view block) {
          Status written = sink(block);
          // The sink's error is kept aside because the rar callback can only answer true or false.
          if (!written.ok()) sink_failure = written.error();
          return written.ok();
        },
        overran);
    // The order matters: the sink's own failure comes first, then the overrun, and only then the
    // library's code, which after a refused block would describe the stop rather than its cause.
    if (sink_failure) return *sink_failure;
    if (overran) return core_error_other(ENTRY_DATA_OVERRUN);
    if (code != RAR_SUCCESS) return core_error_other(rar_.describe(code, RarCall::Process));
    return {};
  }
  bool used() const { return used_; }

 private:
  RarArchive& rar_;
  bool used_ = false;
};

class RarReader final : public ArchiveReader {
 public:
  RarReader(std::unique_ptr<RarArchive> rar, std::string_view path, const ReaderTexts& texts)
      : rar_(std::move(rar)), path_(path), texts_(texts) {}

  Result<std::uint64_t> walk(const EntryVisitor& visit) override {
    // moved_ means a header was read since the last open, so the stream is past its first entry
    // and must be reopened to walk from the start.
    if (moved_) {
      Status again = start_again();
      if (!again.ok()) return again.error();
    }
    // What the visitor passes is not noted: a read after a walk starts again.
    recorded_ = false;
    // Counts every header handed to the visitor, including the one at which it answered Stop.
    std::uint64_t headers = 0;
    for (;;) {
      RarHeader header;
      const int code = read_header(header);
      if (code == RAR_END_ARCHIVE) break;
      if (code != RAR_SUCCESS) {
        // headers_as_processing decides which library call the failure is described as.
        return rar_failure(*rar_, texts_.entry, code,
                           texts_.headers_as_processing ? RarCall::Process : RarCall::Header);
      }
      ++headers;
      ArchiveEntry entry;
      entry.name = header.name;
      entry.stored_name_problem = header.stored_name_problem;
      entry.size = header.unpacked_size;
      entry.directory = (header.flags & RAR_DIRECTORY_FLAG) != 0;
      entry.mtime = header.mtime;
      entry.hard_link = header.hard_link;
      RarEntryData data(*rar_);
      auto step = visit(entry, data);
      if (!step.ok()) return visitor_failure(texts_, step.error());
      if (*step == WalkStep::Stop) break;
      // An entry whose data the visitor did not take must be skipped explicitly to bring the
      // stream to the next header.
      if (!data.used()) {
        const int skipped = rar_->skip();
        if (skipped != RAR_SUCCESS)
          return rar_failure(*rar_, texts_.entry, skipped, RarCall::Process);
      }
    }
    return headers;
  }

  Result<NamedEntryBytes> read_entry(std::string_view name, std::uint64_t cap) override {
    // The first header of that name is the one read: where one was passed already, or what
    // was passed is not known, the headers are read again from the first.
    const bool behind = !recorded_ || passed_.count(std::string(name)) != 0;
    // Reopens only when the name lies behind. Otherwise, a stream already at its end has nothing
    // ahead and fails at once, and any other position reads on. Example: after reading "a", a
    // request for "b" finds only "a" in passed_, so reading goes on without reopening.
    if (moved_ && behind) {
      Status again = start_again();
      if (!again.ok()) return again.error();
    } else if (at_end_) {
      return core_error_other("entry not found");
    }
    for (;;) {
      RarHeader header;
      const int code = read_header(header);
      if (code == RAR_END_ARCHIVE) return core_error_other("entry not found");
      if (code != RAR_SUCCESS) return rar_failure(*rar_, "rar header: ", code, RarCall::Header);
      if (header.name != name) {
        // Every name passed is noted, so a later request for it is known to lie behind.
        passed_.insert(header.name);
        const int skipped = rar_->skip();
        if (skipped != RAR_SUCCESS)
          return rar_failure(*rar_, "rar skip: ", skipped, RarCall::Process);
        continue;
      }
      // Noted before the directory and cap checks, since the stream has now passed this header
      // whether or not its data is taken.
      passed_.insert(header.name);
      if ((header.flags & RAR_DIRECTORY_FLAG) != 0) return core_error_other("entry is a directory");
      if (header.unpacked_size > cap) return core_error_other("entry exceeds reader size limit");
      NamedEntryBytes result{std::string(name), {}};
      result.bytes.reserve(static_cast<std::size_t>(header.unpacked_size));
      bool overran = false;
      // The declared size bounds the read: a header that lies cannot make it take in more.
      const int read = rar_copy_current(
          *rar_, header.unpacked_size,
          [&result](std::string_view block) {
            result.bytes.append(block);
            return true;
          },
          overran);
      // Here overran means decoded data ran past the size the header declared.
      if (overran) return core_error_other("entry exceeds reader size limit");
      if (read != RAR_SUCCESS) return rar_failure(*rar_, "rar read: ", read, RarCall::Process);
      return result;
    }
  }

  std::uint64_t starts() const override { return starts_; }

 private:
  // Any header read, the end marker included, marks the stream as moved, so a later walk or a read
  // of a name behind reopens the file.
  int read_header(RarHeader& header) {
    moved_ = true;
    const int code = rar_->read_header(header);
    if (code == RAR_END_ARCHIVE) at_end_ = true;
    return code;
  }

  // Opens the file again, at its first header.
  Status start_again() {
    // The new archive replaces rar_ only once it has opened, so a failed reopen leaves the current
    // state as it was.
    auto rar = std::make_unique<RarArchive>();
    const int code = rar->open(path_, RarOpenMode::Extract);
    if (code != RAR_SUCCESS) return rar_failure(*rar, texts_.archive_open, code, RarCall::Open);
    rar_ = std::move(rar);
    passed_.clear();
    // passed_ is empty again and every header read from here on is noted, until a walk sets
    // recorded_ to false.
    recorded_ = true;
    moved_ = false;
    at_end_ = false;
    // The first open counts as 1 and each reopen adds one.
    ++starts_;
    return {};
  }

  std::unique_ptr<RarArchive> rar_;
  std::string path_;
  ReaderTexts texts_;
  std::uint64_t starts_ = 1;
  // A header has been read since the last start; the last one read was the end.
  bool moved_ = false;
  bool at_end_ = false;
  // The names of the headers read since the last start, while every one of them is noted.
  std::set<std::string> passed_;
  bool recorded_ = true;
};

}  // namespace

Result<std::unique_ptr<ArchiveReader>> open_archive_reader(ArchiveFormat format,
                                                           std::string_view path,
                                                           const ReaderTexts& texts) {
  // Zip and rar readers are built here; every other format goes to the libarchive readers.
  switch (format) {
    case ArchiveFormat::Zip: {
      auto archive = ZipArchive::open(path, texts.file_open, texts.archive_open);
      if (!archive.ok()) return archive.error();
      return std::unique_ptr<ArchiveReader>(new ZipReader(std::move(archive.value()), texts));
    }
    case ArchiveFormat::Rar: {
      auto rar = std::make_unique<RarArchive>();
      const int code = rar->open(path, RarOpenMode::Extract);
      // A rar that cannot be opened reports the archive_open prefix with the Open call's
      // description of the code.
      if (code != RAR_SUCCESS) return rar_failure(*rar, texts.archive_open, code, RarCall::Open);
      return std::unique_ptr<ArchiveReader>(new RarReader(std::move(rar), path, texts));
    }
    default:
      return open_libarchive_reader(format, path, texts);
  }
}

ReaderTexts reading_texts(ArchiveKind kind) {
  switch (kind) {
    case ArchiveKind::Zip:
      // The fields in order are file_open, archive_open, entry and visitor, with
      // headers_as_processing left false. Rar uses the same text for both open failures, and only
      // 7z puts a prefix before a visitor's failure.
      return {"open failed: ", "zip open: ", "zip entry: ", ""};
    case ArchiveKind::Rar:
      return {"rar open: ", "rar open: ", "rar entry: ", ""};
    case ArchiveKind::SevenZip:
      return {"7z open: ", "7z open: ", "7z entries: ", "7z entries: "};
  }
  // Reached only for a value outside the listed kinds, giving empty texts.
  return {};
}

ArchiveFormat format_of_kind(ArchiveKind kind) {
  switch (kind) {
    case ArchiveKind::Zip:
      return ArchiveFormat::Zip;
    case ArchiveKind::Rar:
      return ArchiveFormat::Rar;
    case ArchiveKind::SevenZip:
      return ArchiveFormat::SevenZip;
  }
  // Likewise, a value outside the listed kinds falls back to Zip.
  return ArchiveFormat::Zip;
}

}  // namespace tandrel
