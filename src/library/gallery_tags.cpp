#include "library/gallery_tags.h"

#include <unordered_set>

#include "base/text.h"
#include "core/json.h"

namespace tandrel {

void underscore_tag_whitespace(std::string_view tag, std::string& out) {
  std::size_t pos = 0;
  while (pos < tag.size()) {
    const std::size_t start = pos;
    const auto c = decode_utf8_at(tag, pos);
    if (!c) {
      out += tag[pos++];
    } else if (is_white_space(*c)) {
      out += '_';
    } else {
      out.append(tag.substr(start, pos - start));
    }
  }
}

namespace {

// The field's string, trimmed and lower-cased; empty when absent.
std::string tag_part(std::string_view object_text, std::string_view key) {
  const std::string raw = json_get_string(object_text, key).value_or(std::string());
  return to_lower_unicode(trim_white_space(raw));
}

}  // namespace

std::optional<std::string> json_tag_object_text(std::string_view object_text) {
  const std::string ns = tag_part(object_text, "namespace");
  const std::string value = tag_part(object_text, "value");
  if (value.empty()) return std::nullopt;
  if (ns.empty()) return value;
  return ns + ":" + value;
}

namespace {

// The tags of the "tags" array before normalising: objects when the first element is one,
// strings otherwise.
std::vector<std::string> raw_tags(std::string_view array_text) {
  const std::string_view trimmed = trim_white_space(array_text);
  std::string_view inner;
  if (trimmed.size() > 1 && trimmed.front() == '[' && trimmed.back() == ']') {
    inner = trimmed.substr(1, trimmed.size() - 2);
  }
  if (!trim_start_white_space(inner).starts_with('{')) return json_parse_string_array(array_text);
  std::vector<std::string> tags;
  for (std::string_view object : json_split_objects(inner)) {
    if (auto tag = json_tag_object_text(object)) tags.push_back(std::move(*tag));
  }
  return tags;
}

}  // namespace

// Lower-casing is ICU's full mapping in the root locale over the whole trimmed tag, before
// white space becomes '_'. It applies the final-sigma rule: a capital sigma that ends a word
// (white space after it included) becomes U+03C2, elsewhere U+03C3. That is the standard
// full mapping; no locale-specific rule (Turkish dotless i) is applied.
std::string json_read_tags(std::string_view body) {
  const auto array_text = json_get_array_text(body, "tags");
  if (!array_text) return std::string();
  std::string joined;
  std::unordered_set<std::string> kept;
  for (const std::string& raw : raw_tags(*array_text)) {
    std::string tag;
    underscore_tag_whitespace(to_lower_unicode(trim_white_space(raw)), tag);
    if (tag.empty() || !kept.insert(tag).second) continue;
    if (!joined.empty()) joined += ' ';
    joined += tag;
  }
  return joined;
}

}  // namespace tandrel
