#include "ude/byte_ranges.h"

#include <algorithm>
#include <limits>
#include <string>

#include "base/text.h"

namespace tandrel {

std::uint64_t piece_length(const PieceRange& range) {
  const std::uint64_t span = range.end >= range.start ? range.end - range.start : 0;
  return span == std::numeric_limits<std::uint64_t>::max() ? span : span + 1;
}

Result<std::vector<PieceRange>> plan_piece_ranges(std::uint64_t size, std::size_t connections) {
  if (size == 0) return CoreError::other("empty file");
  if (connections == 0) return CoreError::other("connections must be >= 1");
  const std::uint64_t n = std::min<std::uint64_t>(connections, size);
  const std::uint64_t quotient = size / n;
  const std::uint64_t longer = size % n;
  std::vector<PieceRange> pieces;
  pieces.reserve(static_cast<std::size_t>(n));
  std::uint64_t start = 0;
  for (std::uint64_t i = 0; i < n; ++i) {
    // Lengths sum to size, so start + length − 1 never passes 2^64 − 2.
    const std::uint64_t length = quotient + (i < longer ? 1 : 0);
    pieces.push_back({start, start + (length - 1)});
    start += length;
  }
  return pieces;
}

namespace {

std::optional<std::uint64_t> trimmed_number(std::string_view text) {
  auto value = parse_u64_plus(trim_white_space(text));
  if (!value) return std::nullopt;
  return static_cast<std::uint64_t>(*value);
}

bool visible_ascii_or_tab(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) {
    const auto b = static_cast<unsigned char>(c);
    return b == '\t' || (b >= 0x20 && b <= 0x7E);
  });
}

}  // namespace

std::optional<ContentRange> parse_content_range(std::string_view value) {
  constexpr std::string_view UNIT = "bytes ";
  std::string_view rest = trim_white_space(value);
  if (!rest.starts_with(UNIT)) return std::nullopt;
  rest.remove_prefix(UNIT.size());
  const std::size_t slash = rest.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  const std::string_view range = rest.substr(0, slash);
  const auto length = trimmed_number(rest.substr(slash + 1));
  if (!length) return std::nullopt;
  const std::size_t dash = range.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  const auto first = trimmed_number(range.substr(0, dash));
  const auto last = trimmed_number(range.substr(dash + 1));
  if (!first || !last) return std::nullopt;
  return ContentRange{*first, *last, *length};
}

std::optional<std::uint64_t> response_content_length(const HttpHeaders& headers) {
  const auto value = headers.first("Content-Length");
  if (!value || !visible_ascii_or_tab(*value)) return std::nullopt;
  auto number = parse_u64_plus(*value);
  if (!number) return std::nullopt;
  return static_cast<std::uint64_t>(*number);
}

namespace {

// Where the file name lies in a path's bytes: [begin, end). Trailing separators and "."
// components are not part of it; nothing when the path has no file name.
struct NameSpan {
  std::size_t begin = 0;
  std::size_t end = 0;
};

std::optional<NameSpan> file_name_span(std::string_view path) {
  std::size_t end = path.size();
  for (;;) {
    while (end > 0 && path[end - 1] == '/') --end;
    // A "." component after a separator names the directory before it.
    if (end >= 2 && path[end - 1] == '.' && path[end - 2] == '/') {
      end -= 2;
      continue;
    }
    break;
  }
  const std::size_t slash = path.substr(0, end).rfind('/');
  const std::size_t begin = slash == std::string_view::npos ? 0 : slash + 1;
  const std::string_view name = path.substr(begin, end - begin);
  if (name.empty() || name == "." || name == "..") return std::nullopt;
  return NameSpan{begin, end};
}

// The path with its extension replaced, as a file-name extension is set: the part of the name
// before its last '.' (a leading '.' does not count) is kept and ".{extension}" follows.
std::filesystem::path with_extension(const std::filesystem::path& path,
                                     std::string_view extension) {
  const std::string& bytes = path.native();
  const auto span = file_name_span(bytes);
  if (!span) return path;
  const std::string_view name =
      std::string_view(bytes).substr(span->begin, span->end - span->begin);
  const std::size_t dot = name.rfind('.');
  const std::size_t stem = (dot == std::string_view::npos || dot == 0) ? name.size() : dot;
  std::string out = bytes.substr(0, span->begin + stem);
  out += '.';
  out += extension;
  return std::filesystem::path(std::move(out));
}

// The path with suffix appended to its file name through the extension: the old extension
// (taken as Unicode, invalid bytes replaced) followed by suffix, or suffix alone without one.
std::filesystem::path with_suffix(const std::filesystem::path& path, std::string_view suffix) {
  const std::string& bytes = path.native();
  const auto span = file_name_span(bytes);
  if (!span) return path;
  const std::string_view name =
      std::string_view(bytes).substr(span->begin, span->end - span->begin);
  const std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return with_extension(path, suffix);
  std::string extension = utf8_lossy(name.substr(dot + 1));
  extension += '.';
  extension += suffix;
  return with_extension(path, extension);
}

}  // namespace

std::filesystem::path part_file_path(const std::filesystem::path& destination) {
  return with_suffix(destination, "part");
}

std::filesystem::path part_manifest_path(const std::filesystem::path& part_path) {
  return with_suffix(part_path, "json");
}

std::filesystem::path final_manifest_path(const std::filesystem::path& destination) {
  return with_suffix(destination, "tandrel-ude.json");
}

std::filesystem::path temporary_manifest_path(const std::filesystem::path& manifest_path) {
  return with_extension(manifest_path, "json.tmp");
}

}  // namespace tandrel
