#include "archive/archive_work.h"

#include <algorithm>
#include <array>
#include <charconv>

#include "archive/archive_entries.h"
#include "archive/archive_extract.h"
#include "archive/archive_preview.h"
#include "archive/archive_routes.h"
#include "archive/document_text.h"
#include "archive/epub_reader.h"
#include "base/text.h"
#include "platform/file.h"

namespace tandrel {

namespace {

struct WorkName {
  ArchiveWork work;
  std::string_view name;
  std::size_t args;
};

constexpr std::array<WorkName, 9> WORK_NAMES = {{
    {ArchiveWork::Read, "read", 2},
    {ArchiveWork::Images, "images", 1},
    {ArchiveWork::List, "list", 1},
    {ArchiveWork::Extract, "extract", 1},
    {ArchiveWork::EpubSpine, "epub-spine", 1},
    {ArchiveWork::EpubChapter, "epub-chapter", 2},
    {ArchiveWork::EpubAsset, "epub-asset", 2},
    {ArchiveWork::DocxText, "docx-text", 1},
    {ArchiveWork::XlsxText, "xlsx-text", 1},
}};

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

}  // namespace

std::string encode_work_request(const ArchiveWorkRequest& request) {
  std::string out;
  for (const WorkName& known : WORK_NAMES) {
    if (known.work == request.work) put_field(out, known.name);
  }
  for (const std::string& arg : request.args) put_field(out, arg);
  return out;
}

std::optional<ArchiveWorkRequest> decode_work_request(std::string_view bytes) {
  const auto name = take_field(bytes);
  if (!name) return std::nullopt;
  for (const WorkName& known : WORK_NAMES) {
    if (known.name != *name) continue;
    ArchiveWorkRequest request{known.work, {}};
    for (std::size_t i = 0; i < known.args; ++i) {
      const auto arg = take_field(bytes);
      if (!arg) return std::nullopt;
      request.args.emplace_back(*arg);
    }
    if (!bytes.empty()) return std::nullopt;
    return request;
  }
  return std::nullopt;
}

Result<std::string> run_work_here(const ArchiveWorkRequest& request, int held_target) {
  const std::vector<std::string>& a = request.args;
  switch (request.work) {
    case ArchiveWork::Read:
      return handle_ude_archive_read(a.at(0), a.at(1));
    case ArchiveWork::Images:
      return handle_ude_archive_images(a.at(0));
    case ArchiveWork::List:
      return handle_ude_archive_list(a.at(0));
    case ArchiveWork::Extract: {
      if (held_target < 0) return handle_ude_archive_extract(a.at(0));
      const ExtractRequest extract = read_extract_body(a.at(0));
      const ExtractionTarget target = ExtractionTarget::adopt(held_target);
      return extract_archive_into(extract.path, extract.target_dir, target);
    }
    case ArchiveWork::EpubSpine:
      return handle_ude_epub_spine(a.at(0));
    case ArchiveWork::EpubChapter:
      return handle_ude_epub_chapter(a.at(0), a.at(1));
    case ArchiveWork::EpubAsset:
      return handle_ude_epub_asset(a.at(0), a.at(1));
    case ArchiveWork::DocxText:
      return handle_ude_docx_text(a.at(0));
    case ArchiveWork::XlsxText:
      return handle_ude_xlsx_text(a.at(0));
  }
  return core_error_other("unknown archive work");
}

namespace {

// A name in a reply: up to a path's length, every byte escaped at worst.
constexpr std::uint64_t REPLY_NAME_BYTES = 6 * 4096;
// A name in a listing: up to a path's length on average.
constexpr std::uint64_t LISTED_NAME_BYTES = 4096 + 64;
// The keys, numbers and error texts around a reply's payload.
constexpr std::uint64_t REPLY_SLACK_BYTES = 64 * 1024;
// JSON escapes a byte as at most six.
constexpr std::uint64_t ESCAPED = 6;

constexpr std::uint64_t base64_bytes(std::uint64_t n) { return (n + 2) / 3 * 4; }

// The file a work reads, as its request names it.
std::string_view work_file(const ArchiveWorkRequest& request) {
  if (request.args.empty()) return {};
  return request.args.front();
}

}  // namespace

std::uint64_t work_largest_reply(const ArchiveWorkRequest& request) {
  switch (request.work) {
    case ArchiveWork::Read:
      return base64_bytes(READER_ENTRY_MAX_BYTES) + REPLY_NAME_BYTES + REPLY_SLACK_BYTES;
    case ArchiveWork::Images:
      return IMAGE_NAME_LIMIT * LISTED_NAME_BYTES + REPLY_SLACK_BYTES;
    case ArchiveWork::List:
      return ARCHIVE_LIST_LIMIT * LISTED_NAME_BYTES + base64_bytes(PREVIEW_IMAGE_MAX_BYTES) +
             REPLY_NAME_BYTES + REPLY_SLACK_BYTES;
    case ArchiveWork::Extract:
      return ESCAPED * read_extract_body(work_file(request)).target_dir.size() + REPLY_NAME_BYTES +
             REPLY_SLACK_BYTES;
    case ArchiveWork::EpubSpine:
      // Every id, href and the title come from the package document.
      return ESCAPED * EPUB_XML_MAX_BYTES + EPUB_MAX_CHAPTERS * 64 + REPLY_SLACK_BYTES;
    case ArchiveWork::EpubChapter:
      return ESCAPED * EPUB_XML_MAX_BYTES + 3 * REPLY_NAME_BYTES + REPLY_SLACK_BYTES;
    case ArchiveWork::EpubAsset:
      return base64_bytes(EPUB_ASSET_MAX_BYTES) + REPLY_NAME_BYTES + REPLY_SLACK_BYTES;
    case ArchiveWork::DocxText:
    case ArchiveWork::XlsxText:
      return ESCAPED * DOCUMENT_TEXT_MAX_CHARS + REPLY_SLACK_BYTES;
  }
  return REPLY_SLACK_BYTES;
}

std::optional<CoreError> work_refused_without_file(const ArchiveWorkRequest& request) {
  const std::vector<std::string>& a = request.args;
  const std::string_view path = work_file(request);
  auto kind_refused = [&]() -> std::optional<CoreError> {
    auto kind = archive_kind_from_path(path);
    if (!kind.ok()) return kind.error();
    return std::nullopt;
  };
  switch (request.work) {
    case ArchiveWork::Read:
      if (path.empty() || a.at(1).empty()) return CoreError::other("path and entry required");
      if (!is_image_name(a.at(1))) return CoreError::other("entry is not a supported image");
      return kind_refused();
    case ArchiveWork::Images:
      if (path.empty()) return CoreError::other("path required");
      return kind_refused();
    case ArchiveWork::EpubChapter:
      if (!parse_u64_plus(a.at(1))) {
        return CoreError::other("index must be a non-negative integer");
      }
      [[fallthrough]];
    case ArchiveWork::List:
    case ArchiveWork::EpubSpine:
    case ArchiveWork::DocxText:
    case ArchiveWork::XlsxText:
      if (path.empty()) return CoreError::other("path required");
      return std::nullopt;
    case ArchiveWork::EpubAsset:
      if (path.empty() || a.at(1).empty()) return CoreError::other("path and entry required");
      return std::nullopt;
    case ArchiveWork::Extract:
      return std::nullopt;
  }
  return std::nullopt;
}

std::optional<CoreError> work_file_not_regular(const ArchiveWorkRequest& request) {
  std::string path(work_file(request));
  if (request.work == ArchiveWork::Extract) path = read_extract_body(path).path;
  if (path.empty() || path.find('\0') != std::string::npos) return std::nullopt;
  auto file = File::open_for_read_no_wait(std::filesystem::path(path));
  if (file.ok() || file.error().message() != NOT_A_REGULAR_FILE_TEXT) return std::nullopt;
  return CoreError::other(work_failure_prefix(request) + std::string(NOT_A_REGULAR_FILE_TEXT));
}

std::string work_failure_prefix(const ArchiveWorkRequest& request) {
  const std::string_view path = work_file(request);
  switch (request.work) {
    case ArchiveWork::Read:
    case ArchiveWork::Images: {
      const auto kind = archive_kind_from_path(path);
      if (kind.ok() && *kind == ArchiveKind::Rar) return "rar open: ";
      if (kind.ok() && *kind == ArchiveKind::SevenZip) return "7z open: ";
      return "zip open: ";
    }
    case ArchiveWork::Extract: {
      const auto named = archive_extension_kind(archive_extension(read_extract_body(path).path));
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
    case ArchiveWork::List:
    case ArchiveWork::EpubSpine:
    case ArchiveWork::EpubChapter:
    case ArchiveWork::EpubAsset:
    case ArchiveWork::DocxText:
    case ArchiveWork::XlsxText:
      break;
  }
  return "zip open: ";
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
std::string progress_report() { return "P"; }
std::string out_of_memory_report() { return "M"; }

std::string result_report(const Result<std::string>& result) {
  std::string out = "R";
  if (result.ok()) {
    out += 'k';
    put_field(out, result.value());
  } else {
    out += static_cast<char>('0' + static_cast<int>(result.error().kind()));
    put_field(out, result.error().message());
  }
  return out;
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
        } else if (tag_ == 'P') {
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
    field_.clear();
  } else if (form_ == 'k') {
    result_ = Result<std::string>(std::move(field_));
  } else {
    result_ =
        Result<std::string>(error_of_kind(static_cast<ErrorKind>(form_ - '0'), std::move(field_)));
  }
}

WorkerReports read_worker_reports(std::string_view out) {
  WorkerReportReader reader(out.size());
  reader.feed(out);
  WorkerReports reports;
  reports.result = reader.result();
  reports.out_of_memory = reader.out_of_memory();
  if (const auto* file = reader.unfinished_file()) reports.unfinished_file = *file;
  return reports;
}

}  // namespace tandrel
