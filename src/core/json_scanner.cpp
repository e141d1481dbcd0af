#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>

#include "core/json.h"
#include "base/text.h"

namespace tandrel {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool is_continuation_byte(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

std::string quoted_key(std::string_view key) {
  std::string search;
  search.reserve(key.size() + 2);
  search += '"';
  search += key;
  search += '"';
  return search;
}

// Tracks whether a walk over JSON-ish bytes stands inside a string. The byte after a
// backslash never ends the string; working on bytes is enough because '"' and '\' never
// occur inside a multi-byte UTF-8 sequence.
struct StringTracker {
  bool in_string = false;
  bool escaped = false;

  // Feeds one byte; true when it belongs to a string (its quotes included).
  bool feed(char c) {
    if (!in_string) {
      if (c == '"') in_string = true;
      return in_string;
    }
    if (escaped) {
      escaped = false;
    } else if (c == '\\') {
      escaped = true;
    } else if (c == '"') {
      in_string = false;
    }
    return true;
  }
};

// The position of the quote that closes the string whose contents start at from, or npos.
std::size_t closing_quote(std::string_view text, std::size_t from) {
  bool escaped = false;
  for (std::size_t i = from; i < text.size(); ++i) {
    const char c = text[i];
    if (escaped) {
      escaped = false;
    } else if (c == '\\') {
      escaped = true;
    } else if (c == '"') {
      return i;
    }
  }
  return std::string_view::npos;
}

// The first occurrence of needle (which starts with a quote) whose quote does not lie inside
// a string: a key text that a string value carries, after an escaped quote, is no key.
std::size_t find_outside_strings(std::string_view text, std::string_view needle) {
  StringTracker strings;
  std::size_t fed = 0;
  for (std::size_t at = text.find(needle); at != std::string_view::npos;
       at = text.find(needle, at + 1)) {
    while (fed < at) strings.feed(text[fed++]);
    // Inside a string an unescaped quote is the closing one, which stands outside it.
    if (!(strings.in_string && strings.escaped)) return at;
  }
  return std::string_view::npos;
}

// The number text of a field: the value cut before the first ',' or '}', trimmed.
std::optional<std::string_view> number_text(std::string_view text, std::string_view key) {
  const auto value = json_find_value(text, key);
  if (!value) return std::nullopt;
  return trim_white_space(value->substr(0, value->find_first_of(",}")));
}

std::optional<std::string_view> bracketed_text(std::string_view text, std::string_view key,
                                               char open, char close) {
  const auto value = json_find_value(text, key);
  if (!value || value->empty() || value->front() != open) return std::nullopt;
  StringTracker strings;
  int depth = 1;
  for (std::size_t i = 1; i < value->size(); ++i) {
    const char c = (*value)[i];
    if (strings.feed(c)) continue;
    if (c == open) {
      ++depth;
    } else if (c == close) {
      if (depth == 1) return value->substr(0, i + 1);
      --depth;
    }
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string_view> json_find_value(std::string_view text, std::string_view key) {
  const std::string search = quoted_key(key);
  const std::size_t at = find_outside_strings(text, search);
  if (at == std::string_view::npos) return std::nullopt;
  const std::size_t colon = text.find(':', at + search.size());
  if (colon == std::string_view::npos) return std::nullopt;
  return trim_start_white_space(text.substr(colon + 1));
}

std::optional<std::string> json_get_string(std::string_view text, std::string_view key) {
  const auto value = json_find_value(text, key);
  if (!value || value->empty() || value->front() != '"') return std::nullopt;
  const std::size_t end = closing_quote(*value, 1);
  if (end == std::string_view::npos) return std::nullopt;
  return json_unescape(value->substr(1, end - 1));
}

std::optional<std::int64_t> json_get_i64(std::string_view text, std::string_view key) {
  const auto number = number_text(text, key);
  if (!number) return std::nullopt;
  return parse_i64_signed(*number);
}

namespace {

// Length of the run of decimal digits at pos.
std::size_t digit_run(std::string_view s, std::size_t pos) {
  std::size_t end = pos;
  while (end < s.size() && is_digit(s[end])) ++end;
  return end - pos;
}

// True when s (no sign) is digits with an optional fraction and exponent, ".5" and "5."
// included, and nothing else.
bool is_decimal_number(std::string_view s) {
  std::size_t pos = 0;
  const std::size_t int_digits = digit_run(s, pos);
  pos += int_digits;
  std::size_t frac_digits = 0;
  if (pos < s.size() && s[pos] == '.') {
    frac_digits = digit_run(s, ++pos);
    pos += frac_digits;
  }
  if (int_digits == 0 && frac_digits == 0) return false;
  if (pos < s.size() && (s[pos] == 'e' || s[pos] == 'E')) {
    ++pos;
    if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) ++pos;
    const std::size_t exp_digits = digit_run(s, pos);
    if (exp_digits == 0) return false;
    pos += exp_digits;
  }
  return pos == s.size();
}

// For a number that from_chars found out of range (its correctly rounded value is infinite
// or zero): true when it is too large. The decimal exponent of its first significant digit
// tells: overflow needs about +308, underflow about -324.
bool is_too_large(std::string_view s) {
  const std::size_t e = s.find_first_of("eE");
  long long exponent = 0;
  if (e != std::string_view::npos) {
    std::string_view exp_text = s.substr(e + 1);
    const bool negative = exp_text.front() == '-';
    if (exp_text.front() == '+' || negative) exp_text.remove_prefix(1);
    constexpr long long CAP = 1'000'000'000'000LL;  // far beyond any double, far below overflow
    for (char c : exp_text) exponent = std::min(CAP, exponent * 10 + (c - '0'));
    if (negative) exponent = -exponent;
  }
  const std::string_view mantissa = s.substr(0, e);
  const std::size_t dot = std::min(mantissa.find('.'), mantissa.size());
  const std::size_t first = mantissa.find_first_not_of("0.");
  if (first == std::string_view::npos) return false;  // zero is never out of range
  const long long position =
      first < dot ? static_cast<long long>(dot - first - 1) : -static_cast<long long>(first - dot);
  return position + exponent > 0;
}

}  // namespace

std::optional<double> json_get_f64(std::string_view text, std::string_view key) {
  const auto number = number_text(text, key);
  if (!number) return std::nullopt;
  std::string_view body = *number;
  const bool negative = !body.empty() && body.front() == '-';
  if (!body.empty() && (body.front() == '+' || negative)) body.remove_prefix(1);
  const double sign = negative ? -1.0 : 1.0;
  if (ascii_iequals(body, "inf") || ascii_iequals(body, "infinity")) {
    return sign * std::numeric_limits<double>::infinity();
  }
  if (ascii_iequals(body, "nan")) {
    return std::copysign(std::numeric_limits<double>::quiet_NaN(), sign);
  }
  if (!is_decimal_number(body)) return std::nullopt;
  double value = 0;
  const auto [end, ec] = std::from_chars(body.data(), body.data() + body.size(), value);
  if (ec == std::errc::result_out_of_range) {
    value = is_too_large(body) ? std::numeric_limits<double>::infinity() : 0.0;
  } else if (ec != std::errc() || end != body.data() + body.size()) {
    return std::nullopt;
  }
  return sign * value;
}

Nullable<std::string> json_get_nullable_string(std::string_view text, std::string_view key) {
  if (find_outside_strings(text, quoted_key(key) + ":null") != std::string_view::npos) {
    return Nullable<std::string>::make_null();
  }
  auto value = json_get_string(text, key);
  if (!value) return Nullable<std::string>::make_absent();
  return Nullable<std::string>::make_value(std::move(*value));
}

Nullable<std::int64_t> json_get_nullable_i64(std::string_view text, std::string_view key) {
  if (find_outside_strings(text, quoted_key(key) + ":null") != std::string_view::npos) {
    return Nullable<std::int64_t>::make_null();
  }
  const auto value = json_get_i64(text, key);
  if (!value) return Nullable<std::int64_t>::make_absent();
  return Nullable<std::int64_t>::make_value(*value);
}

std::optional<std::string_view> json_get_array_text(std::string_view text, std::string_view key) {
  return bracketed_text(text, key, '[', ']');
}

std::optional<std::string_view> json_get_object_text(std::string_view text, std::string_view key) {
  return bracketed_text(text, key, '{', '}');
}

std::vector<std::string_view> json_split_objects(std::string_view text) {
  std::vector<std::string_view> objects;
  StringTracker strings;
  long long depth = 0;  // signed: a '}' that closes nothing takes it below zero
  std::size_t start = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (strings.feed(c)) continue;
    if (c == '{') {
      if (depth == 0) start = i;
      ++depth;
    } else if (c == '}') {
      if (depth == 1) objects.push_back(text.substr(start, i - start + 1));
      --depth;
    }
  }
  return objects;
}

std::vector<std::string> json_parse_string_array(std::string_view text) {
  std::vector<std::string> items;
  text = trim_white_space(text);
  if (text.empty() || text.front() != '[') return items;
  // Without its closing bracket the walk starts at the '[' and stops there at once.
  if (text.size() > 1 && text.back() == ']') text = text.substr(1, text.size() - 2);
  std::size_t pos = 0;
  while (pos < text.size()) {
    const char c = text[pos];
    if (c == '\t' || c == '\n' || c == '\r' || c == ' ' || c == ',') {
      ++pos;
      continue;
    }
    if (c != '"') break;
    const std::size_t end = closing_quote(text, pos + 1);
    if (end == std::string_view::npos) break;
    items.push_back(json_unescape(text.substr(pos + 1, end - pos - 1)));
    pos = end + 1;
  }
  return items;
}

namespace {

// Four bytes read as an unsigned hexadecimal number; a '+' may stand in place of the first
// digit, as an unsigned parse allows.
std::optional<char32_t> parse_hex4(std::string_view group) {
  if (group.front() == '+') group.remove_prefix(1);
  char32_t code = 0;
  for (char c : group) {
    const int v = hex_digit_value(c);
    if (v < 0) return std::nullopt;
    code = code * 16 + static_cast<char32_t>(v);
  }
  return code;
}

bool is_high_surrogate(char32_t code) { return code >= 0xD800 && code <= 0xDBFF; }
bool is_low_surrogate(char32_t code) { return code >= 0xDC00 && code <= 0xDFFF; }
bool is_surrogate(char32_t code) { return code >= 0xD800 && code <= 0xDFFF; }

// The low half escaped at pos (a backslash, 'u' and four hex digits), or nothing.
std::optional<char32_t> escaped_low_surrogate(std::string_view text, std::size_t pos) {
  if (text.size() - pos < 6 || text[pos] != '\\' || text[pos + 1] != 'u') return std::nullopt;
  const auto code = parse_hex4(text.substr(pos + 2, 4));
  if (!code || !is_low_surrogate(*code)) return std::nullopt;
  return code;
}

// The four-byte group at group_start as the string reader reads it: its code, and the low
// half of the escape right after it when the two make a surrogate pair.
struct EscapedCode {
  std::optional<char32_t> code;
  std::optional<char32_t> low;
  bool is_lone_half() const { return code && !low && is_surrogate(*code); }
};
EscapedCode read_escaped_code(std::string_view text, std::size_t group_start) {
  EscapedCode read{parse_hex4(text.substr(group_start, 4)), std::nullopt};
  if (read.code && is_high_surrogate(*read.code)) {
    read.low = escaped_low_surrogate(text, group_start + 4);
  }
  return read;
}

// Decodes the \u escape whose backslash is at pos; returns the position after it.
//
// The group is the four bytes after the 'u'. A high surrogate half followed at once by an
// escaped low half is the one character the pair stands for (writers escape every character
// beyond U+FFFF this way); any other half writes nothing. A group holding a non-ASCII byte
// is never a number, so it is dropped like any malformed group; when its fourth byte lies
// inside a multi-byte character, the rest of that character goes with it, so that no partial
// UTF-8 sequence is left behind. With fewer than four bytes left, the \u is dropped and
// those bytes are copied as they stand (they reach the end of the text, so they are whole
// characters).
std::size_t decode_unicode_escape(std::string_view text, std::size_t pos, std::string& out) {
  const std::size_t group_start = pos + 2;
  if (text.size() - group_start < 4) {
    out.append(text.substr(group_start));
    return text.size();
  }
  const EscapedCode read = read_escaped_code(text, group_start);
  if (read.low) {
    append_utf8(out, 0x10000 + ((*read.code - 0xD800) << 10) + (*read.low - 0xDC00));
    return group_start + 10;
  }
  if (read.code && !is_surrogate(*read.code)) append_utf8(out, *read.code);
  std::size_t end = group_start + 4;
  if (static_cast<unsigned char>(text[end - 1]) >= 0x80) {
    while (end < text.size() && is_continuation_byte(text[end])) ++end;
  }
  return end;
}

char simple_escape(char c) {
  switch (c) {
    case '"':
      return '"';
    case '/':
      return '/';
    case '\\':
      return '\\';
    case 'b':
      return '\b';
    case 'f':
      return '\f';
    case 'n':
      return '\n';
    case 'r':
      return '\r';
    case 't':
      return '\t';
    default:
      return '\0';
  }
}

}  // namespace

std::string json_unescape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  while (pos < text.size()) {
    const char c = text[pos];
    if (c != '\\' || pos + 1 == text.size()) {  // a lone trailing backslash is kept
      out += c;
      ++pos;
      continue;
    }
    const char next = text[pos + 1];
    if (next == 'u') {
      pos = decode_unicode_escape(text, pos, out);
    } else if (const char decoded = simple_escape(next); decoded != '\0') {
      out += decoded;
      pos += 2;
    } else {
      // An unknown escape keeps its backslash. The character after it is copied by the
      // loop, so a backslash before a non-ASCII character keeps that character whole.
      out += '\\';
      ++pos;
    }
  }
  return out;
}

std::string without_lone_surrogate_escapes(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool in_string = false;
  std::size_t pos = 0;
  while (pos < text.size()) {
    const char c = text[pos];
    if (!in_string || c != '\\' || pos + 1 == text.size()) {
      if (c == '"') in_string = !in_string;
      out += c;
      ++pos;
      continue;
    }
    // A backslash inside a string: the escape's first two bytes, unless it is a lone half.
    std::size_t length = 2;
    if (text[pos + 1] == 'u' && text.size() - pos >= 6) {
      const EscapedCode read = read_escaped_code(text, pos + 2);
      if (read.is_lone_half()) {
        pos += 6;
        continue;
      }
      if (read.low) length = 12;  // the pair whole, so its low half is not read again
    }
    out.append(text.substr(pos, length));
    pos += length;
  }
  return out;
}

int json_nesting_depth(std::string_view text) {
  StringTracker strings;
  int depth = 0;
  int deepest = 0;
  for (const char c : text) {
    if (strings.feed(c)) continue;
    if (c == '[' || c == '{') {
      deepest = std::max(deepest, ++depth);
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return deepest;
}

}  // namespace tandrel
