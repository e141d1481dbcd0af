/*
 * Builds the JSON replies for two archive requests: one returns a single image entry as base64
 * with its MIME type, name and size, the other lists the archive's image entry names. Both
 * handlers check their arguments, find the archive kind from the path, open a reader using that
 * kind's format and texts, and then hand what they read to a reply builder. A failure before that
 * point comes back as the Result's error. A failure to serialize comes back as successful text
 * holding a JSON error object.
 */
#include "archive/archive_routes.h"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "archive/archive_entries.h"
#include "archive/archive_reader.h"
#include "archive/base64.h"
#include "core/json.h"

namespace tandrel {

namespace {

// The error object is built by hand rather than through nlohmann::json, so it still works right
// after dump has thrown.
std::string error_object(std::string_view message) {
  return "{\"error\":\"" + json_escape(message) + "\"}";
}

}  // namespace

// Any extension not listed, including none, gets the generic binary type.
std::string_view archive_image_mime(std::string_view name) {
  const std::string ext = archive_extension(name);
  if (ext == "bmp") return "image/bmp";
  if (ext == "gif") return "image/gif";
  if (ext == "jpg" || ext == "jpeg") return "image/jpeg";
  if (ext == "png") return "image/png";
  if (ext == "avif") return "image/avif";
  if (ext == "webp") return "image/webp";
  return "application/octet-stream";
}

std::string archive_image_reply(std::string_view name, std::string_view bytes) {
  nlohmann::json reply = nlohmann::json::object();
  reply["base64"] = base64_encode(bytes);
  reply["mime"] = archive_image_mime(name);
  reply["name"] = name;
  reply["ok"] = true;
  reply["size"] = static_cast<std::uint64_t>(bytes.size());
  // With its default handler, dump throws on a string that is not valid UTF-8, such as an entry
  // name holding such bytes.
  try {
    return reply.dump();
  } catch (const nlohmann::json::exception&) {
    return error_object("archive read serialization failed");
  }
}

std::string archive_images_reply(std::uint64_t total, const std::vector<std::string>& names,
                                 bool truncated) {
  nlohmann::json reply = nlohmann::json::object();
  reply["images"] = names;
  reply["ok"] = true;
  reply["total"] = total;
  reply["truncated"] = truncated;
  try {
    return reply.dump();
  } catch (const nlohmann::json::exception&) {
    return error_object("archive list serialization failed");
  }
}

// The entry is checked as an image name before any file is opened. The reply uses the name the
// reader reports, not the requested one.
Result<std::string> handle_ude_archive_read(std::string_view path, std::string_view entry) {
  if (path.empty() || entry.empty()) return core_error_other("path and entry required");
  if (!is_image_name(entry)) return core_error_other("entry is not a supported image");
  auto kind = archive_kind_from_path(path);
  if (!kind.ok()) return kind.error();
  auto reader = open_archive_reader(format_of_kind(*kind), path, reading_texts(*kind));
  if (!reader.ok()) return reader.error();
  auto read = (*reader)->read_entry(entry, READER_ENTRY_MAX_BYTES);
  if (!read.ok()) return read.error();
  return archive_image_reply(read->name, read->bytes);
}

Result<std::string> handle_ude_archive_images(std::string_view path) {
  if (path.empty()) return core_error_other("path required");
  auto kind = archive_kind_from_path(path);
  if (!kind.ok()) return kind.error();
  auto reader = open_archive_reader(format_of_kind(*kind), path, reading_texts(*kind));
  if (!reader.ok()) return reader.error();
  std::vector<std::string> names;
  bool truncated = false;
  auto total = (*reader)->walk([&](const ArchiveEntry& item, EntryData&) -> Result<WalkStep> {
    // Directories and non-images never count toward the limit. With a limit of N, the reply holds
    // N names and truncated is true only when an (N+1)th image was met.
    if (item.directory || !is_image_name(item.name)) return WalkStep::Continue;
    if (names.size() >= IMAGE_NAME_LIMIT) {
      truncated = true;
      return WalkStep::Stop;
    }
    names.push_back(item.name);
    return WalkStep::Continue;
  });
  if (!total.ok()) return total.error();
  // Sorting happens after the walk, so the names kept are the first ones in archive order, then
  // put in compare_entry_names order.
  std::sort(names.begin(), names.end(),
            [](const std::string& a, const std::string& b) { return compare_entry_names(a, b); });
  return archive_images_reply(*total, names, truncated);
}

}  // namespace tandrel
