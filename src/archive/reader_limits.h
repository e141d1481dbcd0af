// archive/reader_limits.h: the caps the readers keep, which the service needs too: it bounds
// each child's reply by what the work's reader can give (archive/archive_work.h). Only
// numbers live here; the readers include it, never the reverse.
#pragma once
#include <cstddef>
#include <cstdint>

namespace tandrel {

// The longest entry name a reader hands out, in bytes: libarchive refuses a tar header that
// carries a longer one, and zip and RAR names are shorter; only a 7z header can hold one
// (of 13 MB, say), and the readers refuse it with the unsafe-name text
// (over_long_name_refusal), so that the reply caps can count every name.
inline constexpr std::uint64_t ARCHIVE_NAME_MAX_BYTES = 1u << 20;

// Largest declared size of an entry read for GET /ude/archive/read, every kind.
inline constexpr std::uint64_t READER_ENTRY_MAX_BYTES = 12'582'912;
// Names collected by GET /ude/archive/images.
inline constexpr std::size_t IMAGE_NAME_LIMIT = 10'000;

// Entries listed by the preview, from index 0.
constexpr std::uint64_t ARCHIVE_LIST_LIMIT = 200;
// Largest declared size of the preview image: one byte under 2 MiB.
constexpr std::uint64_t PREVIEW_IMAGE_MAX_BYTES = 2'097'151;

// Cap of META-INF/container.xml, the package document and each chapter.
inline constexpr std::uint64_t EPUB_XML_MAX_BYTES = 2'097'152;
// Cap of each entry answered by GET /ude/epub/asset.
inline constexpr std::uint64_t EPUB_ASSET_MAX_BYTES = 4'194'304;
// Chapters kept from the spine: a book as long as the Mahabharata's 2,014 fits.
inline constexpr std::size_t EPUB_MAX_CHAPTERS = 10'000;

// Cap of the extracted DOCX or XLSX text, in Unicode scalar values.
inline constexpr std::size_t DOCUMENT_TEXT_MAX_CHARS = 200'000;

}  // namespace tandrel
