// library/gallery_tags.h: the gallery's tag rules: how a posted "tags" array becomes the
// tag text the catalog stores and searches (trimmed, lower-cased, white space turned into
// '_', joined by single spaces).
//
// The tags are read with the flat field scanner (core/json.h) and follow its rules; nothing
// here fails, and what cannot be read is left out. Given valid UTF-8, every text returned
// here is valid UTF-8.
#pragma once
#include <optional>
#include <string>
#include <string_view>

namespace tandrel {

// The body's "tags" array as normalised tags (trimmed, lower-cased, white space turned into
// '_'), empty and repeated ones dropped, joined by single spaces; "" when there are none.
// The array holds either strings or {"namespace","value"} objects.
std::string json_read_tags(std::string_view body);

// One {"namespace","value"} object as "namespace:value", or the value alone when the
// namespace is empty; both trimmed and lower-cased. Nothing when the value is empty.
std::optional<std::string> json_tag_object_text(std::string_view object_text);

// Appends tag to out with every white-space character replaced by one '_'; nothing else
// changes (no trimming, no lower-casing). Shared with the gallery catalog's tag search.
void underscore_tag_whitespace(std::string_view tag, std::string& out);

}  // namespace tandrel
