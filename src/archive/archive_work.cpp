#include "archive/archive_work.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <filesystem>

#include "archive/archive_entries.h"
#include "archive/archive_rar_volumes.h"
#include "archive/extraction_target.h"
#include "archive/reader_limits.h"
#include "base/text.h"

namespace tandrel {

namespace {

// JSON escapes a byte as at most six ("\u0001").
constexpr std::uint64_t escaped(std::uint64_t bytes) { return 6 * bytes; }
// The keys, numbers and fixed texts around a reply's payload.
constexpr std::uint64_t REPLY_SLACK_BYTES = 64 * 1024;
// A name a reader hands out, escaped: a listed name, or one a failure text carries.
constexpr std::uint64_t ESCAPED_NAME_BYTES = escaped(ARCHIVE_NAME_MAX_BYTES);

constexpr std::uint64_t base64_bytes(std::uint64_t n) { return (n + 2) / 3 * 4; }

// The file a work reads, as its request names it: its first argument, or for an
// extraction the path of its body.
std::string_view work_file(const ArchiveWorkRequest& request) {
  if (request.args.empty()) return {};
  return request.args.front();
}

// --- Files and targets -------------------------------------------------------------------

// A reading route's archive, of its kind by the extension; a RAR reads its volumes.
WorkFile archive_file(const ArchiveWorkRequest& request) {
  const auto kind = archive_kind_from_path(work_file(request));
  return {std::string(work_file(request)), kind.ok() && *kind == ArchiveKind::Rar};
}

// A file read as a zip whatever its extension: the listing and the documents.
WorkFile zip_file(const ArchiveWorkRequest& request) {
  return {std::string(work_file(request)), false};
}

WorkFile extract_file(const ArchiveWorkRequest& request) {
  std::string path = read_extract_body(work_file(request)).path;
  const auto named = archive_extension_kind(archive_extension(path));
  const bool rar = named && named->format == ArchiveFormat::Rar;
  return {std::move(path), rar};
}

std::optional<std::string> no_target(const ArchiveWorkRequest&) { return std::nullopt; }

std::optional<std::string> extract_target(const ArchiveWorkRequest& request) {
  return read_extract_body(work_file(request)).target_dir;
}

// The arguments' own bytes, escaped: a reply may name what was asked.
std::uint64_t escaped_args(const ArchiveWorkRequest& request) {
  std::uint64_t n = 0;
  for (const std::string& arg : request.args) n += escaped(arg.size());
  return n;
}

// --- Largest replies ---------------------------------------------------------------------

std::uint64_t read_reply_cap(const ArchiveWorkRequest& request) {
  return base64_bytes(READER_ENTRY_MAX_BYTES) + escaped_args(request) + ESCAPED_NAME_BYTES +
         REPLY_SLACK_BYTES;
}

std::uint64_t images_reply_cap(const ArchiveWorkRequest& request) {
  return IMAGE_NAME_LIMIT * ESCAPED_NAME_BYTES + escaped_args(request) + REPLY_SLACK_BYTES;
}

std::uint64_t list_reply_cap(const ArchiveWorkRequest& request) {
  return ARCHIVE_LIST_LIMIT * ESCAPED_NAME_BYTES + base64_bytes(PREVIEW_IMAGE_MAX_BYTES) +
         escaped_args(request) + REPLY_SLACK_BYTES;
}

std::uint64_t extract_reply_cap(const ArchiveWorkRequest& request) {
  // The target is named in the reply; a failure names an entry and perhaps the one it
  // links to; a report carries one path unescaped.
  return escaped(read_extract_body(work_file(request)).target_dir.size()) + 2 * ESCAPED_NAME_BYTES +
         REPLY_SLACK_BYTES;
}

std::uint64_t epub_spine_reply_cap(const ArchiveWorkRequest& request) {
  // Every id, href and the title come from the package document.
  return escaped(EPUB_XML_MAX_BYTES) + EPUB_MAX_CHAPTERS * 64 + escaped_args(request) +
         ESCAPED_NAME_BYTES + REPLY_SLACK_BYTES;
}

std::uint64_t epub_chapter_reply_cap(const ArchiveWorkRequest& request) {
  // The chapter's text, and its path and folder taken from the package document.
  return escaped(EPUB_XML_MAX_BYTES) + 2 * escaped(EPUB_XML_MAX_BYTES) + escaped_args(request) +
         REPLY_SLACK_BYTES;
}

std::uint64_t epub_asset_reply_cap(const ArchiveWorkRequest& request) {
  return base64_bytes(EPUB_ASSET_MAX_BYTES) + escaped_args(request) + ESCAPED_NAME_BYTES +
         REPLY_SLACK_BYTES;
}

std::uint64_t document_text_reply_cap(const ArchiveWorkRequest& request) {
  // A character of the text is at most six bytes as written (a control escaped; the longest
  // UTF-8 sequence is four).
  return escaped(DOCUMENT_TEXT_MAX_CHARS) + escaped_args(request) + ESCAPED_NAME_BYTES +
         REPLY_SLACK_BYTES;
}

// --- Checks that need no file ------------------------------------------------------------

std::optional<CoreError> kind_refusal(std::string_view path) {
  auto kind = archive_kind_from_path(path);
  if (!kind.ok()) return kind.error();
  return std::nullopt;
}

std::optional<CoreError> read_refusal(const ArchiveWorkRequest& request) {
  const std::string_view path = work_file(request);
  const std::string& entry = request.args.at(1);
  if (path.empty() || entry.empty()) return CoreError::other("path and entry required");
  if (!is_image_name(entry)) return CoreError::other("entry is not a supported image");
  return kind_refusal(path);
}

std::optional<CoreError> images_refusal(const ArchiveWorkRequest& request) {
  if (work_file(request).empty()) return CoreError::other("path required");
  return kind_refusal(work_file(request));
}

std::optional<CoreError> path_refusal(const ArchiveWorkRequest& request) {
  if (work_file(request).empty()) return CoreError::other("path required");
  return std::nullopt;
}

std::optional<CoreError> chapter_refusal(const ArchiveWorkRequest& request) {
  if (!parse_u64_plus(request.args.at(1))) {
    return CoreError::other("index must be a non-negative integer");
  }
  return path_refusal(request);
}

std::optional<CoreError> path_and_entry_refusal(const ArchiveWorkRequest& request) {
  if (work_file(request).empty() || request.args.at(1).empty()) {
    return CoreError::other("path and entry required");
  }
  return std::nullopt;
}

// An extraction's checks come with opening its target.
std::optional<CoreError> no_refusal(const ArchiveWorkRequest&) { return std::nullopt; }

// --- Failure prefixes --------------------------------------------------------------------

std::string reading_prefix(const ArchiveWorkRequest& request) {
  const auto kind = archive_kind_from_path(work_file(request));
  if (kind.ok() && *kind == ArchiveKind::Rar) return "rar open: ";
  if (kind.ok() && *kind == ArchiveKind::SevenZip) return "7z open: ";
  return "zip open: ";
}

std::string zip_open_prefix(const ArchiveWorkRequest&) { return "zip open: "; }

std::string extract_prefix(const ArchiveWorkRequest& request) {
  const auto named = archive_extension_kind(archive_extension(extract_file(request).path));
  switch (named ? named->format : ArchiveFormat::Zip) {
    case ArchiveFormat::Zip:
      return "zip: ";
    case ArchiveFormat::Rar:
      return "rar extract: ";
    case ArchiveFormat::SevenZip:
      return "7z extract: ";
    case ArchiveFormat::Tar:
    case ArchiveFormat::TarGzip:
      return "tar entry: ";
    case ArchiveFormat::Gzip:
      return "gunzip: ";
  }
  return "zip: ";
}

#define TANDREL_ARCHIVE_WORK_ROW(work, name, args, handler, file, target, keeps, shares, cap, \
                                 refusal, prefix)                                             \
  ArchiveWorkRow{ArchiveWork::work, name, args, file, target, keeps, shares, cap, refusal, prefix},
constexpr ArchiveWorkRow ROWS[] = {TANDREL_ARCHIVE_WORKS(TANDREL_ARCHIVE_WORK_ROW)};
#undef TANDREL_ARCHIVE_WORK_ROW

constexpr bool rows_in_enum_order() {
  for (std::size_t i = 0; i < std::size(ROWS); ++i) {
    if (static_cast<std::size_t>(ROWS[i].work) != i) return false;
  }
  return true;
}
static_assert(rows_in_enum_order());

// A child that has written files knows a target; only a child that read one file may wait.
constexpr bool only_reading_works_keep_children() {
  for (const ArchiveWorkRow& row : ROWS) {
    if (row.keeps_child && row.target != no_target) return false;
  }
  return true;
}
static_assert(only_reading_works_keep_children());

void put_field(std::string& out, std::string_view bytes) {
  out += std::to_string(bytes.size());
  out += '\n';
  out += bytes;
}

// Takes one field off the front of bytes; nothing when it is not whole.
std::optional<std::string_view> take_field(std::string_view& bytes) {
  const std::size_t line = bytes.find('\n');
  if (line == std::string_view::npos || line == 0) return std::nullopt;
  std::size_t size = 0;
  const auto [end, ec] = std::from_chars(bytes.data(), bytes.data() + line, size);
  if (ec != std::errc() || end != bytes.data() + line) return std::nullopt;
  if (bytes.size() - line - 1 < size) return std::nullopt;
  const std::string_view field = bytes.substr(line + 1, size);
  bytes.remove_prefix(line + 1 + size);
  return field;
}

CoreError error_of_kind(ErrorKind kind, std::string message) {
  switch (kind) {
    case ErrorKind::Io:
      return CoreError::io(std::move(message));
    case ErrorKind::Json:
      return CoreError::json(std::move(message));
    case ErrorKind::Database:
      return CoreError::database(std::move(message));
    case ErrorKind::Sql:
      return CoreError::sql(std::move(message));
    case ErrorKind::Time:
      return CoreError::time();
    case ErrorKind::AsyncRuntime:
      return CoreError::async_runtime(std::move(message));
    case ErrorKind::Other:
      break;
  }
  return CoreError::other(std::move(message));
}

std::uint64_t regular_file_bytes(const std::string& path) {
  std::error_code error;
  if (path.empty() || path.find('\0') != std::string::npos ||
      !std::filesystem::is_regular_file(path, error)) {
    return 0;
  }
  const std::uintmax_t size = std::filesystem::file_size(path, error);
  return error ? 0 : static_cast<std::uint64_t>(size);
}

// A set has at most this many volumes worth looking for.
constexpr int RAR_VOLUMES_MAX = 10'000;

}  // namespace

