/*
 * Reads a download's request headers from JSON, either a stored object text or the "headers"
 * member of a create body. It writes them back as JSON and drops pairs that hold control
 * characters. Every reading path ends in sanitize_request_headers, and parse_request_headers_json
 * turns read_request_headers_json's errors into an empty map.
 */
#include "ude/request_headers.h"

#include <optional>
#include <utility>

#include "base/text.h"
#include "core/json_tree.h"

namespace tandrel {
namespace {

// C0 controls, DEL and the C1 range all count as control characters.
bool is_control(char32_t c) { return c < 0x20 || (c >= 0x7f && c <= 0x9f); }

// Whether text decodes as UTF-8 and every character passes keep. Text that does not decode
// cannot be judged character by character and is refused.
template <class Keep>
bool all_characters(std::string_view text, Keep keep) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::optional<char32_t> c = decode_utf8_at(text, pos);
    if (!c || !keep(*c)) return false;
  }
  return true;
}

}  // namespace

Result<RequestHeaders> read_request_headers_json(std::string_view text) {
  nlohmann::json parsed;
  try {
    parsed = nlohmann::json::parse(text);
  } catch (const nlohmann::json::exception& error) {
    return CoreError::other(error.what());
  }
  if (!parsed.is_object()) return CoreError::other("invalid type: expected a map of headers");
  // A single member that is not a string rejects the whole text, not just that pair.
  for (const auto& [name, value] : parsed.items()) {
    if (!value.is_string()) {
      return CoreError::other("invalid type: expected a string value for header " + name);
    }
  }
  return sanitize_request_headers(json_object_to_header_map(parsed));
}

RequestHeaders request_headers_from_body(std::string_view body) {
  const nlohmann::json parsed = read_json_body(body);
  if (!parsed.is_object()) return {};
  // Only a top-level "headers" member is read; if it is missing or is not an object, the map is
  // empty.
  const auto headers = parsed.find("headers");
  if (headers == parsed.end() || !headers->is_object()) return {};
  return sanitize_request_headers(json_object_to_header_map(*headers));
}

RequestHeaders json_object_to_header_map(const nlohmann::json& object) {
  RequestHeaders headers;
  if (!object.is_object()) return headers;
  for (const auto& [name, value] : object.items()) {
    if (value.is_string()) headers.insert_or_assign(name, value.get<std::string>());
  }
  return headers;
}

RequestHeaders sanitize_request_headers(const RequestHeaders& headers) {
  RequestHeaders clean;
  for (const auto& [raw_name, value] : headers) {
    const std::string_view name = trim_white_space(raw_name);
    if (name.empty()) continue;
    // Names refuse every control character, tab included; the value check below lets tab through
    // but no other control.
    if (!all_characters(name, [](char32_t c) { return !is_control(c); })) continue;
    if (!all_characters(value, [](char32_t c) { return c == '\t' || !is_control(c); })) {
      continue;
    }
    // The map is walked in byte order of the untrimmed names. So when " A" and "A" both trim to
    // "A", the "A" pair comes later and its value is the one kept.
    clean.insert_or_assign(std::string(name), value);
  }
  return clean;
}

std::string request_headers_to_json(const RequestHeaders& headers) {
  try {
    // dump throws on a string that is not valid UTF-8.
    return nlohmann::json(headers).dump();
  } catch (const nlohmann::json::exception&) {
    return "{}";
  }
}

RequestHeaders parse_request_headers_json(std::string_view text) {
  Result<RequestHeaders> headers = read_request_headers_json(text);
  return headers.ok() ? std::move(headers.value()) : RequestHeaders{};
}

}  // namespace tandrel
