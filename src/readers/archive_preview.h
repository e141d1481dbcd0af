// readers/archive_preview.h: the preview of a ZIP archive that GET /ude/archive/list
// answers and that the download engine writes beside a finished download: the first
// entries with their declared sizes and a rough kind, the number of entries, and the first
// small image as base64, all without extracting anything.
//
// It only reads: it writes no file and uses no process-wide settings; the zip it reads may
// stay open in a reading session (readers/reading_session.h) for the next work on the file. Every file is
// read as ZIP whatever its extension, so a RAR or 7z file fails with "zip open: {}".
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "archive/reader_limits.h"
#include "base/result.h"

namespace tandrel {

class ReadingSession;

// The image is read this many bytes at a time: a damaged stream loses only the piece where
// the damage lies, and the bytes before it make the preview.
constexpr std::size_t PREVIEW_READ_PIECE_BYTES = 64;

struct ArchiveListEntry {
  std::string kind;        // "dir", "image", "video" or "file"
  std::string name;        // the stored name
  std::uint64_t size = 0;  // the declared uncompressed size
};

struct ArchivePreview {
  std::vector<ArchiveListEntry> files;  // the first entries, in index order
  std::string first_image;              // stored name of the preview image, or empty
  std::string first_image_base64;       // its bytes in base64, or empty
  std::uint64_t total = 0;              // entries in the archive
};

// The listed kind of a stored name: "dir" when it ends with '/' or '\', "image" for the
// extensions jpg, png, gif, jpeg and webp, "video" for mp4, mkv, avi and mov, else "file".
// Narrower than is_image_name: bmp and avif are "file" here. The listing also gives "dir"
// for an entry whose attributes mark it as a directory (ZipArchive::is_directory).
std::string_view archive_list_kind(std::string_view name);

// Reads the preview of the archive at path. The image is the first listed "image" entry of
// at most PREVIEW_IMAGE_MAX_BYTES declared bytes that gives at least one byte; a read that
// fails part way keeps the bytes that came out before the failing piece. Fails with "path required", "open failed: {}",
// "zip open: {}" or "zip entry: {}" (a listed entry that cannot be opened, e.g. an
// encrypted one).
Result<ArchivePreview> read_archive_preview(std::string_view path);
Result<ArchivePreview> read_archive_preview(ReadingSession& session, std::string_view path);

// The compact JSON object {files, firstImage, firstImageBase64, listed, ok, total}, keys in
// byte order. Texts must be UTF-8; should writing fail, the text is
// {"error":"archive preview serialization failed"}.
std::string archive_preview_json(const ArchivePreview& preview);

// GET /ude/archive/list and the preview file: the JSON text of read_archive_preview, or its
// error.
Result<std::string> handle_ude_archive_list(std::string_view path);
Result<std::string> handle_ude_archive_list(ReadingSession& session, std::string_view path);

}  // namespace tandrel