const ArchiveWorkRow& archive_work_row(ArchiveWork work) {
  return ROWS[static_cast<std::size_t>(work)];
}

std::string encode_work_request(const ArchiveWorkRequest& request) {
  std::string out;
  put_field(out, archive_work_row(request.work).name);
  for (const std::string& arg : request.args) put_field(out, arg);
  return out;
}

std::optional<ArchiveWorkRequest> decode_work_request(std::string_view bytes) {
  const auto name = take_field(bytes);
  if (!name) return std::nullopt;
  for (const ArchiveWorkRow& row : ROWS) {
    if (row.name != *name) continue;
    ArchiveWorkRequest request{row.work, {}};
    for (std::size_t i = 0; i < row.args; ++i) {
      const auto arg = take_field(bytes);
      if (!arg) return std::nullopt;
      request.args.emplace_back(*arg);
    }
    if (!bytes.empty()) return std::nullopt;
    return request;
  }
  return std::nullopt;
}

namespace {

// A length line longer than this is no length.
constexpr std::size_t FIELD_LENGTH_DIGITS_MAX = 20;

enum class Field { Whole, Partial, Broken };

// Takes one field off the front of bytes, telling a field not yet whole from bytes that
// cannot start one.
Field take_framed_field(std::string_view& bytes, std::string_view& field) {
  const std::size_t line = bytes.find('\n');
  const std::size_t digits = line == std::string_view::npos ? bytes.size() : line;
  for (std::size_t i = 0; i < digits; ++i) {
    if (bytes[i] < '0' || bytes[i] > '9') return Field::Broken;
  }
  if (digits > FIELD_LENGTH_DIGITS_MAX) return Field::Broken;
  if (line == std::string_view::npos) return Field::Partial;
  if (line == 0) return Field::Broken;
  std::uint64_t size = 0;
  const auto [end, ec] = std::from_chars(bytes.data(), bytes.data() + line, size);
  if (ec != std::errc() || end != bytes.data() + line) return Field::Broken;
  if (bytes.size() - line - 1 < size) return Field::Partial;
  field = bytes.substr(line + 1, static_cast<std::size_t>(size));
  bytes.remove_prefix(line + 1 + static_cast<std::size_t>(size));
  return Field::Whole;
}

}  // namespace

