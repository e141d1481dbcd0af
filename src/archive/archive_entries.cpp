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
  return lower_case_name(dot == std::string_view::npos ? path : path.substr(dot + 1));
}

Result<ArchiveKind> archive_kind_from_path(std::string_view path) {
  const std::string ext = archive_extension(path);
  if (ext == "zip" || ext == "cbz") return ArchiveKind::Zip;
  if (ext == "rar" || ext == "cbr") return ArchiveKind::Rar;
  if (ext == "7z" || ext == "cb7") return ArchiveKind::SevenZip;
  return core_error_other("unsupported archive format");
}

bool is_image_name(std::string_view name) {
  return is_one_of(archive_extension(name), {"bmp", "gif", "jpg", "png", "avif", "jpeg", "webp"});
}

bool compare_entry_names(std::string_view a, std::string_view b) {
  const std::string lower_a = lower_case_name(a);
  const std::string lower_b = lower_case_name(b);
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
