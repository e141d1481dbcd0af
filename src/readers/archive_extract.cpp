#include "readers/archive_extract.h"

#include <algorithm>
#include <filesystem>
#include <unordered_set>

#include <nlohmann/json.hpp>

#include "archive/archive_entries.h"
#include "core/json.h"
#include "platform/extraction_files.h"
#include "readers/archive_gzip.h"
#include "readers/archive_rar.h"
#include "readers/archive_reader.h"

namespace tandrel {

namespace {

constexpr std::size_t TAR_MAGIC_END = 262;

bool is_separator(char c) { return c == '/' || c == '\\'; }

std::vector<std::string_view> split_components(std::string_view name) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= name.size(); ++i) {
    if (i == name.size() || is_separator(name[i])) {
      if (i > start) parts.push_back(name.substr(start, i - start));
      start = i + 1;
    }
  }
  return parts;
}

bool has_drive(std::string_view name) {
  return name.size() >= 2 && name[1] == ':' &&
         ((name[0] >= 'A' && name[0] <= 'Z') || (name[0] >= 'a' && name[0] <= 'z'));
}

// How many leading components of a name that starts with "\\" form its prefix: \\?\C:\,
// \\?\UNC\server\share\, \\?\name\, \\.\device\, or \\server\share\.
std::size_t unc_prefix_components(const std::vector<std::string_view>& parts) {
  if (parts.empty()) return 0;
  if (parts[0] == "?") {
    if (parts.size() > 1 && parts[1] == "UNC") return std::min<std::size_t>(4, parts.size());
    return std::min<std::size_t>(2, parts.size());
  }
  if (parts[0] == ".") return std::min<std::size_t>(2, parts.size());
  return std::min<std::size_t>(2, parts.size());
}

std::string reply_text(std::uint64_t extracted, std::string_view target,
                       std::string_view failure_message) {
  nlohmann::json reply = nlohmann::json::object();
  reply["extracted"] = extracted;
  reply["ok"] = true;
  reply["target"] = target;
  try {
    return reply.dump();
  } catch (const nlohmann::json::exception&) {
    return "{\"error\":\"" + json_escape(failure_message) + "\"}";
  }
}

std::vector<std::string> owned(const std::vector<std::string_view>& parts) {
  return std::vector<std::string>(parts.begin(), parts.end());
}

// Where an entry of a zip, 7z or rar archive is written, or nullopt when its name is
// unsafe. Besides the names that leave the target, a file named like the target itself
// ("x/..", ".", "") is refused here, where the failure can name it: its creation would
// fail later with a bare system text. A directory named so is the target and makes nothing.
std::optional<std::vector<std::string>> entry_output_components(std::string_view name,
                                                                bool directory) {
  auto components = enclosed_entry_components(name);
  if (components && components->empty() && !directory) return std::nullopt;
  return components;
}

// True when a rebuilt tar path holds only '.' components, naming the target itself.
bool names_the_target(const std::vector<std::string>& components) {
  return std::all_of(components.begin(), components.end(),
                     [](const std::string& part) { return part == "."; });
}

// Copies an entry's data into file. write_failed tells a failure to write from one of the
// data itself (a CRC mismatch, a damaged, cut or overlong stream).
Status copy_entry_data(EntryData& data, std::uint64_t limit, const File& file, bool& write_failed) {
  write_failed = false;
  Status copied = data.copy(limit, [&](std::string_view chunk) {
    Status written = write_all(file, chunk);
    write_failed = !written.ok();
    return written;
  });
  if (copied.ok()) extraction_file_finished();
  return copied;
}

// Copies an entry's data into a new file at components. Data that fails its check leaves
// no file behind, so no entry stays on disk looking whole with wrong bytes; a failure to
// write keeps what was written.
Status write_entry_file(const ExtractionTarget& target, const std::vector<std::string>& components,
                        EntryData& data, std::uint64_t limit) {
  auto file = target.create_file(components);
  if (!file.ok()) return core_error_other("create: " + file.error().message());
  bool write_failed = false;
  Status copied = copy_entry_data(data, limit, *file, write_failed);
  if (!copied.ok()) {
    if (!write_failed) target.remove_file(components);
    return core_error_other("write: " + copied.error().message());
  }
  return {};
}

