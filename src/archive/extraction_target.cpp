/*
 * Checks an extraction request and opens its target directory before any archive is read. Empty
 * inputs and a NUL in the target are refused, then the directory tree is created. The shared
 * default target must also pass an ownership check. read_extract_body fills in the default target
 * when the body names none. Every failure except the empty-input case carries a "mkdir: " prefix.
 */
#include "archive/extraction_target.h"

#include <filesystem>

#include "core/json.h"

namespace tandrel {

Result<ExtractionTarget> open_extraction_target(std::string_view path,
                                                std::string_view target_dir) {
  if (path.empty() || target_dir.empty()) {
    return core_error_other("archive_path and target_dir required");
  }
  // A NUL would cut the name short once the path reaches the operating system's C interfaces.
  if (target_dir.find('\0') != std::string_view::npos) {
    return core_error_other("mkdir: file name contained an unexpected NUL byte");
  }
  const std::filesystem::path target_path{std::string(target_dir)};
  Status made = create_directory_tree(target_path);
  if (!made.ok()) return core_error_other("mkdir: " + made.error().message());
  // The shared default under /tmp is used only when it is a real directory of ours.
  const bool shared_default = target_dir == DEFAULT_EXTRACT_DIR;
  if (shared_default) {
    Status own = check_own_directory(target_path);
    if (!own.ok()) return core_error_other("mkdir: " + own.error().message());
  }
  auto target = ExtractionTarget::open(target_path, shared_default);
  if (!target.ok()) return core_error_other("mkdir: " + target.error().message());
  return target;
}

std::string default_extract_dir() { return std::string(DEFAULT_EXTRACT_DIR); }

ExtractRequest read_extract_body(std::string_view body) {
  // An absent "path" becomes empty, and the empty path is then refused by open_extraction_target.
  return ExtractRequest{
      json_get_string(body, "path").value_or(std::string()),
      json_get_string(body, "targetDir").value_or(default_extract_dir()),
  };
}

}  // namespace tandrel