FramedRequest take_work_request(std::string_view bytes) {
  FramedRequest framed;
  const std::size_t all = bytes.size();
  std::string_view name;
  const Field named = take_framed_field(bytes, name);
  if (named != Field::Whole) {
    framed.state =
        named == Field::Partial ? FramedRequest::State::Partial : FramedRequest::State::Broken;
    return framed;
  }
  const ArchiveWorkRow* found = nullptr;
  for (const ArchiveWorkRow& row : ROWS) {
    if (row.name == name) found = &row;
  }
  if (found == nullptr) {
    framed.state = FramedRequest::State::Broken;
    return framed;
  }
  framed.request.work = found->work;
  for (std::size_t i = 0; i < found->args; ++i) {
    std::string_view arg;
    const Field taken = take_framed_field(bytes, arg);
    if (taken != Field::Whole) {
      framed.state =
          taken == Field::Partial ? FramedRequest::State::Partial : FramedRequest::State::Broken;
      framed.request.args.clear();
      return framed;
    }
    framed.request.args.emplace_back(arg);
  }
  framed.state = FramedRequest::State::Whole;
  framed.size = all - bytes.size();
  return framed;
}

std::string work_failure_prefix(const ArchiveWorkRequest& request) {
  return archive_work_row(request.work).failure_prefix(request);
}