// Writes a tar entry's data at the offsets it comes at and gives the file the entry's full
// size, so the holes of a sparse entry stay holes and one that is all hole is its size of
// zeros, taking no disk. Failures as for write_entry_file.
Status write_placed_entry_file(const ExtractionTarget& target,
                               const std::vector<std::string>& components, EntryData& data,
                               std::uint64_t size) {
  auto file = target.create_file(components);
  if (!file.ok()) return core_error_other("create: " + file.error().message());
  bool write_failed = false;
  std::uint64_t end = 0;
  Status copied = data.copy_placed(size, [&](std::uint64_t offset, std::string_view piece) {
    Status written = write_all_at(*file, offset, piece);
    write_failed = !written.ok();
    end = offset + piece.size();
    return written;
  });
  if (!copied.ok()) {
    if (!write_failed) target.remove_file(components);
    return core_error_other("write: " + copied.error().message());
  }
  if (end < size) {
    Status sized = file->set_length(size);
    if (!sized.ok()) return core_error_other("write: " + sized.error().message());
  }
  extraction_file_finished();
  return {};
}

// The files this extraction has written, by their components, so that a hard link to one
// of them is made as a link to it.
class WrittenFiles {
 public:
  void add(const std::vector<std::string>& components) { names_.insert(key(components)); }
  bool has(const std::vector<std::string>& components) const {
    return names_.count(key(components)) != 0;
  }

 private:
  // No component holds a separator, so '/' joins them without ambiguity.
  static std::string key(const std::vector<std::string>& components) {
    std::string joined;
    for (const std::string& part : components) {
      joined += part;
      joined += '/';
    }
    return joined;
  }
  std::unordered_set<std::string> names_;
};

// How a hard link to a file this extraction wrote went: made (a link, or a copy where the file
// system refuses links), not made (the file it names cannot be opened as a regular file any
// more, so the entry keeps its plain form), or failed making the name or filling the copy,
// with the error.
struct HardLink {
  enum Outcome { Made, NotMade, CreateFailed, WriteFailed } outcome;
  std::optional<CoreError> error;
};

// Makes a hard link to a file this extraction wrote as bsdtar makes it: one file under both
// names, nothing written twice. Where the file system makes no link, the new name is a copy of
// the file's bytes, read through the target, its holes kept. The file is opened before the
// new name is made, so a link to its own name keeps the data.
HardLink write_hard_link(const ExtractionTarget& target, const std::vector<std::string>& components,
                         const std::vector<std::string>& linked) {
  auto source = target.open_file(linked);
  if (!source.ok()) return {HardLink::NotMade, std::nullopt};
  auto link = target.link_file(components, linked, *source);
  if (!link.ok()) return {HardLink::CreateFailed, link.error()};
  if (*link == ExtractionTarget::Link::Refused) {
    auto file = target.create_file(components);
    if (!file.ok()) return {HardLink::CreateFailed, file.error()};
    Status copied = copy_file_keeping_holes(*source, *file);
    if (!copied.ok()) return {HardLink::WriteFailed, copied.error()};
  }
  extraction_file_finished();
  return {HardLink::Made, std::nullopt};
}

// An entry whose name as stored is not proven is refused: a cut name must never pass the
// checks.
CoreError names_unreadable(const ArchiveEntry& entry) {
  return stored_name_refusal(entry.stored_name_problem);
}

Result<std::string> extract_zip(std::string_view path, std::string_view target_dir,
                                const ExtractionTarget& target) {
  auto reader = open_archive_reader(ArchiveFormat::Zip, path, {"open: ", "zip: ", "entry: ", ""});
  if (!reader.ok()) return reader.error();
  std::uint64_t extracted = 0;
  auto walked =
      (*reader)->walk([&](const ArchiveEntry& entry, EntryData& data) -> Result<WalkStep> {
        // A name ending with '/' or '\' (WinZip writes its directories so), or one that the
        // entry's attributes mark as a directory.
        const bool directory = entry.directory;
        const auto components = entry_output_components(entry.name, directory);
        if (!components) return core_error_other("unsafe archive entry path: " + entry.name);
        if (!entry.stored_name_problem.empty()) return names_unreadable(entry);
        if (directory) {
          target.make_directories(*components);
          return WalkStep::Continue;
        }
        Status written = write_entry_file(target, *components, data, entry.size);
        if (!written.ok()) return written.error();
        ++extracted;
        return WalkStep::Continue;
      });
  if (!walked.ok()) return walked.error();
  return reply_text(extracted, target_dir, "archive extract serialization failed");
}

