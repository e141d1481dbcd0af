// readers/archive_routes.h: GET /ude/archive/read and GET /ude/archive/images, the reader's
// two routes over zip/cbz, rar/cbr and 7z/cb7 files. Both only read the file the request
// names and answer compact JSON with their keys in byte order; what they keep open between
// two works of a reading session is the session's (readers/reading_session.h).
#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "archive/reader_limits.h"
#include "base/result.h"

namespace tandrel {

class ReadingSession;

// The MIME type of an image name by its extension; "application/octet-stream" for others.
std::string_view archive_image_mime(std::string_view name);

// {"base64","mime","name","ok":true,"size"} of an entry's bytes. Should writing fail, the
// text is {"error":"archive read serialization failed"}.
std::string archive_image_reply(std::string_view name, std::string_view bytes);

// {"images","ok":true,"total","truncated"}. Should writing fail, the text is
// {"error":"archive list serialization failed"}.
std::string archive_images_reply(std::uint64_t total, const std::vector<std::string>& names,
                                 bool truncated);

// GET /ude/archive/read: the image entry of the archive at path, as base64. Fails with "path
// and entry required", "entry is not a supported image" (tested before the kind),
// "unsupported archive format", or the kind's entry read failures (zip: exact stored name;
// rar: exact converted name; 7z: separators and case aside, replying with the stored name).
Result<std::string> handle_ude_archive_read(std::string_view path, std::string_view entry);
// The same through the readers a reading session keeps.
Result<std::string> handle_ude_archive_read(ReadingSession& session, std::string_view path,
                                            std::string_view entry);

// GET /ude/archive/images: the image names of the archive at path, sorted by
// compare_entry_names, at most IMAGE_NAME_LIMIT of them. Fails with "path required",
// "unsupported archive format" or the kind's listing failures ("open failed: {}", "zip open:
// {}", "zip entry: {}"; "rar open: {}", "rar entry: {}"; "7z open: {}", "7z entries: {}").
Result<std::string> handle_ude_archive_images(std::string_view path);
Result<std::string> handle_ude_archive_images(ReadingSession& session, std::string_view path);

}  // namespace tandrel
