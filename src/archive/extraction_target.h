// archive/extraction_target.h: what the service does of an extraction before any archive is
// read: its body is read and its target opened, by the extraction's own rule, so that the
// child that extracts writes below that very directory and never opens a target itself.
#pragma once
#include <string>
#include <string_view>

#include "base/result.h"
#include "platform/extraction_files.h"

namespace tandrel {

// The extraction target when the request names none; shared by every user of /tmp, so it is
// used only when it is a real directory of this process's user.
inline constexpr std::string_view DEFAULT_EXTRACT_DIR = "/tmp/ude-extracted";

// The checks of an extraction that need no archive, then its target: target_dir is created
// with its parents and opened (the shared default only when it is a real directory of ours).
// Fails with "archive_path and target_dir required" or "mkdir: {}".
Result<ExtractionTarget> open_extraction_target(std::string_view path, std::string_view target_dir);

// The extraction target when the body names none: a new text "/tmp/ude-extracted".
std::string default_extract_dir();

struct ExtractRequest {
  std::string path;        // "path", the empty text when absent
  std::string target_dir;  // "targetDir"; default_extract_dir() when absent, null or no text
};
// The extraction body, read with the field scanner. A present empty targetDir stays empty.
ExtractRequest read_extract_body(std::string_view body);

}  // namespace tandrel