Result<std::string> extract_tar_into(std::string_view path, std::string_view target_dir,
                                     const ExtractionTarget& target, bool gzip) {
  const ArchiveFormat format = gzip ? ArchiveFormat::TarGzip : ArchiveFormat::Tar;
  const ReaderTexts texts{"open: ", "tar entries: ", "tar entry: ", ""};
  // One pass: the stream is read (and decompressed) once, each entry's stored name proven
  // by the time it is reached. Tar writes as it goes, so an entry whose name is not proven
  // stops the extraction there, as a name holding a NUL does.
  auto reader = open_archive_reader(format, path, texts);
  if (!reader.ok()) return reader.error();
  std::uint64_t extracted = 0;
  WrittenFiles written_files;
  auto walked =
      (*reader)->walk([&](const ArchiveEntry& entry, EntryData& data) -> Result<WalkStep> {
        if (!entry.stored_name_problem.empty()) return names_unreadable(entry);
        if (!entry.name_readable) return core_error_other("tar path: the path is not readable");
        // A name holding a NUL is refused, never written under the text before it.
        if (entry.name.find('\0') != std::string::npos) {
          return core_error_other("unsafe archive entry path: " + entry.name);
        }
        const std::vector<std::string> components = rebuilt_tar_components(entry.name);
        if (entry.directory) {
          // One that rebuilds to nothing is the target itself and makes nothing.
          target.make_directories(components);
          return WalkStep::Continue;
        }
        // Any other entry is written as a file, and one named like the target (nothing left
        // of "..", '.' parts, a bare prefix) cannot be: refused here, not passed over.
        if (names_the_target(components)) {
          return core_error_other("unsafe archive entry path: " + entry.name);
        }
        if (entry.hard_link) {
          const std::vector<std::string> linked = rebuilt_tar_components(*entry.hard_link);
          if (!linked.empty() && written_files.has(linked)) {
            const HardLink link = write_hard_link(target, components, linked);
            if (link.error) {
              const char* prefix = link.outcome == HardLink::CreateFailed ? "create: " : "write: ";
              return core_error_other(prefix + link.error->message());
            }
            if (link.outcome == HardLink::Made) {
              written_files.add(components);
              ++extracted;
              return WalkStep::Continue;
            }
          }
        }
        // Links, devices and FIFOs become regular files; a link carries no data.
        Status written = write_placed_entry_file(target, components, data, entry.size);
        if (!written.ok()) return written.error();
        written_files.add(components);
        ++extracted;
        return WalkStep::Continue;
      });
  if (!walked.ok()) return walked.error();
  return reply_text(extracted, target_dir, "tar extract serialization failed");
}

// 7z and rar: every stored name is tested before anything is written.
// Every stored name of the archive checked before anything is written: a name that cannot
// be proven, or that leaves the target, refuses the whole archive.
Status check_every_name(ArchiveFormat format, std::string_view path, const ReaderTexts& texts) {
  auto names = open_archive_reader(format, path, texts);
  if (!names.ok()) return names.error();
  auto listed = (*names)->walk([](const ArchiveEntry& entry, EntryData&) -> Result<WalkStep> {
    if (!entry.stored_name_problem.empty()) return names_unreadable(entry);
    if (!entry_output_components(entry.name, entry.directory)) {
      return core_error_other("unsafe archive entry path: " + entry.name);
    }
    return WalkStep::Continue;
  });
  if (!listed.ok()) return listed.error();
  return {};
}

// The entries of a RAR or 7z archive written one by one below the target. A RAR's failures
// take the RAR library's fixed texts, a 7z's keep the reader's own.
class WholeExtraction {
 public:
  WholeExtraction(const ExtractionTarget& target, bool rar) : target_(target), rar_(rar) {}

