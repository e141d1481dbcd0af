/*
 * Writes texts as JSON string literals and arrays of them without a value tree. json_escape does
 * all the escaping, and every other function here wraps its output in quotes and joins items with
 * commas. Bytes from 0x80 up are copied unchanged, so the output is valid UTF-8 exactly when the
 * input is.
 */
#include "core/json.h"
#include "base/text.h"

namespace tandrel {

std::string json_escape(std::string_view text) {
  static constexpr char HEX[] = "0123456789abcdef";
  std::string out;
  out.reserve(text.size());
  for (char ch : text) {
    // The unsigned cast lets bytes from 0x80 up compare above 0x20, so they reach the plain copy
    // and are not treated as control bytes.
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case 0x08:
        out += "\\b";
        break;
      case 0x09:
        out += "\\t";
        break;
      case 0x0A:
        out += "\\n";
        break;
      case 0x0C:
        out += "\\f";
        break;
      case 0x0D:
        out += "\\r";
        break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out += HEX[c >> 4];
          out += HEX[c & 0x0F];
        } else {
          out += ch;
        }
    }
  }
  return out;
}

std::string json_string_or_null(std::optional<std::string_view> text) {
  // An absent text gives the bare literal null, while an empty text gives "".
  if (!text) return "null";
  return "\"" + json_escape(*text) + "\"";
}

std::vector<std::string> quote_json_strings(const std::vector<std::string>& items) {
  std::vector<std::string> quoted;
  quoted.reserve(items.size());
  for (const std::string& item : items) quoted.push_back("\"" + json_escape(item) + "\"");
  return quoted;
}

std::string json_string_array(const std::vector<std::string>& items) {
  if (items.empty()) return "[]";
  std::string out = "[";
  bool first = true;
  for (const std::string& q : quote_json_strings(items)) {
    if (!first) out += ',';
    out += q;
    first = false;
  }
  out += ']';
  return out;
}

std::string quote_json_words(std::string_view word) { return "\"" + json_escape(word) + "\""; }

// Text with no words gives "[]", the same as json_string_array on an empty list.
std::string words_to_json_array(std::string_view text) {
  std::string out = "[";
  bool first = true;
  for (std::string_view word : split_white_space(text)) {
    if (!first) out += ',';
    out += quote_json_words(word);
    first = false;
  }
  out += ']';
  return out;
}

}  // namespace tandrel
