// readers/epub_reader.h: EPUB books read as the zip files they are, for the reader's three
// GET routes: the reading order with the title, one chapter's XHTML, and any other entry
// (images, style sheets, fonts) as base64.
//
// The XML is never parsed: tags and attributes are found by plain, case-sensitive substring
// searches, exactly as the functions below describe, blind spots included (the tag "item"
// also meets "<itemref"; xml_attr_value finds no attribute with blanks around '=' and keeps
// entities as written, while the package document's names of files and items are read as
// XML reads them). Every call opens the file, or reads the zip a reading session holds open
// (readers/reading_session.h); no database is touched.
// Every read goes through read_zip_entry_bytes under a named cap, so no request holds more
// than the cap of one entry at once.
//
// Failures are CoreError::other with the texts named below; the errors of
// read_zip_entry_bytes (archive/archive_entries.h) pass through unchanged.
#pragma once
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "archive/reader_limits.h"
#include "base/result.h"

namespace tandrel {

class ReadingSession;

struct EpubChapterRef {
  std::string id;    // the spine itemref's idref, entities decoded
  std::string path;  // the entry name of the chapter, resolved against the package's directory
  std::string href;  // the manifest item's href, entities decoded (empty when it has none)
};

struct EpubBook {
  std::optional<std::string> title;      // first dc:title, trimmed; absent when missing or empty
  std::vector<EpubChapterRef> chapters;  // spine order; never empty, at most EPUB_MAX_CHAPTERS
};

// --- Text -------------------------------------------------------------------------------

// Nothing when bytes are valid UTF-8; otherwise the description of the first bad sequence:
// "invalid utf-8 sequence of {n} bytes from index {i}" (n the length of the maximal invalid
// subpart, 1 to 3) or "incomplete utf-8 byte sequence from index {i}" (the bytes end inside
// a sequence that is valid so far), i being the length of the valid prefix.
std::optional<std::string> strict_utf8_error(std::string_view bytes);

// The entry read by read_zip_entry_bytes under the cap (its errors unchanged), decoded as
// strict UTF-8. Fails with "utf8 decode: {}" and strict_utf8_error's description.
Result<std::string> read_zip_entry_text(std::string_view path, std::string_view entry,
                                        std::uint64_t cap);
// The same through the zip a reading session holds.
Result<std::string> read_zip_entry_text(ReadingSession& session, std::string_view path,
                                        std::string_view entry, std::uint64_t cap);

// --- Scans ------------------------------------------------------------------------------

// Every tag text that begins with '<' and the name, in document order: each runs from the
// '<' up to and including the next '>' (to the end of the text when none follows). The
// views point into text.
std::vector<std::string_view> find_xml_tags(std::string_view text, std::string_view name);

// The value of name="..." in the tag text, else of name='...'; absent when neither has a
// closing quote. No blanks around '=', any attribute ending with name matches, no entity
// decoding.
std::optional<std::string> xml_attr_value(std::string_view tag, std::string_view name);

// The entry name with '\' turned into '/', up to its last '/' (the empty text without one).
std::string entry_parent_dir(std::string_view entry);

// The idref values of the tags that carry one, in order.
std::vector<std::string> collect_spine_idrefs(const std::vector<std::string_view>& tags);

// The entry name of a manifest href beside the package document's directory: '\' becomes
// '/'; an href with a leading '/' loses every leading '/' and nothing else; otherwise the
// href's pieces go onto the directory's non-empty pieces, "." and empty pieces skipped and
// ".." removing the last piece (dropped when none is left). No percent or fragment handling
// here: the chapter read decodes the escapes when the path names no entry.
std::string resolve_chapter_path(std::string_view href, std::string_view base_dir);

// --- Book -------------------------------------------------------------------------------

// The package document's entry name from the container text: the full-path of the first
// "rootfile" tag that has one. Fails with "container missing rootfile".
Result<std::string> container_rootfile(std::string_view container);

// The book described by the package document text found at package_entry: manifest, spine
// and title as the scans above give them, read as a checker of valid books reads them where
// the plain scan would misread such a book: XML comments and CDATA sections are skipped (an
// element commented out is not read; a title in a CDATA section reads as its text); item and
// itemref tags written with any prefix that an xmlns declaration binds to the package
// namespace (<opf:item>) count as plain ones; the attributes that name files and items (id,
// href, media-type, fallback, idref) are read as XML reads them: blanks allowed around '=',
// a '>' inside a quoted value ending no tag, the five named entities and character
// references decoded (so the chapters' ids and hrefs are the decoded ones; the title keeps
// its entities as written); an idref that names no id names the id equal to it once the
// blanks around both are trimmed. A spine item that is not an XHTML or SVG content document
// (application/xhtml+xml, image/svg+xml, a type holding "html", or the OEBPS 1.2 type
// text/x-oeb1-document) reads the first such document along its manifest
// fallback chain (at most 16 hops, a loop ending it), else the first item there of a readable
// type (holding "html" or "xml"), so foreign XML without such a fallback reads as itself: the
// path is that item's, the id and href stay the spine item's. Fails with "epub spine has no
// readable chapters".
Result<EpubBook> parse_epub_package(std::string_view package_entry, std::string_view package);

// Opens the book at path. Fails with "path required", the errors of read_zip_entry_text
// for the container and the package document, and those of the two functions above.
Result<EpubBook> parse_epub_book(std::string_view path);
Result<EpubBook> parse_epub_book(ReadingSession& session, std::string_view path);

// The spine reply's chapter array: {href, id, index} per chapter, index counted from 0.
std::string epub_chapters_json(const std::vector<EpubChapterRef>& chapters);

// The MIME type of an asset by the lower-cased text after the requested name's last '.'
// (the whole name without one); "application/octet-stream" when it is not in the table.
std::string_view epub_asset_mime(std::string_view entry);

// --- Routes -----------------------------------------------------------------------------

// GET /ude/epub/spine: {"chapters":[...],"ok":true,"title":text or null}.
Result<std::string> handle_ude_epub_spine(std::string_view path);
Result<std::string> handle_ude_epub_spine(ReadingSession& session, std::string_view path);

// GET /ude/epub/chapter: {"baseHref","href","html","id","mime":"text/html","ok":true}. The
// index ('+' allowed, digits, fitting 64 bits) is tested before the book is opened: fails
// with "index must be a non-negative integer", then as parse_epub_book, then with "chapter
// index out of range", then as read_zip_entry_text for the chapter. An href is a URL: a
// chapter path that names no entry is looked up once more with its percent escapes decoded
// as UTF-8 ("content%20001.xhtml" reads the entry "content 001.xhtml"), and when neither
// names one, by the entry whose name equals one of them in Unicode NFC; the reply's href
// stays as written, its baseHref is the folder of the name the chapter was found under.
Result<std::string> handle_ude_epub_chapter(std::string_view path, std::string_view index);
Result<std::string> handle_ude_epub_chapter(ReadingSession& session, std::string_view path,
                                            std::string_view index);

// GET /ude/epub/asset: {"base64","entry" (as requested),"mime","ok":true,"size"} of any
// entry up to EPUB_ASSET_MAX_BYTES, an entry that names none looked up once more with its
// percent escapes decoded and then in Unicode NFC, as for a chapter. Fails with "path and entry required", then as
// read_zip_entry_bytes for the entry as requested.
Result<std::string> handle_ude_epub_asset(std::string_view path, std::string_view entry);
Result<std::string> handle_ude_epub_asset(ReadingSession& session, std::string_view path,
                                          std::string_view entry);

}  // namespace tandrel