  Result<WalkStep> entry(const ArchiveEntry& entry, EntryData& data) {
    if (!entry.stored_name_problem.empty()) return names_unreadable(entry);
    const auto components = entry_output_components(entry.name, entry.directory);
    if (!components) return core_error_other("unsafe archive entry path: " + entry.name);
    if (entry.directory) {
      target_.make_directories(*components);
      return WalkStep::Continue;
    }
    // A RAR 5 hard link to a file written before it is a link to that file.
    const auto linked =
        entry.hard_link ? entry_output_components(*entry.hard_link, false) : std::nullopt;
    if (linked && !linked->empty() && written_files_.has(*linked)) {
      const HardLink link = write_hard_link(target_, *components, *linked);
      if (link.error) {
        if (!rar_) return *link.error;
        return rar_failure(link.outcome == HardLink::CreateFailed ? RAR_ECREATE : RAR_EWRITE);
      }
      if (link.outcome == HardLink::Made) {
        written_files_.add(*components);
        return WalkStep::Continue;
      }
    }
    return file_entry(entry, data, *components);
  }

 private:
  static CoreError rar_failure(int code) {
    return core_error_other(rar_result_description(code, RarCall::Process));
  }

  // Every entry but a directory or a link made as a link, a symbolic link included, is a
  // regular file holding its stored data (for a link, the link text).
  Result<WalkStep> file_entry(const ArchiveEntry& entry, EntryData& data,
                              const std::vector<std::string>& components) {
    auto file = target_.create_file(components);
    if (!file.ok()) {
      if (rar_) return rar_failure(RAR_ECREATE);
      return core_error_other(file.error().message());
    }
    bool write_failed = false;
    Status copied = copy_entry_data(data, entry.size, *file, write_failed);
    if (!copied.ok()) {
      if (!write_failed) target_.remove_file(components);
      if (!rar_) return copied.error();
      if (write_failed) return rar_failure(RAR_EWRITE);
      if (copied.error().message() == ENTRY_DATA_OVERRUN) return rar_failure(RAR_BAD_DATA);
      return copied.error();
    }
    if (entry.mtime && entry.size > 0) set_file_time(*file, *entry.mtime);
    written_files_.add(components);
    return WalkStep::Continue;
  }

  const ExtractionTarget& target_;
  const bool rar_;
  WrittenFiles written_files_;
};

Result<std::string> extract_whole(ArchiveFormat format, std::string_view path,
                                  std::string_view target_dir, const ExtractionTarget& target) {
  const bool rar = format == ArchiveFormat::Rar;
  const std::string_view prefix = rar ? "rar extract: " : "7z extract: ";
  ReaderTexts texts = rar ? ReaderTexts{"rar open: ", "rar open: ", prefix, "", true}
                          : ReaderTexts{prefix, prefix, prefix, "", false};
  if (Status checked = check_every_name(format, path, texts); !checked.ok()) {
    return checked.error();
  }
  texts.visitor = prefix;
  auto reader = open_archive_reader(format, path, texts);
  if (!reader.ok()) return reader.error();
  WholeExtraction extraction(target, rar);
  auto walked = (*reader)->walk(
      [&](const ArchiveEntry& entry, EntryData& data) { return extraction.entry(entry, data); });
  if (!walked.ok()) return walked.error();
  return extract_dir_reply(target_dir, target);
}

Result<std::string> extract_single_gzip(std::string_view path, std::string_view target_dir,
                                        const ExtractionTarget& target) {
  if (path.find('\0') != std::string_view::npos) {
    return core_error_other("open: file name contained an unexpected NUL byte");
  }
  auto file = File::open_for_read(std::filesystem::path(std::string(path)));
  if (!file.ok()) return core_error_other("open: " + file.error().message());
  GzipDecoder decoder(std::move(file.value()));
  const std::vector<std::string> output = {gunzip_output_name(path)};
  auto out = target.create_file(output);
  if (!out.ok()) return core_error_other("create: " + out.error().message());
  std::string block(GUNZIP_BUFFER_BYTES, '\0');
  for (;;) {
    auto n = decoder.read(block.data(), block.size());
    if (!n.ok()) {
      // A stream that fails its check leaves no file; a failure to write keeps it.
      target.remove_file(output);
      return core_error_other("gunzip: " + n.error().message());
    }
    if (*n == 0) break;
    Status written = write_all(*out, std::string_view(block.data(), *n));
    if (!written.ok()) return core_error_other("gunzip: " + written.error().message());
  }
  extraction_file_finished();
  return extract_dir_reply(target_dir, target);
}

