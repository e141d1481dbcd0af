// readers/archive_extract.h: POST /ude/archive/extract, unpacking zip (and every ZIP-based
// file), rar, 7z, tar, gzip-compressed tar and single-file gzip into a target directory.
//
// It writes only below the target directory: names that would leave it are refused (zip,
// 7z, rar) or rebuilt (tar), a file named like the target itself ("x/..", ".") is refused in
// every kind, and only directories and regular files are ever created, never symbolic links,
// devices or FIFOs; a hard link (tar, RAR 5) to a file this extraction wrote is a hard link
// to it, a copy keeping its holes where the file system makes none; a link planted in the
// target is never followed. The default
// target "/tmp/ude-extracted" must be a real directory of this user, or nothing is written.
// The names checked are those the archive stores, proven from the headers the library takes
// (archive_stored_names.h): a rar or 7z archive with a name not so proven is refused before
// anything is written, a tar when that entry is reached. Extraction writes as it goes: a
// failure leaves what was written before it.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "archive/extraction_target.h"
#include "base/result.h"
#include "platform/extraction_files.h"

namespace tandrel {

// The components an archive's stored name names below the target (split at '/' and '\',
// '.' dropped, '..' taking one away), or nullopt when the name holds a NUL, begins with a
// root, a drive or a UNC prefix, or climbs above its start.
std::optional<std::vector<std::string>> enclosed_entry_components(std::string_view name);

// A tar entry's path rebuilt below the target: normal and '.' components in order; roots,
// drive and UNC prefixes and every '..' dropped. Empty when nothing is left.
std::vector<std::string> rebuilt_tar_components(std::string_view name);

// The single-file gzip output name: the path's file stem, or "output" when it has none.
std::string gunzip_output_name(std::string_view path);

// {"extracted":n,"ok":true,"target":target_dir} for the kinds a library extracts whole (7z,
// rar, single-file gzip): n counts the items directly inside the target afterwards.
std::string extract_dir_reply(std::string_view target_dir, const ExtractionTarget& target);

// Extracts a tar stream, gzip-compressed when gzip is set, and returns the reply text.
Result<std::string> extract_tar_archive(std::string_view path, std::string_view target_dir,
                                        bool gzip);

// Extracts the archive into the opened target (target_dir is the text the reply names), the
// kind chosen by the path's extension (7z, cb7; gz, probed for a tar stream; rar, cbr; tar;
// tgz; anything else as zip). Fails with the kind's failure texts.
Result<std::string> extract_archive_into(std::string_view path, std::string_view target_dir,
                                         const ExtractionTarget& target);

// open_extraction_target, then extract_archive_into.
Result<std::string> extract_archive(std::string_view path, std::string_view target_dir);

// POST /ude/archive/extract: read_extract_body, then extract_archive.
Result<std::string> handle_ude_archive_extract(std::string_view body);

}  // namespace tandrel
