/*
 * Builds the ZIP listing preview: the first entries with declared sizes and kinds, the total
 * count, and the first small readable image in base64. It serialises these as JSON. Both entry
 * points open the zip through a ReadingSession, and the overloads without one create a fresh
 * session per call.
 */
#include "readers/archive_preview.h"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "archive/base64.h"
#include "core/json.h"
#include "readers/archive_entries_zip.h"
#include "readers/reading_session.h"

namespace tandrel {

// The directory test on the name comes first, so "pics.png/" is "dir", not "image".
std::string_view archive_list_kind(std::string_view name) {
  if (is_directory_name(name)) return "dir";
  const std::string ext = archive_extension(name);
  if (ext == "jpg" || ext == "png" || ext == "gif" || ext == "jpeg" || ext == "webp") {
    return "image";
  }
  if (ext == "mp4" || ext == "mkv" || ext == "avi" || ext == "mov") return "video";
  return "file";
}

Result<ArchivePreview> read_archive_preview(std::string_view path) {
  ReadingSession session;
  return read_archive_preview(session, path);
}

Result<ArchivePreview> read_archive_preview(ReadingSession& session, std::string_view path) {
  if (path.empty()) return core_error_other("path required");
  auto opened = session.zip(path);
  if (!opened.ok()) return opened.error();
  ZipArchive* const archive = *opened;
  ArchivePreview preview;
  preview.total = archive->entry_count();
  // At most ARCHIVE_LIST_LIMIT entries are listed, while total still reports the archive's full
  // count.
  const std::uint64_t listed = std::min(preview.total, ARCHIVE_LIST_LIMIT);
  bool image_chosen = false;
  for (std::uint64_t index = 0; index < listed; ++index) {
    // Every listed entry is opened, images or not, so one unopenable entry fails the whole
    // preview, even after an image was chosen.
    auto entry = archive->open_entry(index);
    if (!entry.ok()) return core_error_other("zip entry: " + entry.error().message());
    ArchiveListEntry item;
    item.name = archive->entry_name(index);
    item.size = archive->declared_size(index);
    // An entry whose attributes mark it as a directory is "dir" whatever its name.
    item.kind = archive->is_directory(index) ? "dir" : archive_list_kind(item.name);
    // The size test uses the declared size, so an image declaring more than
    // PREVIEW_IMAGE_MAX_BYTES is skipped and the next image is tried.
    if (!image_chosen && item.kind == "image" && item.size <= PREVIEW_IMAGE_MAX_BYTES) {
      std::string bytes;
      // The reserve is bounded because the size was just checked against PREVIEW_IMAGE_MAX_BYTES.
      bytes.reserve(static_cast<std::size_t>(item.size));
      // A damaged stream is no failure of the listing: whatever came out before the damage
      // is the preview, and an entry that gave nothing leaves the search to the next one.
      (void)entry->read_in_pieces(item.size, PREVIEW_READ_PIECE_BYTES, bytes);
      if (!bytes.empty()) {
        image_chosen = true;
        preview.first_image = item.name;
        preview.first_image_base64 = base64_encode(bytes);
      }
    }
    preview.files.push_back(std::move(item));
  }
  return preview;
}

std::string archive_preview_json(const ArchivePreview& preview) {
  nlohmann::json files = nlohmann::json::array();
  for (const ArchiveListEntry& entry : preview.files) {
    nlohmann::json item = nlohmann::json::object();
    item["kind"] = entry.kind;
    item["name"] = entry.name;
    item["size"] = entry.size;
    files.push_back(std::move(item));
  }
  nlohmann::json reply = nlohmann::json::object();
  reply["files"] = std::move(files);
  reply["firstImage"] = preview.first_image;
  reply["firstImageBase64"] = preview.first_image_base64;
  // Listed is the count actually placed in files, which is min(total, ARCHIVE_LIST_LIMIT) when
  // every entry opens.
  reply["listed"] = static_cast<std::uint64_t>(preview.files.size());
  reply["ok"] = true;
  reply["total"] = preview.total;
  // nlohmann's dump throws on text that is not valid UTF-8, for instance a stored name in a legacy
  // code page, hence the fixed error reply.
  try {
    return reply.dump();
  } catch (const nlohmann::json::exception&) {
    return "{\"error\":\"" + json_escape("archive preview serialization failed") + "\"}";
  }
}

Result<std::string> handle_ude_archive_list(std::string_view path) {
  ReadingSession session;
  return handle_ude_archive_list(session, path);
}

Result<std::string> handle_ude_archive_list(ReadingSession& session, std::string_view path) {
  auto preview = read_archive_preview(session, path);
  if (!preview.ok()) return preview.error();
  return archive_preview_json(*preview);
}

}  // namespace tandrel
