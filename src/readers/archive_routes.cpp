/*
 * Serves the archive read and listing routes. The read route checks its arguments, takes the
 * archive kind from the path, gets a reader from the ReadingSession, reads one entry up to
 * READER_ENTRY_MAX_BYTES and writes a base64 reply by hand. The listing route walks the entries,
 * keeps image names up to IMAGE_NAME_LIMIT, sorts them and serializes them with nlohmann::json.
 * The overloads without a session make a new one for a single call, and each step's failure is
 * returned as soon as it occurs.
 */
#include "readers/archive_routes.h"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "archive/archive_entries.h"
#include "archive/base64.h"
#include "core/json.h"
#include "readers/archive_reader.h"
#include "readers/reading_session.h"

namespace tandrel {

namespace {

// Used when serialization throws, so the caller still gets a JSON object; json_escape keeps the
// message inside the string literal.
std::string error_object(std::string_view message) {
  return "{\"error\":\"" + json_escape(message) + "\"}";
}

// The names in compare_entry_names order, each lower-cased once instead of at every
// comparison.
std::vector<std::string> sorted_entry_names(std::vector<std::string> names) {
  std::vector<std::pair<std::string, std::string>> keyed;
  keyed.reserve(names.size());
  for (std::string& name : names) {
    std::string lower = lower_case_name(name);
    keyed.emplace_back(std::move(lower), std::move(name));
  }
  // Pairs compare by the lower-cased key first and the original name second, so "B.png" and
  // "b.png" share the key "b.png" and then order bytewise, "B.png" first.
  std::sort(keyed.begin(), keyed.end());
  std::vector<std::string> sorted;
  sorted.reserve(keyed.size());
  for (auto& [lower, name] : keyed) sorted.push_back(std::move(name));
  return sorted;
}

}  // namespace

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
  // Written out rather than dumped from a json object: pages are megabytes, and the
  // serializer's copies and escaping scan cost more than the read itself. The members stand
  // in the serializer's (sorted) order, and the name is still dumped by it.
  std::string name_text;
  try {
    // Dumping a lone string gives it its quotes and escapes; a name that is not valid UTF-8 makes
    // dump throw, which becomes the error object.
    name_text = nlohmann::json(name).dump();
  } catch (const nlohmann::json::exception&) {
    return error_object("archive read serialization failed");
  }
  const std::string_view mime = archive_image_mime(name);
  const std::string size = std::to_string(bytes.size());
  std::string reply;
  // Base64 of n bytes takes 4 * ceil(n / 3) characters, so 10 bytes need (12 / 3) * 4 = 16. The
  // fixed keys and punctuation take 49 characters, which fit in the 64.
  reply.reserve(64 + (bytes.size() + 2) / 3 * 4 + mime.size() + name_text.size() + size.size());
  reply += "{\"base64\":\"";
  base64_encode_append(reply, bytes);
  reply += "\",\"mime\":\"";
  // Needs no escaping, since archive_image_mime only returns fixed literals.
  reply += mime;
  reply += "\",\"name\":";
  reply += name_text;
  reply += ",\"ok\":true,\"size\":";
  reply += size;
  reply += '}';
  return reply;
}

std::string archive_images_reply(std::uint64_t total, const std::vector<std::string>& names,
                                 bool truncated) {
  // nlohmann::json's default object keeps its keys sorted, so the dump lists them in byte order
  // whatever order they are set in.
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

Result<std::string> handle_ude_archive_read(std::string_view path, std::string_view entry) {
  ReadingSession session;
  return handle_ude_archive_read(session, path, entry);
}

Result<std::string> handle_ude_archive_read(ReadingSession& session, std::string_view path,
                                            std::string_view entry) {
  if (path.empty() || entry.empty()) return core_error_other("path and entry required");
  // This check runs before the kind check, so a non-image entry in an unsupported file fails as
  // "entry is not a supported image".
  if (!is_image_name(entry)) return core_error_other("entry is not a supported image");
  auto kind = archive_kind_from_path(path);
  if (!kind.ok()) return kind.error();
  auto reader = session.archive(format_of_kind(*kind), path, reading_texts(*kind));
  if (!reader.ok()) return reader.error();
  auto read = (*reader)->read_entry(entry, READER_ENTRY_MAX_BYTES);
  if (!read.ok()) return read.error();
  return archive_image_reply(read->name, read->bytes);
}

Result<std::string> handle_ude_archive_images(std::string_view path) {
  ReadingSession session;
  return handle_ude_archive_images(session, path);
}

Result<std::string> handle_ude_archive_images(ReadingSession& session, std::string_view path) {
  if (path.empty()) return core_error_other("path required");
  auto kind = archive_kind_from_path(path);
  if (!kind.ok()) return kind.error();
  auto reader = session.archive(format_of_kind(*kind), path, reading_texts(*kind));
  if (!reader.ok()) return reader.error();
  std::vector<std::string> names;
  bool truncated = false;
  auto total = (*reader)->walk([&](const ArchiveEntry& item, EntryData&) -> Result<WalkStep> {
    // Directories and non-image names are skipped and do not count toward the limit.
    if (item.directory || !is_image_name(item.name)) return WalkStep::Continue;
    // The flag is set only when one more image turns up past the limit, so exactly
    // IMAGE_NAME_LIMIT images with none after them is not reported as truncated.
    if (names.size() >= IMAGE_NAME_LIMIT) {
      truncated = true;
      return WalkStep::Stop;
    }
    names.push_back(item.name);
    return WalkStep::Continue;
  });
  if (!total.ok()) return total.error();
  // Sorting happens after the cut, so the names kept are the first ones in walk order, not the
  // first ones in sorted order.
  return archive_images_reply(*total, sorted_entry_names(std::move(names)), truncated);
}

}  // namespace tandrel
