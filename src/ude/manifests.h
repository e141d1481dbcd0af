// ude/manifests.h: the two small JSON records an HTTP download keeps beside its destination.
// The part manifest lists the finished pieces of the part file with their digests, so an
// interrupted download resumes without fetching them again; the final manifest records the
// finished file, so a later download of the same URL to the same place can see it is intact.
//
// The writers give compact JSON with the members in a fixed order. The readers are strict:
// a stored file that is not exactly a well-formed record (a repeated or missing field, null,
// a fraction or exponent, an integer out of range, a text that is no valid Unicode, nesting
// of 128 levels or more, trailing bytes other than white space, a byte-order mark) is an
// error, which callers treat as "no manifest". Reading never checks what the values mean:
// versions, URLs, sizes, indexes and digest texts are taken as they stand. Error texts are
// short and never shown to anyone.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>
#include "base/result.h"

namespace tandrel {

inline constexpr std::uint8_t HTTP_PART_MANIFEST_VERSION = 2;
inline constexpr std::uint8_t HTTP_FINAL_MANIFEST_VERSION = 1;

struct HttpPartManifestPiece {
  std::uint64_t index = 0;
  std::string digest;
  bool operator==(const HttpPartManifestPiece&) const = default;
};

struct HttpPartManifest {
  std::uint8_t version = HTTP_PART_MANIFEST_VERSION;
  std::string url;
  std::uint64_t total_size = 0;
  std::uint64_t piece_count = 0;
  std::vector<HttpPartManifestPiece> completed_pieces;  // ascending index, one per index
  // The ETag, else Last-Modified, that the size probe saw, as the server wrote it; nothing
  // when the server sent neither (and in manifests written before it was kept).
  std::optional<std::string> validator;
  bool operator==(const HttpPartManifest&) const = default;
};

struct HttpFinalManifest {
  std::uint8_t version = HTTP_FINAL_MANIFEST_VERSION;
  std::string url;
  std::uint64_t total_size = 0;
  std::string digest;
  bool operator==(const HttpFinalManifest&) const = default;
};

// {"version":2,"url":"...","total_size":N,"piece_count":N,"completed_pieces":[...]}, no white
// space, followed by ,"validator":"..." when there is one. Texts are escaped as core/json.h's
// json_escape does. Never fails.
std::string write_http_part_manifest(const HttpPartManifest& manifest);
// {"index":N,"digest":"..."}.
std::string write_http_part_manifest_piece(const HttpPartManifestPiece& piece);
// {"version":1,"url":"...","total_size":N,"digest":"..."}.
std::string write_http_final_manifest(const HttpFinalManifest& manifest);

// A record from a stored file's bytes: one JSON object (members matched by exact name, in
// any order, unknown ones skipped whatever they hold) or one array of the field values in
// order, with white space (space, tab, CR, LF) allowed around it. Fails with a Json error
// on anything else. The part manifest's validator is optional and only read from the object
// form; its array form holds the five other fields.
Result<HttpPartManifest> parse_http_part_manifest(std::string_view bytes);
Result<HttpFinalManifest> parse_http_final_manifest(std::string_view bytes);

}  // namespace tandrel
