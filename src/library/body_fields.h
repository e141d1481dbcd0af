// library/body_fields.h: the reading of flags that every library record shares. A flag is
// the value text after the first occurrence of its quoted key (the flat field scanner's
// rule), and counts only as the bare words true and false: a quoted "true", 1 or True is
// neither.
#pragma once
#include <optional>
#include <string_view>

#include "core/json.h"

namespace tandrel {

// True when the value text begins with the letters true, false when it begins with false,
// absent otherwise (no key, null, a number, a quoted word).
inline std::optional<bool> body_flag(std::string_view body, std::string_view key) {
  const std::optional<std::string_view> value = json_find_value(body, key);
  if (!value) return std::nullopt;
  if (value->starts_with("true")) return true;
  if (value->starts_with("false")) return false;
  return std::nullopt;
}

// The two-state reading: true only for a value that begins with true.
inline bool body_flag_is_true(std::string_view body, std::string_view key) {
  return body_flag(body, key).value_or(false);
}

}  // namespace tandrel