std::uint64_t work_largest_reply(const ArchiveWorkRequest& request) {
  return std::min(archive_work_row(request.work).largest_reply(request), ARCHIVE_REPLY_MAX_BYTES);
}

std::optional<CoreError> work_refused_without_file(const ArchiveWorkRequest& request) {
  if (request.args.size() != archive_work_row(request.work).args) {
    return CoreError::other("archive worker: unreadable request");
  }
  return archive_work_row(request.work).refused_without_file(request);
}

std::chrono::milliseconds work_cpu_budget(const ArchiveWorkRequest& request,
                                          const WorkCounts& counts,
                                          std::chrono::milliseconds base) {
  const WorkShares& shares = archive_work_row(request).shares;
  // One share's milliseconds: count seconds' worth of a count that earns one per `per`.
  const auto earned = [](std::uint64_t count, std::uint64_t per) -> std::uint64_t {
    return per == 0 ? 0 : count / per * 1000 + count % per * 1000 / per;
  };
  // Re-reading a file earns nothing more: only as many bytes as the files hold count.
  const std::uint64_t ms =
      earned(std::min(counts.read_bytes, counts.file_bytes), shares.read_bytes) +
      earned(counts.written_bytes, shares.written_bytes) + earned(counts.entries, shares.entries);
  return base + std::chrono::milliseconds(static_cast<std::int64_t>(ms));
}

namespace {

// The files the work reads with their sizes, each stat'ed once.
std::vector<std::pair<std::string, std::uint64_t>> sized_work_files(
    const ArchiveWorkRequest& request) {
  WorkFile file = archive_work_row(request).file(request);
  std::vector<std::pair<std::string, std::uint64_t>> files;
  const std::uint64_t first = regular_file_bytes(file.path);
  files.emplace_back(std::move(file.path), first);
  if (first == 0 || !file.rar_volumes) return files;
  std::string volume = files.front().first;
  for (int i = 0; i < RAR_VOLUMES_MAX; ++i) {
    volume = next_rar_volume_name(volume);
    const std::uint64_t size = regular_file_bytes(volume);
    if (size == 0) break;
    files.emplace_back(volume, size);
  }
  return files;
}

}  // namespace

std::vector<std::string> work_files(const ArchiveWorkRequest& request) {
  std::vector<std::string> files;
  for (auto& [path, size] : sized_work_files(request)) files.push_back(std::move(path));
  return files;
}

std::uint64_t work_file_bytes(const ArchiveWorkRequest& request) {
  std::uint64_t bytes = 0;
  for (const auto& [path, size] : sized_work_files(request)) bytes += size;
  return bytes;
}

std::string file_started_report(const std::vector<std::string>& components) {
  std::string joined;
  for (const std::string& part : components) {
    if (part == ".") continue;
    if (!joined.empty()) joined += '/';
    joined += part;
  }
  std::string out = "F";
  put_field(out, joined);
  return out;
}

std::string file_finished_report() { return "E"; }
std::string directory_made_report() { return "D"; }
std::string out_of_memory_report() { return "M"; }