// Whether the decoded start of the file is a tar header.
bool gzip_holds_tar(std::string_view path) {
  if (path.find('\0') != std::string_view::npos) return false;
  auto file = File::open_for_read(std::filesystem::path(std::string(path)));
  if (!file.ok()) return false;
  GzipDecoder decoder(std::move(file.value()));
  char head[TAR_MAGIC_END];
  std::size_t have = 0;
  while (have < sizeof head) {
    auto n = decoder.read(head + have, sizeof head - have);
    if (!n.ok() || *n == 0) return false;
    have += *n;
  }
  return std::string_view(head + 257, 5) == "ustar";
}

}  // namespace

std::optional<std::vector<std::string>> enclosed_entry_components(std::string_view name) {
  if (name.find('\0') != std::string_view::npos) return std::nullopt;
  if (!name.empty() && is_separator(name[0])) return std::nullopt;
  if (has_drive(name)) return std::nullopt;
  std::vector<std::string> components;
  for (std::string_view part : split_components(name)) {
    if (part == ".") continue;
    if (part == "..") {
      if (components.empty()) return std::nullopt;
      components.pop_back();
      continue;
    }
    components.emplace_back(part);
  }
  return components;
}

std::vector<std::string> rebuilt_tar_components(std::string_view name) {
  std::vector<std::string_view> parts;
  if (name.size() >= 2 && name[0] == '\\' && name[1] == '\\') {
    parts = split_components(name);
    parts.erase(parts.begin(),
                parts.begin() + static_cast<std::ptrdiff_t>(unc_prefix_components(parts)));
  } else if (has_drive(name)) {
    parts = split_components(name.substr(2));
  } else {
    parts = split_components(name);
  }
  std::vector<std::string_view> kept;
  for (std::string_view part : parts) {
    if (part != "..") kept.push_back(part);
  }
  return owned(kept);
}

std::string gunzip_output_name(std::string_view path) {
  while (!path.empty() && is_separator(path.back())) path.remove_suffix(1);
  const std::size_t separator = path.find_last_of("/\\");
  std::string_view name = separator == std::string_view::npos ? path : path.substr(separator + 1);
  if (has_drive(name) && separator == std::string_view::npos) name.remove_prefix(2);
  if (name.empty() || name == "." || name == "..") return "output";
  const std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return std::string(name);
  return std::string(name.substr(0, dot));
}

std::string extract_dir_reply(std::string_view target_dir, const ExtractionTarget& target) {
  return reply_text(target.count_items(), target_dir, "extract serialization failed");
}

Result<std::string> extract_tar_archive(std::string_view path, std::string_view target_dir,
                                        bool gzip) {
  auto target = ExtractionTarget::open(std::filesystem::path(std::string(target_dir)), false);
  if (!target.ok()) return core_error_other("mkdir: " + target.error().message());
  return extract_tar_into(path, target_dir, *target, gzip);
}

Result<std::string> extract_archive_into(std::string_view path, std::string_view target_dir,
                                         const ExtractionTarget& target) {
  const auto named = archive_extension_kind(archive_extension(path));
  const ArchiveFormat format = named ? named->format : ArchiveFormat::Zip;
  switch (format) {
    case ArchiveFormat::Zip:
      return extract_zip(path, target_dir, target);
    case ArchiveFormat::Tar:
      return extract_tar_into(path, target_dir, target, false);
    case ArchiveFormat::TarGzip:
      return extract_tar_into(path, target_dir, target, true);
    case ArchiveFormat::Gzip:
      if (gzip_holds_tar(path)) return extract_tar_into(path, target_dir, target, true);
      return extract_single_gzip(path, target_dir, target);
    case ArchiveFormat::Rar:
    case ArchiveFormat::SevenZip:
      return extract_whole(format, path, target_dir, target);
  }
  return core_error_other("unsupported archive format");
}

Result<std::string> extract_archive(std::string_view path, std::string_view target_dir) {
  auto target = open_extraction_target(path, target_dir);
  if (!target.ok()) return target.error();
  return extract_archive_into(path, target_dir, *target);
}

Result<std::string> handle_ude_archive_extract(std::string_view body) {
  const ExtractRequest request = read_extract_body(body);
  return extract_archive(request.path, request.target_dir);
}

}  // namespace tandrel
