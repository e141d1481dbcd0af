#include "archive/archive_work.h"

#include <algorithm>
#include <array>
#include <charconv>

#include "archive/archive_extract.h"
#include "archive/archive_preview.h"
#include "archive/archive_routes.h"
#include "archive/document_text.h"
#include "archive/epub_reader.h"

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

std::vector<std::string> split_at_slash(std::string_view joined) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  for (;;) {
    const std::size_t slash = joined.find('/', start);
    parts.emplace_back(joined.substr(start, slash - start));
    if (slash == std::string_view::npos) return parts;
    start = slash + 1;
  }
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

Result<std::string> run_work_here(const ArchiveWorkRequest& request) {
  const std::vector<std::string>& a = request.args;
  switch (request.work) {
    case ArchiveWork::Read:
      return handle_ude_archive_read(a.at(0), a.at(1));
    case ArchiveWork::Images:
      return handle_ude_archive_images(a.at(0));
    case ArchiveWork::List:
      return handle_ude_archive_list(a.at(0));
    case ArchiveWork::Extract:
      return handle_ude_archive_extract(a.at(0));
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

std::string file_started_report(const std::vector<std::string>& components) {
  std::string joined;
  for (const std::string& part : components) {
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

WorkerReports read_worker_reports(std::string_view out) {
  WorkerReports reports;
  while (!out.empty()) {
    const char tag = out.front();
    out.remove_prefix(1);
    if (tag == 'F') {
      const auto path = take_field(out);
      if (!path) break;
      // Only a path that stays below the target is ever removed, whatever the worker says.
      std::vector<std::string> parts = split_at_slash(*path);
      const bool below = std::none_of(parts.begin(), parts.end(), [](const std::string& p) {
        return p.empty() || p == "." || p == ".." || p.find('\0') != std::string::npos;
      });
      if (below) {
        reports.unfinished_file = std::move(parts);
      } else {
        reports.unfinished_file.reset();
      }
    } else if (tag == 'E') {
      reports.unfinished_file.reset();
    } else if (tag == 'P') {
      continue;
    } else if (tag == 'M') {
      reports.out_of_memory = true;
      break;
    } else if (tag == 'R' && !out.empty()) {
      const char form = out.front();
      out.remove_prefix(1);
      const auto text = take_field(out);
      if (!text) break;
      if (form == 'k') {
        reports.result = Result<std::string>(std::string(*text));
      } else if (form >= '0' && form <= '0' + static_cast<int>(ErrorKind::Other)) {
        reports.result = Result<std::string>(
            error_of_kind(static_cast<ErrorKind>(form - '0'), std::string(*text)));
      }
      break;
    } else {
      break;
    }
  }
  return reports;
}

}  // namespace tandrel