std::string result_report_head(const Result<std::string>& result) {
  std::string out = "R";
  out += result.ok() ? 'k' : static_cast<char>('0' + static_cast<int>(result.error().kind()));
  out += std::to_string(result_report_payload(result).size());
  out += '\n';
  return out;
}

std::string_view result_report_payload(const Result<std::string>& result) {
  return result.ok() ? std::string_view(result.value())
                     : std::string_view(result.error().message());
}

std::string result_report(const Result<std::string>& result) {
  return result_report_head(result) + std::string(result_report_payload(result));
}

namespace {

// A length line longer than this is no length.
constexpr std::size_t LENGTH_DIGITS_MAX = 20;

bool below_target(const std::vector<std::string>& parts) {
  return std::none_of(parts.begin(), parts.end(), [](const std::string& p) {
    return p.empty() || p == "." || p == ".." || p.find('\0') != std::string::npos;
  });
}

}  // namespace

void WorkerReportReader::feed(std::string_view bytes) {
  while (!bytes.empty() && !done() && !over_cap_ && !broken_) {
    switch (stage_) {
      case Stage::Tag:
        tag_ = bytes.front();
        bytes.remove_prefix(1);
        if (tag_ == 'E') {
          unfinished_ = false;
        } else if (tag_ == 'D') {
          ++entries_made_;
        } else if (tag_ == 'M') {
          out_of_memory_ = true;
        } else if (tag_ == 'F') {
          stage_ = Stage::Length;
        } else if (tag_ == 'R') {
          stage_ = Stage::Form;
        } else {
          broken_ = true;
        }
        break;
      case Stage::Form:
        form_ = bytes.front();
        bytes.remove_prefix(1);
        if (form_ != 'k' && (form_ < '0' || form_ > '0' + static_cast<int>(ErrorKind::Other))) {
          broken_ = true;
        }
        stage_ = Stage::Length;
        break;
      case Stage::Length: {
        const char c = bytes.front();
        bytes.remove_prefix(1);
        if (c == '\n') {
          std::uint64_t size = 0;
          const auto [end, ec] =
              std::from_chars(length_.data(), length_.data() + length_.size(), size);
          if (length_.empty() || ec != std::errc() || end != length_.data() + length_.size()) {
            broken_ = true;
            break;
          }
          length_.clear();
          if (size > cap_) {
            over_cap_ = true;
            break;
          }
          want_ = size;
          // Room for all that is announced (no more than the cap), so the field never grows
          // by a copy: an announced length alone costs the service address space, and its
          // pages only as the bytes arrive.
          field_.reserve(static_cast<std::size_t>(want_) + RESULT_FRONT_ROOM_BYTES);
          stage_ = Stage::Bytes;
          if (want_ == 0) finish_field();
        } else if (c >= '0' && c <= '9' && length_.size() < LENGTH_DIGITS_MAX) {
          length_ += c;
        } else {
          broken_ = true;
        }
        break;
      }
      case Stage::Bytes: {
        const std::size_t take =
            static_cast<std::size_t>(std::min<std::uint64_t>(want_ - field_.size(), bytes.size()));
        field_.append(bytes.data(), take);
        bytes.remove_prefix(take);
        if (field_.size() == want_) finish_field();
        break;
      }
    }
  }
}

void WorkerReportReader::finish_field() {
  stage_ = Stage::Tag;
  if (tag_ == 'F') {
    // Split in place into the buffers of the last report: a flood of long names costs no
    // allocation per report.
    std::size_t count = 0;
    std::size_t start = 0;
    for (;;) {
      const std::size_t slash = field_.find('/', start);
      const std::string_view part = std::string_view(field_).substr(
          start, slash == std::string::npos ? std::string::npos : slash - start);
      if (count < parts_.size()) {
        parts_[count].assign(part);
      } else {
        parts_.emplace_back(part);
      }
      ++count;
      if (slash == std::string::npos) break;
      start = slash + 1;
    }
    parts_.resize(count);
    // Only a path that stays below the target is ever removed, whatever the worker says.
    unfinished_ = below_target(parts_);
    ++entries_made_;
    field_.clear();
  } else if (form_ == 'k') {
    result_ = Result<std::string>(std::move(field_));
  } else {
    result_ =
        Result<std::string>(error_of_kind(static_cast<ErrorKind>(form_ - '0'), std::move(field_)));
  }
}

}  // namespace tandrel
