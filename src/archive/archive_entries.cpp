/*
 * Answers questions about archive and entry names from their text alone, without opening any file.
 * Extensions map through one table to a format and a comic flag. The reading routes accept only
 * zip, rar and 7z formats, and the preview test reuses the same table. Entry names are sorted
 * case-insensitively, with a tie-break on the raw bytes.
 */
#include "archive/archive_entries.h"

#include <initializer_list>

#include "base/text.h"

namespace tandrel {

namespace {

bool is_one_of(std::string_view text, std::initializer_list<std::string_view> options) {
  for (std::string_view option : options) {
    if (text == option) return true;
  }
  return false;
}

}  // namespace

std::string lower_case_name(std::string_view text) { return to_lower_unicode(text); }

std::string archive_extension(std::string_view path) {
  const std::size_t dot = path.rfind('.');
  // rfind searches the whole path, so a '.' in a directory name can supply the extension when the
  // final component has none.
  return lower_case_name(dot == std::string_view::npos ? path : path.substr(dot + 1));
}

std::optional<ArchiveExtension> archive_extension_kind(std::string_view extension) {
  struct Row {
    std::string_view extension;
    ArchiveExtension kind;
  };
  // The lookup is an exact match on lower-cased text, so "ZIP" must be lowered before it reaches
  // this table.
  static constexpr Row ROWS[] = {
      {"zip", {ArchiveFormat::Zip, false}},     {"cbz", {ArchiveFormat::Zip, true}},
      {"rar", {ArchiveFormat::Rar, false}},     {"cbr", {ArchiveFormat::Rar, true}},
      {"7z", {ArchiveFormat::SevenZip, false}}, {"cb7", {ArchiveFormat::SevenZip, true}},
      {"tar", {ArchiveFormat::Tar, false}},     {"tgz", {ArchiveFormat::TarGzip, false}},
      {"gz", {ArchiveFormat::Gzip, false}},
  };
  for (const Row& row : ROWS) {
    if (row.extension == extension) return row.kind;
  }
  return std::nullopt;
}

std::optional<ArchiveKind> reading_kind(ArchiveFormat format) {
  switch (format) {
    case ArchiveFormat::Zip:
      return ArchiveKind::Zip;
    case ArchiveFormat::Rar:
      return ArchiveKind::Rar;
    case ArchiveFormat::SevenZip:
      return ArchiveKind::SevenZip;
    default:
      return std::nullopt;
  }
}

Result<ArchiveKind> archive_kind_from_path(std::string_view path) {
  const auto named = archive_extension_kind(archive_extension(path));
  // Tar, tgz and gz all name a format, but reading_kind gives them nullopt, so they fail here like
  // unknown extensions do.
  const auto kind = named ? reading_kind(named->format) : std::nullopt;
  if (!kind) return core_error_other("unsupported archive format");
  return *kind;
}

bool is_previewed_download_name(std::string_view name) {
  const std::size_t separator = name.find_last_of("/\\");
  const std::string_view component =
      separator == std::string_view::npos ? name : name.substr(separator + 1);
  const std::size_t dot = component.rfind('.');
  // When dot is 0 the name is a leading-dot component such as ".zip", which has no stem and gets
  // no preview.
  if (dot == std::string_view::npos || dot == 0) return false;
  // Only ASCII is lowered here, and comic spellings like cbz are rejected by the check on the next
  // line.
  const auto named = archive_extension_kind(ascii_lower(component.substr(dot + 1)));
  return named && !named->comic && reading_kind(named->format).has_value();
}

bool is_image_name(std::string_view name) {
  return is_one_of(archive_extension(name), {"bmp", "gif", "jpg", "png", "avif", "jpeg", "webp"});
}

bool compare_entry_names(std::string_view a, std::string_view b) {
  const std::string lower_a = lower_case_name(a);
  const std::string lower_b = lower_case_name(b);
  // For "a.png" and "B.png", the lowered names "a.png" and "b.png" decide the order. For "A" and
  // "a", the lowered names are equal, so the raw bytes put "A" first.
  if (lower_a != lower_b) return lower_a < lower_b;
  return a < b;
}

std::string normalize_entry_separators(std::string_view name) {
  std::string out(name);
  for (char& c : out) {
    if (c == '\\') c = '/';
  }
  return out;
}

bool is_directory_name(std::string_view name) {
  return !name.empty() && (name.back() == '/' || name.back() == '\\');
}

}  // namespace tandrel
