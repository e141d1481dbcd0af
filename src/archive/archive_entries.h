// archive/archive_entries.h: how the archive routes tell a file's kind and an entry's: how
// the extension of a path is taken, which archive kinds the reader accepts, which entry names
// count as images, and how entry names sort. Pure functions of names: the service answers
// these checks itself, before any child reads the file.
#pragma once
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace tandrel {

// --- Names ------------------------------------------------------------------------------

// The kinds the reading routes accept. Extraction has its own, wider choice.
enum class ArchiveKind { Zip, Rar, SevenZip };

// Every archive format a name's extension can tell. The one table behind the reading
// routes, extraction and the preview test of finished downloads.
enum class ArchiveFormat { Zip, Rar, SevenZip, Tar, TarGzip, Gzip };

struct ArchiveExtension {
  ArchiveFormat format;
  bool comic = false;  // cbz, cbr or cb7: the comic-book spelling of zip, rar or 7z
};

// What an extension, already lower-cased, names: zip, cbz, rar, cbr, 7z, cb7, tar, tgz or
// gz; nullopt for any other text.
std::optional<ArchiveExtension> archive_extension_kind(std::string_view extension);

// The reading kind of an archive format, nullopt for tar and gzip.
std::optional<ArchiveKind> reading_kind(ArchiveFormat format);

// Whether a finished download of this name gets a preview: the extension of its final
// component (split at '/' and '\'; none without a '.' or when the only '.' leads), with
// A to Z lower-cased, names zip, 7z or rar in their plain spelling.
bool is_previewed_download_name(std::string_view name);

// The full Unicode lower-case mapping of the name (ICU, root locale).
std::string lower_case_name(std::string_view text);

// The lower-cased text after the last '.' of the whole text (not only of its last path
// component), or the whole lower-cased text when it holds no '.'. So C:\books\Vol.1\page
// has the extension "1\page" and a path that is just "zip" has the extension "zip".
std::string archive_extension(std::string_view path);

// zip and cbz give Zip, rar and cbr give Rar, 7z and cb7 give SevenZip, by the extension.
// Fails with "unsupported archive format" for any other extension.
Result<ArchiveKind> archive_kind_from_path(std::string_view path);

// True when the extension is bmp, gif, jpg, png, avif, jpeg or webp.
bool is_image_name(std::string_view name);

// True when a sorts before b: the lower-cased texts compared byte by byte (a prefix first),
// and when those are equal the texts themselves. Every sorted list of entry names uses it.
bool compare_entry_names(std::string_view a, std::string_view b);

// The name with every '\' turned into '/'.
std::string normalize_entry_separators(std::string_view name);

// True when a stored name ends with '/' or '\'.
bool is_directory_name(std::string_view name);

}  // namespace tandrel
